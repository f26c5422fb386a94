// The Linux window shell: one GTK window showing the engine's page in a WebKitGTK view. It
// starts the engine beside its own executable, loads the page once the engine announces it,
// hands opened files to the page and supplies the dialogs the page cannot show by itself.
// G_MESSAGES_DEBUG=zema-share-app prints the engine's process id and page URL on standard error.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_core.h"

class AppDelegate {
public:
    explicit AppDelegate(const char* application_id);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Takes the paths among the process arguments (program name excluded), then either runs
    // the window or, when this user already has one open, hands the paths to it and returns.
    int run(const char* program_name, const std::vector<std::string>& args);

private:
    void applicationDidFinishLaunching();
    void applicationOpenFiles(const std::vector<std::string>& paths);
    void applicationWillTerminate();
    int forwardToRunningInstance();

    void startEngineProcess();
    void readEngineOutput();
    void consumeEngineOutput(std::string_view bytes);
    void sendPathsToWeb(const std::vector<std::string>& paths, zema::shell::PathMerge merge);
    void webViewDidFinishNavigation();
    void savePngDataUrl(const std::string& filename, const std::string& data_url);
    bool runScriptDialog(WebKitScriptDialog* dialog);

    void buildWindow();
    void showFatalAlert(const std::string& informative_text);
    void bringToFront();
    void terminate();

    void buildMenus();

    static void onStartup(GApplication* app, gpointer self);
    static void onActivate(GApplication* app, gpointer self);
    static void onOpen(GApplication* app, GFile** files, gint count, const gchar* hint, gpointer self);
    static void onShutdown(GApplication* app, gpointer self);
    static gboolean onQuitSignal(gpointer self);
    static void onCloseAction(GSimpleAction* action, GVariant* parameter, gpointer self);
    static void onQuitAction(GSimpleAction* action, GVariant* parameter, gpointer self);
    static void onEditAction(GSimpleAction* action, GVariant* parameter, gpointer self);
    static void onEngineOutput(GObject* stream, GAsyncResult* result, gpointer self);
    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);
    static void onSavePngMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                                 gpointer self);
    static void onCloseMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                               gpointer self);
    static gboolean onScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
    static void onWebViewClose(WebKitWebView* view, gpointer self);
    static void onWindowDestroy(GtkWidget* window, gpointer self);

    GtkApplication* app_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    GSubprocess* engineProcess_ = nullptr;
    GInputStream* stdoutPipe_ = nullptr;
    zema::shell::ReadyLineScanner stdoutBuffer_;
    bool webReady_ = false;
    bool engineStarted_ = false;
    zema::shell::PendingPaths pendingPaths_;
    std::optional<std::string> readyUrlString_;

    GCancellable* engineReadCancellable_;
    bool launched_ = false;
    bool terminating_ = false;
    bool lastLoadFailed_ = false;
    int exitStatus_ = 0;
};

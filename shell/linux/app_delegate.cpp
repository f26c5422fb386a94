/*
 * Runs the Linux window shell as a single-instance GtkApplication. The first process collects
 * launch paths, builds a window holding a WebKit view, starts the engine beside its own
 * executable, and reads the engine's standard output until the ready line gives the page URL to
 * load. Later launches forward their paths over the bus to that instance, whose open handler
 * either queues them or, once the page has finished loading, hands them to the page as a replacing
 * set. Paths queued before launch ride on the engine's command line, and paths queued between
 * launch and page readiness are added to the page after its first finished load. The page can ask
 * to save a QR image or to close, and quitting by menu, signal or page sends the engine SIGTERM.
 */
#include "linux/app_delegate.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <memory>

using zema::shell::PathMerge;

namespace {

// Default window size in pixels; the user cannot shrink the window below the minimum that follows.
constexpr int kWindowWidth = 490;
constexpr int kWindowHeight = 745;
constexpr int kWindowMinWidth = 440;
constexpr int kWindowMinHeight = 620;
// The dark blue the window shows until the page has painted.
constexpr GdkRGBA kWindowBackground = {0.06, 0.09, 0.16, 1.0};
// Upper bound on the bytes asked for in one asynchronous read of the engine's output; a ready line
// may arrive split over several reads, which ReadyLineScanner reassembles.
constexpr gsize kEngineReadChunk = 4096;

constexpr const char* kWindowTitle = "ZEMA Pass Dock 공유하기";
constexpr const char* kApplicationMenuTitle = "ZEMA 공유하기";
constexpr const char* kEditMenuTitle = "편집";
constexpr const char* kFatalAlertTitle = "ZEMA 공유하기 실행 오류";
constexpr const char* kNoExecutableText = "실행 번들 경로를 확인할 수 없습니다.";
constexpr const char* kNoEngineText = "내장 공유 엔진(zema-share-engine)을 찾을 수 없습니다.";
constexpr const char* kEngineLaunchFailedPrefix = "공유 엔진 실행 실패: ";
constexpr const char* kScriptDialogTitle = "ZEMA Pass Dock";
constexpr const char* kOkButton = "확인";
constexpr const char* kCancelButton = "취소";
constexpr const char* kSavePanelTitle = "QR 코드 고화질 PNG 저장";
constexpr const char* kSaveFailedTitle = "QR 이미지 저장 실패";
constexpr const char* kSavePngMessage = "zemaSavePng";
constexpr const char* kCloseMessage = "zemaClose";

// One menu entry: its label, the application action it fires (with the "app." prefix the menu
// model refers to) and the accelerator bound to that action.
struct MenuItem {
    const char* label;
    const char* action;
    const char* accelerator;
};

// Separators between menu items are GMenu sections.
const std::array<std::array<MenuItem, 1>, 2> kApplicationMenu = {{
    {{{"ZEMA 공유하기 닫기", "app.close", "<Control>w"}}},
    {{{"ZEMA 공유하기 종료", "app.quit", "<Control>q"}}},
}};
// The edit menu's two sections, so undo and redo sit apart from the clipboard commands.
const std::array<MenuItem, 2> kEditMenuHistory = {{
    {"실행 취소", "app.undo", "<Control>z"},
    {"다시 실행", "app.redo", "<Control><Shift>z"},
}};
const std::array<MenuItem, 4> kEditMenuClipboard = {{
    {"오려두기", "app.cut", "<Control>x"},
    {"복사하기", "app.copy", "<Control>c"},
    {"붙여넣기", "app.paste", "<Control>v"},
    {"전체 선택", "app.select-all", "<Control>a"},
}};

// Object-data key under which each edit GSimpleAction carries its WebKit editing command, read
// back in onEditAction.
constexpr const char* kEditingCommandKey = "zema-editing-command";

// Bare action names: once added to the application's action map they answer to the
// "app.undo"-style names used by the menus above.
struct EditAction {
    const char* name;
    const char* command;
};

// The edit menu acts on whatever has focus inside the page, like the standard actions do.
const std::array<EditAction, 6> kEditActions = {{
    {"undo", WEBKIT_EDITING_COMMAND_UNDO},
    {"redo", WEBKIT_EDITING_COMMAND_REDO},
    {"cut", WEBKIT_EDITING_COMMAND_CUT},
    {"copy", WEBKIT_EDITING_COMMAND_COPY},
    {"paste", WEBKIT_EDITING_COMMAND_PASTE},
    {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
}};

// Owning pointers for g_free'd strings and GErrors, so every return path releases them.
struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Adds the items as one section and binds each accelerator to its action; the accelerator list
// must end with nullptr. The menu takes its own reference to the section, so the local one is
// dropped.
template <size_t N>
void append_menu_section(GMenu* menu, GtkApplication* app, const std::array<MenuItem, N>& items) {
    GMenu* section = g_menu_new();
    for (const auto& item : items) {
        g_menu_append(section, item.label, item.action);
        const char* accels[] = {item.accelerator, nullptr};
        gtk_application_set_accels_for_action(app, item.action, accels);
    }
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
}

// Resolves the running executable through the /proc link; none when the link cannot be read, which
// the caller turns into a fatal alert.
std::optional<std::string> own_executable_path() {
    GCharPtr target(g_file_read_link("/proc/self/exe", nullptr));
    if (!target) return std::nullopt;
    return std::string(target.get());
}

// Runs in the engine's process between fork and exec. A shell that is killed cannot send
// SIGTERM itself, so the kernel sends it instead; the engine has no handler and ends.
void end_with_parent(gpointer parent_pid) {
    // The parent pid is captured before fork. If the shell died before prctl ran, the child has
    // already been reparented, getppid no longer matches, and the child exits with 127 instead of
    // outliving the shell.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent_pid))) _exit(127);
}

// Builds a modal dialog with no buttons, so callers add their own. The title serves both as window
// title and as bold primary text; the text becomes the secondary line.
GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, const char* title,
                          const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, GTK_BUTTONS_NONE, "%s", title);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    return dialog;
}

// Shows a one-button alert without a nested main loop, so that quitting (a signal, the
// menu) is never held up by an open alert. `closed` runs once it has been dismissed.
GtkWidget* show_alert(GtkWindow* parent, GtkMessageType type, const char* title, const std::string& text,
                      GCallback closed = nullptr, gpointer closed_data = nullptr) {
    GtkWidget* dialog = message_dialog(parent, type, title, text);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), kOkButton, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Connected before the destroy handler so the callback runs while the dialog still exists;
    // being swapped, it receives closed_data as its first argument.
    if (closed) g_signal_connect_swapped(dialog, "response", closed, closed_data);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(ok);
    return dialog;
}

// State that must outlive savePngDataUrl until the chooser answers: the decoded image, and a weak
// pointer to the window that GObject clears if the window is destroyed meanwhile.
struct SaveRequest {
    GtkWindow* parent;
    std::string bytes;
};

void on_save_response(GtkNativeDialog* chooser, gint response, gpointer data) {
    // Takes back ownership of the request allocated in savePngDataUrl, freeing it on every path.
    // The weak pointer is removed only while the window is alive; otherwise GObject has already
    // nulled it.
    std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
    if (request->parent) {
        g_object_remove_weak_pointer(G_OBJECT(request->parent),
                                     reinterpret_cast<gpointer*>(&request->parent));
    }
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser));
        if (file) {
            GError* raw_error = nullptr;
            // Writes the whole image, replacing any existing file without a backup. A failure is
            // reported with no parent when the window is already gone.
            if (!g_file_replace_contents(file, request->bytes.data(), request->bytes.size(), nullptr, FALSE,
                                         G_FILE_CREATE_NONE, nullptr, nullptr, &raw_error)) {
                GErrorPtr error(raw_error);
                show_alert(request->parent, GTK_MESSAGE_WARNING, kSaveFailedTitle, error->message);
            }
            g_object_unref(file);
        }
    }
    // Drops the reference that gtk_file_chooser_native_new gave savePngDataUrl, so the chooser
    // lives until it has answered.
    g_object_unref(chooser);
}

void on_script_dialog_response(GtkDialog* alert, gint response, gpointer data) {
    auto* dialog = static_cast<WebKitScriptDialog*>(data);
    // Only OK confirms; Cancel, Escape or closing the alert all answer false. Closing the script
    // dialog hands the answer back to the page, then the reference taken in runScriptDialog is
    // released.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    }
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    gtk_widget_destroy(GTK_WIDGET(alert));
}

// Serialises the message's JavaScript value without indentation; yields an empty string when it
// cannot be serialised, which parse_save_png_message then rejects.
std::string javascript_value_json(WebKitJavascriptResult* message) {
    GCharPtr json(jsc_value_to_json(webkit_javascript_result_get_js_value(message), 0));
    return json ? std::string(json.get()) : std::string();
}

}  // namespace

// HANDLES_OPEN makes paths from a second launch arrive through the open signal of the first
// instance.
AppDelegate::AppDelegate(const char* application_id)
    : app_(gtk_application_new(application_id, G_APPLICATION_HANDLES_OPEN)),
      engineReadCancellable_(g_cancellable_new()) {
    g_signal_connect(app_, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(app_, "open", G_CALLBACK(onOpen), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), this);
}

AppDelegate::~AppDelegate() {
    // Cancelling first makes a still-pending read finish with an error, so onEngineOutput returns
    // at once without touching this delegate.
    g_cancellable_cancel(engineReadCancellable_);
    g_object_unref(engineReadCancellable_);
    if (engineProcess_) g_object_unref(engineProcess_);
    g_object_unref(app_);
}

int AppDelegate::run(const char* program_name, const std::vector<std::string>& args) {
    // Paths are read before registration so that a second launch can forward them to the running
    // instance.
    zema::shell::collect_launch_paths(args, zema::shell::path_exists, pendingPaths_);
    GError* raw_error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &raw_error)) {
        GErrorPtr error(raw_error);
        g_printerr("%s\n", error->message);
        return 1;
    }
    // Another process already owns the application id: hand over the paths and end without a
    // window.
    if (g_application_get_is_remote(G_APPLICATION(app_))) return forwardToRunningInstance();
    // The arguments were read above; GApplication's own parser would take paths for options.
    char* argv[] = {const_cast<char*>(program_name), nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    // A main loop that ended normally still yields 1 after a fatal alert, because showFatalAlert
    // sets exitStatus_.
    return status != 0 ? status : exitStatus_;
}

int AppDelegate::forwardToRunningInstance() {
    // No paths means a plain relaunch, which the primary instance answers by raising its window.
    // Otherwise the primary receives one open request listing every forwarded path.
    std::vector<std::string> paths = pendingPaths_.take();
    if (paths.empty()) {
        g_application_activate(G_APPLICATION(app_));
    } else {
        std::vector<GFile*> files;
        for (const auto& path : paths) files.push_back(g_file_new_for_path(path.c_str()));
        g_application_open(G_APPLICATION(app_), files.data(), static_cast<gint>(files.size()), "");
        for (GFile* file : files) g_object_unref(file);
    }
    // The requests are queued on the bus connection; make sure they leave before we exit.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return 0;
}

// Runs once, in the primary instance only, before the first activate or open.
void AppDelegate::onStartup(GApplication*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    delegate->buildMenus();
    // A polite kill ends the engine too; a hard one is covered by the engine's parent-death signal.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, onQuitSignal, self);
}

void AppDelegate::buildMenus() {
    const GActionEntry window_actions[] = {
        {"close", onCloseAction, nullptr, nullptr, nullptr, {}},
        {"quit", onQuitAction, nullptr, nullptr, nullptr, {}},
    };
    // The close and quit actions receive the delegate as user data. Each edit action is its own
    // object carrying its command, and all of them share onEditAction.
    g_action_map_add_action_entries(G_ACTION_MAP(app_), window_actions, G_N_ELEMENTS(window_actions), this);
    for (const auto& edit : kEditActions) {
        GSimpleAction* action = g_simple_action_new(edit.name, nullptr);
        g_object_set_data(G_OBJECT(action), kEditingCommandKey, const_cast<char*>(edit.command));
        g_signal_connect(action, "activate", G_CALLBACK(onEditAction), this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        // The action map keeps the action alive after this reference is dropped.
        g_object_unref(action);
    }

    GMenu* menubar = g_menu_new();
    GMenu* app_menu = g_menu_new();
    for (const auto& section : kApplicationMenu) append_menu_section(app_menu, app_, section);
    g_menu_append_submenu(menubar, kApplicationMenuTitle, G_MENU_MODEL(app_menu));
    GMenu* edit_menu = g_menu_new();
    append_menu_section(edit_menu, app_, kEditMenuHistory);
    append_menu_section(edit_menu, app_, kEditMenuClipboard);
    g_menu_append_submenu(menubar, kEditMenuTitle, G_MENU_MODEL(edit_menu));
    // The application now holds the menu bar model, so the local references to all three menus can
    // go.
    gtk_application_set_menubar(app_, G_MENU_MODEL(menubar));
    g_object_unref(edit_menu);
    g_object_unref(app_menu);
    g_object_unref(menubar);
}

void AppDelegate::onCloseAction(GSimpleAction*, GVariant*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    // Does nothing once the window has been destroyed.
    if (delegate->window_) gtk_window_close(delegate->window_);
}

void AppDelegate::onQuitAction(GSimpleAction*, GVariant*, gpointer self) {
    static_cast<AppDelegate*>(self)->terminate();
}

void AppDelegate::onEditAction(GSimpleAction* action, GVariant*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    // The command string points into kEditActions and so lives for the whole process. After the
    // window is destroyed webView_ is null and the action does nothing.
    auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(action), kEditingCommandKey));
    if (delegate->webView_) webkit_web_view_execute_editing_command(delegate->webView_, command);
}

void AppDelegate::onActivate(GApplication*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    // A second activation, such as a relaunch without paths, only raises the existing window.
    if (delegate->launched_) {
        delegate->bringToFront();
        return;
    }
    delegate->applicationDidFinishLaunching();
}

void AppDelegate::onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    std::vector<std::string> paths;
    for (gint i = 0; i < count; ++i) {
        // Files without a local path yield null and are skipped.
        GCharPtr path(g_file_get_path(files[i]));
        if (path) paths.emplace_back(path.get());
    }
    // applicationOpenFiles drops paths that no longer exist before choosing between queueing them
    // and sending them to the page.
    delegate->applicationOpenFiles(paths);
    // Files that arrive before the window exists travel on the engine's command line.
    if (!delegate->launched_) delegate->applicationDidFinishLaunching();
}

void AppDelegate::onShutdown(GApplication*, gpointer self) {
    static_cast<AppDelegate*>(self)->applicationWillTerminate();
}

gboolean AppDelegate::onQuitSignal(gpointer self) {
    static_cast<AppDelegate*>(self)->terminate();
    // Keeps the source installed, so a repeated signal quits again instead of falling back to the
    // default action.
    return G_SOURCE_CONTINUE;
}

void AppDelegate::applicationDidFinishLaunching() {
    // Set first so that an activate or open arriving during startup cannot build a second window.
    launched_ = true;
    buildWindow();
    startEngineProcess();
    // A fatal alert during engine start leaves terminating_ set, so the window is never shown.
    if (terminating_) return;
    gtk_widget_show_all(GTK_WIDGET(window_));
    bringToFront();
}

void AppDelegate::buildWindow() {
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, kWindowTitle);
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kWindowMinWidth;
    hints.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    // On destroy the delegate forgets the window and the view, and every later callback checks for
    // that.
    g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroy), this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detail after "::" must match the handler names registered just below; the page posts its
    // messages to those names.
    g_signal_connect(content, "script-message-received::zemaSavePng", G_CALLBACK(onSavePngMessage), this);
    g_signal_connect(content, "script-message-received::zemaClose", G_CALLBACK(onCloseMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, kSavePngMessage);
    webkit_user_content_manager_register_script_message_handler(content, kCloseMessage);
    // The view is created with the content manager, so the message handlers exist from the first
    // page on.
    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // The view fills the window below the menu bar; until the page paints, it shows the shell's
    // dark colour rather than white, as does the space behind a page without a background.
    webkit_web_view_set_background_color(webView_, &kWindowBackground);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(webView_, "script-dialog", G_CALLBACK(onScriptDialog), this);
    g_signal_connect(webView_, "close", G_CALLBACK(onWebViewClose), this);
    // Before its first load the view paints nothing, so the shell's colour comes from behind it.
    GtkWidget* backdrop = gtk_event_box_new();
    GCharPtr colour(gdk_rgba_to_string(&kWindowBackground));
    // The colour string from GDK is pasted into a rule that paints the backdrop.
    std::string css = "* { background-color: " + std::string(colour.get()) + "; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(backdrop), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    gtk_container_add(GTK_CONTAINER(backdrop), GTK_WIDGET(webView_));
    gtk_container_add(GTK_CONTAINER(window_), backdrop);
}

void AppDelegate::startEngineProcess() {
    // Guarantees the engine is launched at most once per process.
    if (engineStarted_) return;
    engineStarted_ = true;

    std::optional<std::string> executable = own_executable_path();
    if (!executable) {
        showFatalAlert(kNoExecutableText);
        return;
    }
    std::string engine = zema::shell::engine_path_beside(*executable);
    // IS_EXECUTABLE also holds for a searchable directory, so directories are rejected separately.
    if (!g_file_test(engine.c_str(), G_FILE_TEST_IS_EXECUTABLE) ||
        g_file_test(engine.c_str(), G_FILE_TEST_IS_DIR)) {
        showFatalAlert(kNoEngineText);
        return;
    }

    // Paths collected so far travel on the command line and become the engine's first selection.
    std::vector<std::string> args = zema::shell::engine_arguments(pendingPaths_.take());
    // argv borrows the strings of engine and args, which outlive the spawn below, and ends with
    // the nullptr GLib expects.
    std::vector<const gchar*> argv;
    argv.push_back(engine.c_str());
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    // Only stdout is piped, to read the ready line; stderr is discarded and stdin is shared with
    // the shell.
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE |
                         G_SUBPROCESS_FLAGS_STDIN_INHERIT));
    // The shell's pid reaches the child as a pointer-sized integer, read back in end_with_parent.
    g_subprocess_launcher_set_child_setup(launcher, end_with_parent, GINT_TO_POINTER(getpid()), nullptr);
    GError* raw_error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &raw_error);
    g_object_unref(launcher);
    if (!process) {
        GErrorPtr error(raw_error);
        showFatalAlert(std::string(kEngineLaunchFailedPrefix) + error->message);
        return;
    }
    // The delegate holds this reference until its destructor; the pipe belongs to the process
    // object.
    engineProcess_ = process;
    stdoutPipe_ = g_subprocess_get_stdout_pipe(process);
    g_debug("engine started: %s (pid %s)", engine.c_str(), g_subprocess_get_identifier(process));
    readEngineOutput();
}

void AppDelegate::readEngineOutput() {
    // Keeps one read in flight at a time, since onEngineOutput starts the next only after handling
    // this one.
    g_input_stream_read_bytes_async(stdoutPipe_, kEngineReadChunk, G_PRIORITY_DEFAULT, engineReadCancellable_,
                                    onEngineOutput, this);
}

void AppDelegate::onEngineOutput(GObject* stream, GAsyncResult* result, gpointer self) {
    GError* raw_error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &raw_error);
    if (!bytes) {
        // Cancelled only while shutting down, when the delegate may already be gone; any other
        // read error ends the output like end of file does.
        GErrorPtr error(raw_error);
        return;
    }
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    auto* delegate = static_cast<AppDelegate*>(self);
    // Example: with the ready line split across two reads, the first consume returns none and
    // another read is queued. The second returns the URL, readyUrlString_ is set and no further
    // read starts.
    if (size > 0) {
        delegate->consumeEngineOutput(std::string_view(static_cast<const char*>(data), size));
        // Once the page URL is known nothing more is read from the engine, ever.
        if (!delegate->readyUrlString_) delegate->readEngineOutput();
    } else {
        // Zero bytes means end of file, and no read is started again.
        g_debug("engine output ended%s", delegate->readyUrlString_ ? "" : " without a ready line");
    }
    g_bytes_unref(bytes);
}

void AppDelegate::consumeEngineOutput(std::string_view bytes) {
    std::optional<std::string> url = stdoutBuffer_.consume(bytes);
    if (!url) return;
    // Stored even when the window is gone so that onEngineOutput stops reading; the page is loaded
    // only while a view exists.
    readyUrlString_ = *url;
    g_debug("engine ready: %s", url->c_str());
    if (webView_) webkit_web_view_load_uri(webView_, url->c_str());
}

void AppDelegate::applicationOpenFiles(const std::vector<std::string>& paths) {
    // Paths that vanished since the request are dropped, and an empty result does nothing.
    std::vector<std::string> kept = zema::shell::existing_paths(paths, zema::shell::path_exists);
    if (kept.empty()) return;
    if (webReady_) {
        // Once the page is ready, a new open request replaces the page's selection and raises the
        // window.
        sendPathsToWeb(kept, PathMerge::Replace);
        bringToFront();
        return;
    }
    // Until then the paths are queued, with text already queued dropped. They go on the engine's
    // command line if it has not started yet, or to the page with Add once it loads.
    for (const auto& path : kept) pendingPaths_.add(path);
}

void AppDelegate::sendPathsToWeb(const std::vector<std::string>& paths, PathMerge merge) {
    std::optional<std::string> script = zema::shell::add_paths_script(paths, merge);
    // No script comes back when a path is not valid UTF-8, and then this batch is not sent.
    if (!script || !webView_) return;
    // Runs with no completion callback, so the result and any script error are ignored.
    webkit_web_view_evaluate_javascript(webView_, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

void AppDelegate::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    // A new load clears the failure mark, and a finish that follows a failure does not count as
    // the page being ready.
    if (event == WEBKIT_LOAD_STARTED) delegate->lastLoadFailed_ = false;
    if (event == WEBKIT_LOAD_FINISHED && !delegate->lastLoadFailed_) delegate->webViewDidFinishNavigation();
}

gboolean AppDelegate::onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                   gpointer self) {
    g_debug("page load failed: %s: %s", uri, error->message);
    static_cast<AppDelegate*>(self)->lastLoadFailed_ = true;
    // Handled: no error page of WebKit's own; the window keeps its background colour.
    return TRUE;
}

void AppDelegate::webViewDidFinishNavigation() {
    // webReady_ never returns to false. Later finished loads find the queue empty, because open
    // requests now go straight to the page.
    webReady_ = true;
    if (!pendingPaths_.empty()) sendPathsToWeb(pendingPaths_.take(), PathMerge::Add);
}

void AppDelegate::onSavePngMessage(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                   gpointer self) {
    auto request = zema::shell::parse_save_png_message(javascript_value_json(message));
    // Anything but an object with the two strings is ignored without a reply.
    if (!request) return;
    static_cast<AppDelegate*>(self)->savePngDataUrl(request->filename, request->data_url);
}

void AppDelegate::onCloseMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
    static_cast<AppDelegate*>(self)->terminate();
}

void AppDelegate::savePngDataUrl(const std::string& filename, const std::string& data_url) {
    std::optional<std::string> bytes = zema::shell::decode_png_data_url(data_url);
    // An invalid or empty image, or no window to parent the chooser, ends the request silently.
    if (!bytes || !window_) return;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(kSavePanelTitle, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* panel = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_current_name(panel, filename.c_str());
    // Asks before overwriting an existing file; the filter matches PNG files by MIME type or by
    // name.
    gtk_file_chooser_set_do_overwrite_confirmation(panel, TRUE);
    gtk_file_chooser_set_create_folders(panel, TRUE);
    GtkFileFilter* png = gtk_file_filter_new();
    gtk_file_filter_set_name(png, "PNG");
    gtk_file_filter_add_mime_type(png, "image/png");
    gtk_file_filter_add_pattern(png, "*.png");
    gtk_file_chooser_add_filter(panel, png);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Freed in on_save_response; the decoded bytes are moved into it.
    auto* request = new SaveRequest{window_, std::move(*bytes)};
    // The failure alert needs the window only if it still exists when the user has chosen.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&request->parent));
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), request);
    // Returns at once; the file is written in on_save_response.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

gboolean AppDelegate::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    // FALSE leaves prompts and other dialog types to WebKit's default handling.
    return static_cast<AppDelegate*>(self)->runScriptDialog(dialog) ? TRUE : FALSE;
}

bool AppDelegate::runScriptDialog(WebKitScriptDialog* dialog) {
    WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return false;
    GtkWidget* alert = message_dialog(window_, GTK_MESSAGE_OTHER, kScriptDialogTitle,
                                      webkit_script_dialog_get_message(dialog));
    // Affirmative button last, where GTK puts the default.
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        gtk_dialog_add_button(GTK_DIALOG(alert), kCancelButton, GTK_RESPONSE_CANCEL);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(alert), kOkButton, GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
    g_signal_connect(alert, "response", G_CALLBACK(on_script_dialog_response),
                     webkit_script_dialog_ref(dialog));
    gtk_widget_show_all(alert);
    // Return answers "확인" and Escape dismisses, whatever GTK focuses first.
    gtk_widget_grab_focus(ok);
    // True tells WebKit that the dialog is handled here, with its answer coming later through
    // on_script_dialog_response.
    return true;
}

void AppDelegate::onWebViewClose(WebKitWebView*, gpointer self) {
    // A close request from the page quits the whole application, not just the window.
    static_cast<AppDelegate*>(self)->terminate();
}

void AppDelegate::onWindowDestroy(GtkWidget*, gpointer self) {
    auto* delegate = static_cast<AppDelegate*>(self);
    // Cleared so that callbacks arriving after destruction, such as engine ready, edit actions and
    // saves, skip the dead widgets.
    delegate->window_ = nullptr;
    delegate->webView_ = nullptr;
}

void AppDelegate::showFatalAlert(const std::string& informative_text) {
    // Nothing else happens from here on: the window stays hidden and the engine unstarted.
    terminating_ = true;
    // run returns this status when the main loop itself ended with 0.
    exitStatus_ = 1;
    // No parent, because the window is still hidden. Dismissing the alert quits.
    GtkWidget* alert =
        show_alert(nullptr, GTK_MESSAGE_ERROR, kFatalAlertTitle, informative_text,
                   G_CALLBACK(+[](gpointer self) { static_cast<AppDelegate*>(self)->terminate(); }), this);
    // The application keeps running while the alert shows.
    gtk_window_set_application(GTK_WINDOW(alert), app_);
}

void AppDelegate::bringToFront() {
    // Shows and raises the window; does nothing once it has been destroyed.
    if (window_) gtk_window_present(window_);
}

void AppDelegate::terminate() {
    // Set here too so that a launch still under way does not show the window. Quitting then leads
    // to the shutdown handler, applicationWillTerminate.
    terminating_ = true;
    g_application_quit(G_APPLICATION(app_));
}

void AppDelegate::applicationWillTerminate() {
    // Cancelling ends the read loop before the delegate can go away.
    g_cancellable_cancel(engineReadCancellable_);
    // The engine has no handler for SIGTERM and ends at once, with any upload it was running.
    // A process that already ended is not signalled.
    if (engineProcess_) g_subprocess_send_signal(engineProcess_, SIGTERM);
}

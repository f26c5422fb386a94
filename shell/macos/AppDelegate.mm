#import "AppDelegate.h"

#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell_core.h"

using zema::shell::PathMerge;

namespace {

const NSRect kContentRect = {{0, 0}, {490, 745}};
const NSSize kMinimumSize = {440, 620};

NSString* const kWindowTitle = @"ZEMA Pass Dock 공유하기";
NSString* const kFatalAlertMessage = @"ZEMA 공유하기 실행 오류";
NSString* const kNoExecutableText = @"실행 번들 경로를 확인할 수 없습니다.";
NSString* const kNoEngineText = @"내장 공유 엔진(zema-share-engine)을 찾을 수 없습니다.";
NSString* const kEngineLaunchFailedPrefix = @"공유 엔진 실행 실패: ";
NSString* const kScriptPanelMessage = @"ZEMA Pass Dock";
NSString* const kOkButton = @"확인";
NSString* const kCancelButton = @"취소";
NSString* const kSavePanelTitle = @"QR 코드 고화질 PNG 저장";
NSString* const kSaveFailedMessage = @"QR 이미지 저장 실패";
NSString* const kSavePngMessage = @"zemaSavePng";
NSString* const kCloseMessage = @"zemaClose";
const NSTimeInterval kPageRequestTimeout = 60;

std::string utf8(NSString* text) {
    const char* bytes = text.UTF8String;
    return bytes ? std::string(bytes) : std::string();
}

std::vector<std::string> utf8_strings(NSArray<NSString*>* texts) {
    std::vector<std::string> out;
    for (NSString* text in texts) out.push_back(utf8(text));
    return out;
}

// Brings the window in front of other applications' windows: a window opened from the Finder
// must not appear behind it. The call is deprecated from macOS 14 on but is the one that works
// on every supported system.
void bring_to_front(NSWindow* window) {
    [window makeKeyAndOrderFront:nil];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
}

bool file_exists(const std::string& path) {
    return [[NSFileManager defaultManager] fileExistsAtPath:[NSString stringWithUTF8String:path.c_str()]];
}

}  // namespace

@implementation AppDelegate {
    NSWindow* _window;
    WKWebView* _webView;
    NSTask* _engineProcess;
    NSPipe* _stdoutPipe;
    zema::shell::ReadyLineScanner _stdoutBuffer;
    BOOL _webReady;
    BOOL _engineStarted;
    zema::shell::PendingPaths _pendingPaths;
    NSString* _readyUrlString;
}

#pragma mark - Launch

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    [self buildMenus];
    [self collectLaunchPaths];
    [self buildWindow];
    [self startEngineProcess];
    bring_to_front(_window);
}

- (void)buildMenus {
    NSMenu* mainMenu = [[NSMenu alloc] init];

    NSMenuItem* applicationItem = [[NSMenuItem alloc] init];
    [mainMenu addItem:applicationItem];
    NSMenu* applicationMenu = [[NSMenu alloc] init];
    [applicationMenu addItemWithTitle:@"ZEMA 공유하기 닫기" action:@selector(performClose:) keyEquivalent:@"w"];
    [applicationMenu addItem:[NSMenuItem separatorItem]];
    [applicationMenu addItemWithTitle:@"ZEMA 공유하기 종료" action:@selector(terminate:) keyEquivalent:@"q"];
    [applicationItem setSubmenu:applicationMenu];

    // Standard first-responder actions, so the edit commands reach the web view.
    NSMenuItem* editItem = [[NSMenuItem alloc] init];
    [mainMenu addItem:editItem];
    NSMenu* editMenu = [[NSMenu alloc] initWithTitle:@"편집"];
    [editMenu addItemWithTitle:@"실행 취소" action:@selector(undo:) keyEquivalent:@"z"];
    [editMenu addItemWithTitle:@"다시 실행" action:@selector(redo:) keyEquivalent:@"Z"];
    [editMenu addItem:[NSMenuItem separatorItem]];
    [editMenu addItemWithTitle:@"오려두기" action:@selector(cut:) keyEquivalent:@"x"];
    [editMenu addItemWithTitle:@"복사하기" action:@selector(copy:) keyEquivalent:@"c"];
    [editMenu addItemWithTitle:@"붙여넣기" action:@selector(paste:) keyEquivalent:@"v"];
    [editMenu addItemWithTitle:@"전체 선택" action:@selector(selectAll:) keyEquivalent:@"a"];
    [editItem setSubmenu:editMenu];

    [NSApp setMainMenu:mainMenu];
}

- (void)collectLaunchPaths {
    NSArray<NSString*>* arguments = [[NSProcessInfo processInfo] arguments];
    if (arguments.count < 2) return;
    std::vector<std::string> args = utf8_strings([arguments subarrayWithRange:NSMakeRange(1, arguments.count - 1)]);
    zema::shell::collect_launch_paths(args, file_exists, _pendingPaths);
}

- (void)buildWindow {
    NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                              NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
    _window = [[NSWindow alloc] initWithContentRect:kContentRect
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    // Under ARC the window must not also release itself when it closes.
    [_window setReleasedWhenClosed:NO];
    [_window setTitle:kWindowTitle];
    [_window setMinSize:kMinimumSize];
    [_window setBackgroundColor:[NSColor colorWithCalibratedRed:0.06 green:0.09 blue:0.16 alpha:1.0]];
    [_window center];

    WKUserContentController* contentController = [[WKUserContentController alloc] init];
    [contentController addScriptMessageHandler:self name:kSavePngMessage];
    [contentController addScriptMessageHandler:self name:kCloseMessage];
    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    [configuration setUserContentController:contentController];

    _webView = [[WKWebView alloc] initWithFrame:kContentRect configuration:configuration];
    [_webView setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
    [_webView setUIDelegate:self];
    [_webView setNavigationDelegate:self];
    // The window's colour shows until the page paints.
    [_webView setValue:@NO forKey:@"drawsBackground"];
    [_window setContentView:_webView];
}

#pragma mark - Engine

- (void)startEngineProcess {
    if (_engineStarted) return;
    _engineStarted = YES;

    NSURL* executableURL = [[NSBundle mainBundle] executableURL];
    if (executableURL == nil) {
        [self showFatalAlert:kNoExecutableText];
        return;
    }
    std::string engine = zema::shell::engine_path_beside(utf8(executableURL.path));
    NSString* enginePath = [NSString stringWithUTF8String:engine.c_str()];
    NSFileManager* fileManager = [NSFileManager defaultManager];
    if (![fileManager fileExistsAtPath:enginePath] || ![fileManager isExecutableFileAtPath:enginePath]) {
        [self showFatalAlert:kNoEngineText];
        return;
    }

    // Paths collected so far travel on the command line and become the engine's first selection.
    NSMutableArray<NSString*>* arguments = [NSMutableArray array];
    for (const auto& argument : zema::shell::engine_arguments(_pendingPaths.take())) {
        [arguments addObject:[NSString stringWithUTF8String:argument.c_str()]];
    }

    NSTask* task = [[NSTask alloc] init];
    [task setExecutableURL:[NSURL fileURLWithPath:enginePath]];
    [task setArguments:arguments];
    NSPipe* pipe = [[NSPipe alloc] init];
    [task setStandardOutput:pipe];
    [task setStandardError:[NSFileHandle fileHandleWithNullDevice]];

    // Runs on a background queue; the bytes are handled on the main queue, where every field lives.
    __weak AppDelegate* weakSelf = self;
    pipe.fileHandleForReading.readabilityHandler = ^(NSFileHandle* handle) {
        NSData* data = [handle availableData];
        if (data.length == 0) {
            handle.readabilityHandler = nil;
            return;
        }
        dispatch_async(dispatch_get_main_queue(), ^{
            AppDelegate* delegate = weakSelf;
            [delegate consumeEngineOutput:data];
        });
    };

    NSError* error = nil;
    if (![task launchAndReturnError:&error]) {
        pipe.fileHandleForReading.readabilityHandler = nil;
        NSString* reason = error.localizedDescription ?: @"";
        [self showFatalAlert:[kEngineLaunchFailedPrefix stringByAppendingString:reason]];
        return;
    }
    _engineProcess = task;
    _stdoutPipe = pipe;
}

- (void)consumeEngineOutput:(NSData*)data {
    std::optional<std::string> url =
        _stdoutBuffer.consume(std::string_view(static_cast<const char*>(data.bytes), data.length));
    if (!url || _readyUrlString != nil) return;
    NSString* text = [NSString stringWithUTF8String:url->c_str()];
    NSURL* pageURL = text ? [NSURL URLWithString:text] : nil;
    if (pageURL == nil) return;
    _readyUrlString = text;
    // Nothing more is read from the engine, ever.
    _stdoutPipe.fileHandleForReading.readabilityHandler = nil;
    NSURLRequest* request = [NSURLRequest requestWithURL:pageURL
                                             cachePolicy:NSURLRequestUseProtocolCachePolicy
                                         timeoutInterval:kPageRequestTimeout];
    [_webView loadRequest:request];
}

- (void)showFatalAlert:(NSString*)informativeText {
    NSAlert* alert = [[NSAlert alloc] init];
    [alert setAlertStyle:NSAlertStyleCritical];
    [alert setMessageText:kFatalAlertMessage];
    [alert setInformativeText:informativeText];
    [alert runModal];
    [NSApp terminate:nil];
}

#pragma mark - Paths

- (void)application:(NSApplication*)sender openFiles:(NSArray<NSString*>*)filenames {
    std::vector<std::string> kept = zema::shell::existing_paths(utf8_strings(filenames), file_exists);
    [sender replyToOpenOrPrint:NSApplicationDelegateReplySuccess];
    if (kept.empty()) return;
    if (_webReady) {
        [self sendPathsToWeb:kept replace:YES];
        bring_to_front(_window);
        return;
    }
    for (const auto& path : kept) _pendingPaths.add(path);
}

- (void)sendPathsToWeb:(const std::vector<std::string>&)paths replace:(BOOL)replace {
    std::optional<std::string> script =
        zema::shell::add_paths_script(paths, replace ? PathMerge::Replace : PathMerge::Add);
    if (!script) return;
    NSString* text = [NSString stringWithUTF8String:script->c_str()];
    if (text == nil) return;
    [_webView evaluateJavaScript:text completionHandler:nil];
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    _webReady = YES;
    if (!_pendingPaths.empty()) [self sendPathsToWeb:_pendingPaths.take() replace:NO];
}

#pragma mark - Page messages and panels

- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message {
    if ([message.name isEqualToString:kCloseMessage]) {
        [NSApp terminate:nil];
        return;
    }
    if (![message.name isEqualToString:kSavePngMessage]) return;
    if (![message.body isKindOfClass:[NSDictionary class]]) return;
    NSDictionary* body = message.body;
    id filename = body[@"filename"];
    id dataUrl = body[@"dataUrl"];
    if (![filename isKindOfClass:[NSString class]] || ![dataUrl isKindOfClass:[NSString class]]) return;
    [self savePngDataUrl:dataUrl filename:filename];
}

- (void)savePngDataUrl:(NSString*)dataUrl filename:(NSString*)filename {
    std::optional<std::string> bytes = zema::shell::decode_png_data_url(utf8(dataUrl));
    if (!bytes) return;
    NSData* png = [NSData dataWithBytes:bytes->data() length:bytes->size()];

    NSSavePanel* panel = [[NSSavePanel alloc] init];
    [panel setNameFieldStringValue:filename];
    [panel setAllowedContentTypes:@[ UTTypePNG ]];
    [panel setCanCreateDirectories:YES];
    [panel setTitle:kSavePanelTitle];
    [panel beginSheetModalForWindow:_window
                  completionHandler:^(NSModalResponse result) {
                    NSURL* url = panel.URL;
                    if (result != NSModalResponseOK || url == nil) return;
                    NSError* error = nil;
                    if ([png writeToURL:url options:0 error:&error]) return;
                    NSAlert* alert = [[NSAlert alloc] init];
                    [alert setMessageText:kSaveFailedMessage];
                    [alert setInformativeText:error.localizedDescription ?: @""];
                    [alert runModal];
                  }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
    NSAlert* alert = [[NSAlert alloc] init];
    [alert setMessageText:kScriptPanelMessage];
    [alert setInformativeText:message];
    [alert addButtonWithTitle:kOkButton];
    [alert beginSheetModalForWindow:_window
                  completionHandler:^(NSModalResponse) {
                    completionHandler();
                  }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler {
    NSAlert* alert = [[NSAlert alloc] init];
    [alert setMessageText:kScriptPanelMessage];
    [alert setInformativeText:message];
    [alert addButtonWithTitle:kOkButton];
    [alert addButtonWithTitle:kCancelButton];
    [alert beginSheetModalForWindow:_window
                  completionHandler:^(NSModalResponse response) {
                    completionHandler(response == NSAlertFirstButtonReturn);
                  }];
}

#pragma mark - Quitting

- (void)webViewDidClose:(WKWebView*)webView {
    [NSApp terminate:nil];
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
    return YES;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
    // SIGTERM; the engine has no handler and ends at once, with any upload it was running.
    // The shell does not wait for it.
    if (_engineProcess != nil && _engineProcess.isRunning) [_engineProcess terminate];
}

@end

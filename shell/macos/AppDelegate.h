// The macOS window shell: one AppKit window that shows the engine's page in a WebKit view,
// starts the engine from the bundle, hands opened files to the page and supplies the panels
// the page cannot show by itself.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

@interface AppDelegate : NSObject <NSApplicationDelegate, WKUIDelegate, WKNavigationDelegate, WKScriptMessageHandler>
@end

#import <Cocoa/Cocoa.h>

#import "AppDelegate.h"

int main() {
    @autoreleasepool {
        NSApplication* application = [NSApplication sharedApplication];
        [application setActivationPolicy:NSApplicationActivationPolicyRegular];
        // The application holds its delegate weakly; this reference keeps it for the whole run.
        AppDelegate* delegate = [[AppDelegate alloc] init];
        [application setDelegate:delegate];
        [application run];
    }
    return 0;
}

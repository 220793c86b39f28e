// The menu-bar item of the desktop shell: an icon with a small menu, no Dock
// icon and no window. Compiled on Apple platforms only, with ARC.
#import <AppKit/AppKit.h>

#include "macos_tray/tray.h"
#include "tray_icon.hpp"

#include <signal.h>

namespace icon = velta::tray_icon;

@interface VeltaTrayDelegate : NSObject <NSApplicationDelegate>
@property(nonatomic, copy) NSString* panelUrl;
@property(nonatomic, copy) NSString* shareUrl;
@property(nonatomic, copy) NSString* dataDir;
@property(nonatomic) BOOL openOnStart;
@property(nonatomic) BOOL autostartChecked;
@property(nonatomic) VeltaToggleAutostart onToggleAutostart;
@property(nonatomic) VeltaQuit onQuit;
@property(nonatomic) void* ctx;
@property(nonatomic, strong) NSStatusItem* statusItem;
@property(nonatomic, strong) NSMenuItem* autostartItem;
@property(nonatomic) BOOL quitCalled;
@property(nonatomic, strong) dispatch_source_t sigintSource;
@property(nonatomic, strong) dispatch_source_t sigtermSource;
@end

namespace {

template <size_t N>
NSBezierPath* stroked_path(const std::array<icon::Point, N>& points) {
    NSBezierPath* path = [NSBezierPath bezierPath];
    [path moveToPoint:NSMakePoint(points[0].x, points[0].y)];
    for (size_t i = 1; i < N; ++i)
        [path lineToPoint:NSMakePoint(points[i].x, points[i].y)];
    path.lineWidth = icon::kLineWidth;
    path.lineCapStyle = NSLineCapStyleRound;
    path.lineJoinStyle = NSLineJoinStyleRound;
    return path;
}

NSImage* make_icon() {
    NSImage* image = [NSImage imageWithSize:NSMakeSize(icon::kSize, icon::kSize)
                                    flipped:NO
                             drawingHandler:^BOOL(NSRect) {
                               [[NSColor blackColor] set];
                               [stroked_path(icon::kRoof) stroke];
                               [stroked_path(icon::kWalls) stroke];
                               NSBezierPath* play = stroked_path(icon::kPlayMark);
                               [play closePath];
                               [play fill];
                               return YES;
                             }];
    [image setTemplate:YES];
    return image;
}

dispatch_source_t terminate_on(int sig) {
    dispatch_source_t source =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, sig, 0, dispatch_get_main_queue());
    dispatch_source_set_event_handler(source, ^{
      [NSApp terminate:nil];
    });
    dispatch_resume(source);
    return source;
}

}  // namespace

@implementation VeltaTrayDelegate

- (void)openPanel:(id)sender {
    NSURL* url = [NSURL URLWithString:self.panelUrl];
    if (url != nil)
        [[NSWorkspace sharedWorkspace] openURL:url];
}

- (void)copyAddress:(id)sender {
    NSPasteboard* board = [NSPasteboard generalPasteboard];
    [board clearContents];
    [board setString:self.shareUrl forType:NSPasteboardTypeString];
}

- (void)toggleAutostart:(id)sender {
    if (self.onToggleAutostart == nullptr)
        return;
    self.autostartChecked = self.onToggleAutostart(self.ctx) != 0;
    [self.autostartItem
        setState:self.autostartChecked ? NSControlStateValueOn : NSControlStateValueOff];
}

- (void)openDataFolder:(id)sender {
    [[NSWorkspace sharedWorkspace] openURL:[NSURL fileURLWithPath:self.dataDir isDirectory:YES]];
}

// SIGINT and SIGTERM become events of the main loop that quit the application
// the way the Quit item does.
- (void)setupSignalSources {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    self.sigintSource = terminate_on(SIGINT);
    self.sigtermSource = terminate_on(SIGTERM);
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    [self setupSignalSources];

    self.statusItem =
        [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    if (self.statusItem.button != nil) {
        [self.statusItem.button setImage:make_icon()];
        [self.statusItem.button setToolTip:@"Velta Home"];
    }

    NSMenu* menu = [[NSMenu alloc] init];
    [[menu addItemWithTitle:@"Open panel" action:@selector(openPanel:)
              keyEquivalent:@""] setTarget:self];
    [[menu addItemWithTitle:@"Copy address" action:@selector(copyAddress:)
              keyEquivalent:@""] setTarget:self];
    [menu addItem:[NSMenuItem separatorItem]];
    self.autostartItem = [[NSMenuItem alloc] initWithTitle:@"Start at login"
                                                    action:@selector(toggleAutostart:)
                                             keyEquivalent:@""];
    [self.autostartItem setTarget:self];
    [self.autostartItem
        setState:self.autostartChecked ? NSControlStateValueOn : NSControlStateValueOff];
    [menu addItem:self.autostartItem];
    [[menu addItemWithTitle:@"Open data folder" action:@selector(openDataFolder:)
              keyEquivalent:@""] setTarget:self];
    [menu addItem:[NSMenuItem separatorItem]];
    [menu addItemWithTitle:@"Quit" action:@selector(terminate:) keyEquivalent:@"q"];
    [self.statusItem setMenu:menu];

    if (self.openOnStart)
        [self openPanel:nil];
}

- (void)applicationWillTerminate:(NSNotification*)notification {
    if (self.statusItem != nil)
        [[NSStatusBar systemStatusBar] removeStatusItem:self.statusItem];
    if (!self.quitCalled && self.onQuit != nullptr) {
        self.quitCalled = YES;
        self.onQuit(self.ctx);
    }
}

@end

int velta_macos_tray_run(const char* panel_url, const char* share_url, const char* data_dir,
                         bool open_on_start, bool autostart, VeltaToggleAutostart on_toggle,
                         VeltaQuit on_quit, void* ctx) {
    @autoreleasepool {
        NSApplication* app = [NSApplication sharedApplication];
        [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
        VeltaTrayDelegate* delegate = [[VeltaTrayDelegate alloc] init];
        delegate.panelUrl = [NSString stringWithUTF8String:panel_url];
        delegate.shareUrl = [NSString stringWithUTF8String:share_url];
        delegate.dataDir = [NSString stringWithUTF8String:data_dir];
        delegate.openOnStart = open_on_start;
        delegate.autostartChecked = autostart;
        delegate.onToggleAutostart = on_toggle;
        delegate.onQuit = on_quit;
        delegate.ctx = ctx;
        [app setDelegate:delegate];
        [app run];
    }
    return 0;
}

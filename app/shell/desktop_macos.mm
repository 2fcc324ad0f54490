// The macOS side: notices through the user-notification framework, progress as the Dock tile's
// badge. Built with ARC.
#import <AppKit/AppKit.h>
#import <UserNotifications/UserNotifications.h>

#include "desktop.hpp"

// Brings the window forward when the user clicks one of our notices.
@interface KadrNoticeDelegate : NSObject <UNUserNotificationCenterDelegate>
@property(nonatomic, copy) void (^onClick)(void);
@end

@implementation KadrNoticeDelegate
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
    didReceiveNotificationResponse:(UNNotificationResponse*)response
             withCompletionHandler:(void (^)(void))completionHandler {
  (void)center;
  void (^bring)(void) = self.onClick;
  if (bring != nil &&
      [response.actionIdentifier isEqualToString:UNNotificationDefaultActionIdentifier]) {
    // The framework may call on any queue; the window lives on the main one.
    dispatch_async(dispatch_get_main_queue(), bring);
  }
  completionHandler();
}

// Notices are only sent while the window is in the background, but the application itself may
// still be the frontmost one: show them then too.
- (void)userNotificationCenter:(UNUserNotificationCenter*)center
       willPresentNotification:(UNNotification*)notification
         withCompletionHandler:(void (^)(UNNotificationPresentationOptions))completionHandler {
  (void)center;
  (void)notification;
  completionHandler(UNNotificationPresentationOptionBanner | UNNotificationPresentationOptionList);
}
@end

namespace kadr::shell {
namespace {

class MacDesktop final : public DesktopPlatform {
 public:
  explicit MacDesktop(std::function<void()> bring_forward) {
    // The framework needs a bundle (Кадрон.app); a bare executable, as in development, gets none.
    if ([[NSBundle mainBundle] bundleIdentifier] == nil) return;
    delegate_ = [[KadrNoticeDelegate alloc] init];
    delegate_.onClick = ^{
      [NSApp activateIgnoringOtherApps:YES];
      bring_forward();
    };
    [UNUserNotificationCenter currentNotificationCenter].delegate = delegate_;
  }

  ~MacDesktop() override {
    if (delegate_ == nil) return;
    delegate_.onClick = nil;
    [UNUserNotificationCenter currentNotificationCenter].delegate = nil;
  }

  void show_notice(const QString& summary, const QString& body) override {
    if (delegate_ == nil) return;
    NSString* title = summary.toNSString();
    NSString* text = body.toNSString();
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    // Asked at the first notice, not at start-up; the system asks the user only once.
    [center requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                          completionHandler:^(BOOL granted, NSError* _Nullable error) {
                            (void)error;
                            if (!granted) return;
                            UNMutableNotificationContent* content =
                                [[UNMutableNotificationContent alloc] init];
                            content.title = title;
                            content.body = text;
                            content.sound = [UNNotificationSound defaultSound];
                            UNNotificationRequest* request = [UNNotificationRequest
                                requestWithIdentifier:[[NSUUID UUID] UUIDString]
                                              content:content
                                              trigger:nil];
                            [center addNotificationRequest:request withCompletionHandler:nil];
                          }];
  }

  void show_progress(std::optional<int> percent) override {
    NSDockTile* tile = [NSApp dockTile];
    tile.badgeLabel = percent ? [NSString stringWithFormat:@"%d%%", *percent] : nil;
  }

 private:
  KadrNoticeDelegate* delegate_ = nil;
};

}  // namespace

std::unique_ptr<DesktopPlatform> DesktopPlatform::create(std::function<void()> bring_forward) {
  return std::make_unique<MacDesktop>(std::move(bring_forward));
}

}  // namespace kadr::shell

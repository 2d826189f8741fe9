// The native tier on macOS: the LocalAuthentication right store holds the
// secret behind the current biometric set, Security checks the helper's
// parent by code signature, AppKit lets a command-line helper own the prompt.
// Built with ARC; every framework completion is waited for on the caller's
// thread, and nothing is thrown across the C boundary.
#ifdef __APPLE__

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#import <LocalAuthentication/LocalAuthentication.h>
#import <Security/Security.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "touchid/native.h"

namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kNotStored = 1;
constexpr int32_t kCancelled = 2;
constexpr int32_t kAuthenticationFailed = 3;
constexpr int32_t kFailure = 4;
constexpr int32_t kUnsupportedBuild = 5;

constexpr NSInteger kMissingEntitlement = -34018;  // errSecMissingEntitlement
constexpr SecCSFlags kStrictValidate = 16;          // kSecCSStrictValidate

void setErrorText(char** slot, NSString* text) {
  if (!slot || !text) return;
  const char* utf8 = text.UTF8String;
  if (utf8) *slot = strdup(utf8);
}

void describe(NSError* error, char** slot) {
  if (!error) return;
  setErrorText(slot, [NSString stringWithFormat:@"%@ (%@ %ld)", error.localizedDescription,
                                                error.domain, static_cast<long>(error.code)]);
}

int32_t statusOf(NSError* error) {
  if (!error) return kFailure;
  if ([error.domain isEqualToString:NSOSStatusErrorDomain] && error.code == kMissingEntitlement) {
    return kUnsupportedBuild;
  }
  if (![error.domain isEqualToString:LAErrorDomain]) return kFailure;
  switch (error.code) {
    case -1:   // authentication failed
    case -6:   // biometry not available
    case -7:   // biometry not enrolled
    case -8:   // biometry locked out
    case -12:  // biometry not paired
    case -13:  // biometry disconnected
      return kAuthenticationFailed;
    case -2:  // user cancel
    case -4:  // system cancel
    case -9:  // app cancel
      return kCancelled;
    default:
      return kFailure;
  }
}

// Describes the error into the slot and gives its status.
int32_t fail(NSError* error, char** slot) {
  describe(error, slot);
  return statusOf(error);
}

int32_t failWithOSStatus(OSStatus code, char** slot) {
  return fail([NSError errorWithDomain:NSOSStatusErrorDomain code:code userInfo:nil], slot);
}

int32_t failWithText(NSString* text, char** slot) {
  setErrorText(slot, text);
  return kFailure;
}

int32_t tooOld(char** slot) {
  return failWithText(@"Touch ID protection requires macOS 13 or later", slot);
}

NSString* textFrom(const char* utf8) {
  return utf8 ? [NSString stringWithUTF8String:utf8] : nil;
}

// Owns one Core Foundation reference.
template <typename T>
class CFOwned {
 public:
  CFOwned() = default;
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
  ~CFOwned() {
    if (ref_) CFRelease(ref_);
  }
  T get() const { return ref_; }
  T* out() { return &ref_; }

 private:
  T ref_ = nullptr;
};

}  // namespace

// A completion arriving on any thread hands its results over under the lock.
@interface CofrixCompletion : NSObject
- (void)finishWith:(void (^)(void))store;
- (void)wait;
// Keeps the calling thread's run loop turning, for a prompt that needs it.
- (void)waitRunningLoop;
@end

@implementation CofrixCompletion {
  NSCondition* condition_;
  BOOL done_;
}

- (instancetype)init {
  if ((self = [super init])) condition_ = [[NSCondition alloc] init];
  return self;
}

- (void)finishWith:(void (^)(void))store {
  [condition_ lock];
  if (store) store();
  done_ = YES;
  [condition_ signal];
  [condition_ unlock];
}

- (void)wait {
  [condition_ lock];
  while (!done_) [condition_ wait];
  [condition_ unlock];
}

- (void)waitRunningLoop {
  [condition_ lock];
  while (!done_) {
    if ([condition_ waitUntilDate:[NSDate dateWithTimeIntervalSinceNow:0.05]] || done_) continue;
    [condition_ unlock];
    [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                             beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
    [condition_ lock];
  }
  [condition_ unlock];
}
@end

namespace {

API_AVAILABLE(macos(13.0))
NSError* removeRight(NSString* identifier) {
  CofrixCompletion* completion = [[CofrixCompletion alloc] init];
  __block NSError* failure = nil;
  [[LARightStore sharedStore] removeRightForIdentifier:identifier
                                            completion:^(NSError* error) {
                                              [completion finishWith:^{
                                                failure = error;
                                              }];
                                            }];
  [completion wait];
  return failure;
}

// The persisted right under the identifier, without authenticating.
API_AVAILABLE(macos(13.0))
int32_t lookUpRight(NSString* identifier, LAPersistedRight* __strong* found, char** error) {
  CofrixCompletion* completion = [[CofrixCompletion alloc] init];
  __block LAPersistedRight* right = nil;
  __block NSError* failure = nil;
  [[LARightStore sharedStore] rightForIdentifier:identifier
                                      completion:^(LAPersistedRight* r, NSError* e) {
                                        [completion finishWith:^{
                                          right = r;
                                          failure = e;
                                        }];
                                      }];
  [completion wait];
  if (failure) return fail(failure, error);
  if (!right) return kNotStored;
  *found = right;
  return kSuccess;
}

API_AVAILABLE(macos(13.0))
int32_t storeRight(NSString* identifier, NSData* secret, char** error) {
  (void)removeRight(identifier);  // a missing right is no error
  LARight* right =
      [[LARight alloc] initWithRequirement:[LAAuthenticationRequirement biometryCurrentSetRequirement]];
  CofrixCompletion* completion = [[CofrixCompletion alloc] init];
  __block LAPersistedRight* saved = nil;
  __block NSError* failure = nil;
  [[LARightStore sharedStore] saveRight:right
                             identifier:identifier
                                 secret:secret
                             completion:^(LAPersistedRight* r, NSError* e) {
                               [completion finishWith:^{
                                 saved = r;
                                 failure = e;
                               }];
                             }];
  [completion wait];
  if (failure || !saved) return fail(failure, error);
  return kSuccess;
}

API_AVAILABLE(macos(13.0))
NSError* authorize(LAPersistedRight* right, NSString* reason) {
  CofrixCompletion* completion = [[CofrixCompletion alloc] init];
  __block NSError* failure = nil;
  [right authorizeWithLocalizedReason:reason
                           completion:^(NSError* e) {
                             [completion finishWith:^{
                               failure = e;
                             }];
                           }];
  [completion waitRunningLoop];
  return failure;
}

API_AVAILABLE(macos(13.0))
void deauthorize(LAPersistedRight* right) {
  CofrixCompletion* completion = [[CofrixCompletion alloc] init];
  [right deauthorizeWithCompletion:^{
    [completion finishWith:nil];
  }];
  [completion wait];
}

// Loads an authorized right's secret into a malloc'ed buffer.
API_AVAILABLE(macos(13.0))
int32_t loadSecret(LAPersistedRight* right, uint8_t** secret, int64_t* length, char** error) {
  CofrixCompletion* completion = [[CofrixCompletion alloc] init];
  __block NSData* data = nil;
  __block NSError* failure = nil;
  [right.secret loadDataWithCompletion:^(NSData* d, NSError* e) {
    [completion finishWith:^{
      data = d;
      failure = e;
    }];
  }];
  [completion wait];
  if (failure || !data) return fail(failure, error);
  const NSUInteger size = data.length;
  auto* buffer = static_cast<uint8_t*>(std::malloc(size));
  if (!buffer && size != 0) return kFailure;
  if (size != 0) [data getBytes:buffer length:size];
  *secret = buffer;
  *length = static_cast<int64_t>(size);
  return kSuccess;
}

API_AVAILABLE(macos(13.0))
int32_t copySecret(NSString* identifier, NSString* reason, uint8_t** secret, int64_t* length,
                   char** error) {
  LAPersistedRight* right = nil;
  if (int32_t status = lookUpRight(identifier, &right, error); status != kSuccess) return status;
  if (NSError* failure = authorize(right, reason)) return fail(failure, error);
  const int32_t status = loadSecret(right, secret, length, error);
  deauthorize(right);
  return status;
}

}  // namespace

extern "C" {

int32_t cofrix_touchid_available(char** error) {
  @autoreleasepool {
    LAContext* context = [[LAContext alloc] init];
    NSError* reason = nil;
    if ([context canEvaluatePolicy:LAPolicyDeviceOwnerAuthenticationWithBiometrics error:&reason]) {
      return 1;
    }
    describe(reason, error);
    return 0;
  }
}

int32_t cofrix_touchid_store(const char* identifier, const uint8_t* secret, int64_t length,
                             char** error) {
  @autoreleasepool {
    if (@available(macOS 13.0, *)) {
      NSString* name = textFrom(identifier);
      if (!name || length < 0 || (!secret && length != 0)) return kFailure;
      // Our own copy of the secret, wiped once the store has taken it.
      NSMutableData* data = [NSMutableData dataWithBytes:secret length:static_cast<NSUInteger>(length)];
      if (!data) return kFailure;
      const int32_t status = storeRight(name, data, error);
      [data resetBytesInRange:NSMakeRange(0, data.length)];
      return status;
    }
    return tooOld(error);
  }
}

int32_t cofrix_touchid_copy(const char* identifier, const char* reason, uint8_t** secret,
                            int64_t* length, char** error) {
  @autoreleasepool {
    if (@available(macOS 13.0, *)) {
      NSString* name = textFrom(identifier);
      NSString* why = textFrom(reason);
      if (!name || !why || !secret || !length) return kFailure;
      return copySecret(name, why, secret, length, error);
    }
    return tooOld(error);
  }
}

int32_t cofrix_touchid_delete(const char* identifier, char** error) {
  @autoreleasepool {
    if (@available(macOS 13.0, *)) {
      NSString* name = textFrom(identifier);
      if (!name) return kFailure;
      if (NSError* failure = removeRight(name)) return fail(failure, error);
      return kSuccess;
    }
    return tooOld(error);
  }
}

int32_t cofrix_touchid_exists(const char* identifier, char** error) {
  @autoreleasepool {
    if (@available(macOS 13.0, *)) {
      NSString* name = textFrom(identifier);
      if (!name) return kFailure;
      LAPersistedRight* right = nil;
      return lookUpRight(name, &right, error);
    }
    return tooOld(error);
  }
}

int32_t cofrix_touchid_parent_is_trusted(int32_t pid, char** error) {
  @autoreleasepool {
    NSNumber* number = [NSNumber numberWithInt:pid];
    if (!number) return kFailure;
    NSDictionary* attributes = @{(__bridge NSString*)kSecGuestAttributePid : number};
    if (!attributes) return kFailure;
    CFOwned<SecCodeRef> parent;
    OSStatus code = SecCodeCopyGuestWithAttributes(nullptr, (__bridge CFDictionaryRef)attributes,
                                                   kSecCSDefaultFlags, parent.out());
    if (code != errSecSuccess) return failWithOSStatus(code, error);
    CFOwned<SecCodeRef> own;
    CFOwned<SecRequirementRef> requirement;
    code = SecCodeCopySelf(kSecCSDefaultFlags, own.out());
    if (code == errSecSuccess) {
      code = SecCodeCopyDesignatedRequirement(own.get(), kSecCSDefaultFlags, requirement.out());
    }
    if (code == errSecSuccess) {
      code = SecCodeCheckValidity(parent.get(), kStrictValidate, requirement.get());
    }
    if (code != errSecSuccess) return failWithOSStatus(code, error);
    return kSuccess;
  }
}

int32_t cofrix_touchid_prepare_ui(char** error) {
  @autoreleasepool {
    if (![NSThread isMainThread]) {
      return failWithText(@"Touch ID helper is not running on the main thread", error);
    }
    NSApplication* application = [NSApplication sharedApplication];
    if (!application) return failWithText(@"Could not initialize the cofrix Touch ID helper", error);
    [application setActivationPolicy:NSApplicationActivationPolicyAccessory];
    [application finishLaunching];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    // Still the way for an accessory process to take the front.
    [application activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
    return kSuccess;
  }
}

void cofrix_free_secret(uint8_t* secret, int64_t length) {
  if (secret && length > 0) OPENSSL_cleanse(secret, static_cast<size_t>(length));
  std::free(secret);
}

}

#endif

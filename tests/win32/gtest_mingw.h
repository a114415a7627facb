// Included ahead of every GoogleTest source of the Windows build. The
// cross compiler's win32 thread model has no std::mutex, which GoogleTest's
// Notification (used by its own thread helpers only) is built on; this one
// waits on a Windows event instead.
#ifndef RAS_GTEST_MINGW_H
#define RAS_GTEST_MINGW_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() { CloseHandle(event_); }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace internal
}  // namespace testing

#define GTEST_HAS_NOTIFICATION_ 1

#endif  // RAS_GTEST_MINGW_H

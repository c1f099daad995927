// A desktop that exists only in memory: windows the test opens, keys that
// reach whichever window is in front, each stamped with the clock's time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "platform/desktop.h"

namespace tarvo::platform {

class RecordingDesktop final : public Desktop {
 public:
  // What happened, in order. at is the clock's steady time since the
  // desktop was made; window is the target (for keys: the foreground window,
  // 0 when there is none).
  struct Event {
    int64_t atMs = 0;
    WindowHandle window = 0;
    std::string what;  // "show 9", "front", "key 0D", "key 0D up", "char 1", "char 1 up", "send 2"
  };

  // Keeps the newest kMaxEvents events.
  static constexpr size_t kMaxEvents = 100000;

  explicit RecordingDesktop(Clock* clock = &Clock::Real());

  // Opens a top-level window (last in the enumeration order).
  WindowHandle AddWindow(const std::string& title, bool visible = true, bool minimized = false);
  void SetKeyHeld(int vk, bool held);
  // The program behind window w: it is handed every input record sent while
  // w is in front, in order, on the sending thread and after the desktop's
  // lock is released. One per window; a later call replaces it.
  void SetReceiver(WindowHandle w, std::function<void(const KeyboardInput&)> receiver);
  bool Minimized(WindowHandle w);
  WindowHandle Foreground();
  std::vector<Event> Events();

  void Windows(const std::function<bool(WindowHandle)>& visit) override;
  bool Visible(WindowHandle w) override;
  std::string Title(WindowHandle w) override;
  void Show(WindowHandle w, int command) override;
  void BringToFront(WindowHandle w) override;
  unsigned Send(const std::vector<KeyboardInput>& records) override;
  int16_t KeyState(int vk) override;

 private:
  struct Window {
    WindowHandle handle;
    std::string title;
    bool visible;
    bool minimized;
    std::function<void(const KeyboardInput&)> receiver;
  };
  Window* findLocked(WindowHandle w) REQUIRES(mu_);
  void recordLocked(WindowHandle w, std::string what) REQUIRES(mu_);

  Clock* const clock_;
  const std::chrono::steady_clock::time_point start_;
  Mutex mu_;
  std::vector<Window> windows_ GUARDED_BY(mu_);
  WindowHandle foreground_ GUARDED_BY(mu_) = 0;
  std::vector<int> held_ GUARDED_BY(mu_);
  std::deque<Event> events_ GUARDED_BY(mu_);
};

}  // namespace tarvo::platform

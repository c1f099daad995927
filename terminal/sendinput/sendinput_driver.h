// SendInputDriver: blind keystrokes into the PCOMM session window, the last
// resort when the session cannot be read.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "platform/desktop.h"
#include "terminal/driver.h"

namespace tarvo {

struct SendInputOptions {
  platform::Desktop* desktop = &platform::SystemDesktop();
  // Every pause goes through this clock.
  Clock* clock = &Clock::Real();
};

// The first visible top-level window whose lower-cased title starts with
// "session <letter>", or contains it together with "24 x 80": its handle and
// its title as read. Handle 0 when there is none.
std::pair<platform::WindowHandle, std::string> findSessionWindow(platform::Desktop& desktop,
                                                                 const std::string& letter);

// Thread-safe: SendKeys holds mu while it types, so two key strings never
// interleave. Lock order: the application state's mutex before mu.
class SendInputDriver final : public TerminalDriver {
 public:
  explicit SendInputDriver(SendInputOptions options = {});

  bool CanReadScreen() override { return false; }
  Status Close() override { return Status::OK(); }
  // Fails with "no visible window matching 'Session %s' found".
  Status Connect(const std::string& session) override;
  std::string Name() override;
  // Never fails; the snapshot explains that the screen cannot be read.
  Status ReadScreen(ScreenSnapshot* out) override;
  // Fails only with "aborted by ESC key" (checked before every key).
  Status SendKeys(const std::string& keys) override;
  // Ignores the position: restores the window and brings it to the front.
  Status SetCursor(int row, int col) override;
  // Pauses 350 ms; never fails.
  Status WaitReady(int timeoutMs) override;

 private:
  void sendVK(uint16_t vk);
  void sendUnicodeChar(uint16_t code);
  void focus(platform::WindowHandle w, int pauseMs);

  const SendInputOptions options_;

  Mutex mu;
  platform::WindowHandle hwnd GUARDED_BY(mu) = 0;
  std::string title GUARDED_BY(mu);
  std::string session GUARDED_BY(mu);
};

}  // namespace tarvo

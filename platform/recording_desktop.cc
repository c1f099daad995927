// The in-memory desktop, and the process desktop on systems without user32.
#include "platform/recording_desktop.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"

namespace tarvo::platform {
namespace {

std::string inputText(const KeyboardInput& r) {
  char buf[32];
  if (r.flags & kKeyUnicode) {
    if (r.scan >= 32 && r.scan < 127) {
      std::snprintf(buf, sizeof buf, "char %c", static_cast<char>(r.scan));
    } else {
      std::snprintf(buf, sizeof buf, "char U+%04X", static_cast<unsigned>(r.scan));
    }
  } else {
    std::snprintf(buf, sizeof buf, "key %02X", static_cast<unsigned>(r.vk));
  }
  std::string what = buf;
  if (r.flags & kKeyUp) what += " up";
  return what;
}

}  // namespace

// Simulates a desktop in memory: calls change a list of windows, a foreground handle and a set of
// held keys, and Show, BringToFront and Send also append to an event log that Events copies out.
// One mutex guards all of it; the helpers ending in Locked expect it to be held already. Key
// events go to whichever window BringToFront last chose, so that call has to come before Send for
// them to carry a window.
RecordingDesktop::RecordingDesktop(Clock* clock) : clock_(clock), start_(clock->Steady()) {}

WindowHandle RecordingDesktop::AddWindow(const std::string& title, bool visible, bool minimized) {
  MutexLock lock(mu_);
  WindowHandle h = 0x100 + windows_.size() * 0x10;
  windows_.push_back(Window{h, title, visible, minimized, nullptr});
  return h;
}

void RecordingDesktop::SetKeyHeld(int vk, bool held) {
  MutexLock lock(mu_);
  auto it = std::find(held_.begin(), held_.end(), vk);
  // A key is stored at most once, so a single release clears it however often it was pressed.
  if (held && it == held_.end()) held_.push_back(vk);
  if (!held && it != held_.end()) held_.erase(it);
}

void RecordingDesktop::SetReceiver(WindowHandle w,
                                   std::function<void(const KeyboardInput&)> receiver) {
  MutexLock lock(mu_);
  if (Window* win = findLocked(w)) win->receiver = std::move(receiver);
}

bool RecordingDesktop::Minimized(WindowHandle w) {
  MutexLock lock(mu_);
  Window* win = findLocked(w);
  return win && win->minimized;
}

WindowHandle RecordingDesktop::Foreground() {
  MutexLock lock(mu_);
  return foreground_;
}

std::vector<RecordingDesktop::Event> RecordingDesktop::Events() {
  MutexLock lock(mu_);
  return std::vector<Event>(events_.begin(), events_.end());
}

void RecordingDesktop::Windows(const std::function<bool(WindowHandle)>& visit) {
  // Visits a snapshot without the lock, so visit may call Title or Show without deadlocking.
  std::vector<WindowHandle> handles;
  {
    MutexLock lock(mu_);
    for (const auto& w : windows_) handles.push_back(w.handle);
  }
  for (WindowHandle h : handles) {
    if (!visit(h)) return;
  }
}

bool RecordingDesktop::Visible(WindowHandle w) {
  MutexLock lock(mu_);
  Window* win = findLocked(w);
  return win && win->visible;
}

std::string RecordingDesktop::Title(WindowHandle w) {
  MutexLock lock(mu_);
  Window* win = findLocked(w);
  if (!win) return std::string();
  return win->title.substr(0, 255);
}

void RecordingDesktop::Show(WindowHandle w, int command) {
  MutexLock lock(mu_);
  Window* win = findLocked(w);
  if (!win) return;
  // Other commands are logged but change no state.
  if (command == kShowRestore) win->minimized = false;
  recordLocked(w, Format("show %d", command));
}

void RecordingDesktop::BringToFront(WindowHandle w) {
  MutexLock lock(mu_);
  if (!findLocked(w)) return;
  foreground_ = w;
  recordLocked(w, "front");
}

unsigned RecordingDesktop::Send(const std::vector<KeyboardInput>& records) {
  std::function<void(const KeyboardInput&)> receiver;
  {
    MutexLock lock(mu_);
    recordLocked(foreground_, Format("send %d", records.size()));
    for (const auto& r : records) recordLocked(foreground_, inputText(r));
    if (Window* win = findLocked(foreground_)) receiver = win->receiver;
  }
  if (receiver) {
    for (const auto& r : records) receiver(r);
  }
  return static_cast<unsigned>(records.size());
}

int16_t RecordingDesktop::KeyState(int vk) {
  MutexLock lock(mu_);
  return std::find(held_.begin(), held_.end(), vk) != held_.end() ? kKeyHeldBit : int16_t{0};
}

// The pointer is good only while mu_ is held, since AddWindow can move the elements.
RecordingDesktop::Window* RecordingDesktop::findLocked(WindowHandle w) {
  for (auto& win : windows_) {
    if (win.handle == w) return &win;
  }
  return nullptr;
}

void RecordingDesktop::recordLocked(WindowHandle w, std::string what) {
  auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Steady() - start_);
  events_.push_back(Event{at.count(), w, std::move(what)});
  if (events_.size() > kMaxEvents) events_.pop_front();
}

#ifndef _WIN32
Desktop& SystemDesktop() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static RecordingDesktop* desktop = new RecordingDesktop();
  return *desktop;
}
#endif

}  // namespace tarvo::platform

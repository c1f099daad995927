// SendInputDriver: finding the session window and typing into it.
#include "terminal/sendinput/sendinput_driver.h"

#include "base/format.h"
#include "base/text.h"
#include "records/key_tags.h"

namespace tarvo {
namespace {

// All in milliseconds. The key and character pauses follow every stroke, so 100 characters take at
// least 100 * 18 = 1800 ms, spent with mu held.
constexpr int kFocusPauseMs = 40;
constexpr int kCursorPauseMs = 60;
constexpr int kKeyPauseMs = 25;
constexpr int kCharPauseMs = 18;
constexpr int kWaitPauseMs = 350;

// The tags this driver can type, as virtual keys; 0 for every other tag.
uint16_t virtualKeyFor(std::string_view tag) {
  // Tags are compared exactly, with brackets and in lower case. [fldext] and [field+] share one
  // key.
  if (tag == "[enter]") return 0x0D;
  if (tag == "[tab]") return 0x09;
  if (tag == "[pf3]") return 0x72;
  if (tag == "[pf12]") return 0x7B;
  if (tag == "[reset]") return 0x11;
  if (tag == "[fldext]" || tag == "[field+]") return 0x6B;
  if (tag == "[eraseeof]") return 0x23;
  return 0;
}

}  // namespace

// Returns the first match in the desktop's own order, or {0, ""} when there is none. Invisible and
// untitled windows are passed over.
std::pair<platform::WindowHandle, std::string> findSessionWindow(platform::Desktop& desktop,
                                                                 const std::string& letter) {
  const std::string target = AsciiLower("session " + letter);
  std::pair<platform::WindowHandle, std::string> found{0, ""};
  desktop.Windows([&](platform::WindowHandle w) {
    if (!desktop.Visible(w)) return true;
    std::string t = desktop.Title(w);
    if (t.empty()) return true;
    std::string lower = AsciiLower(t);
    // A title that starts with "session a" matches at once. Further inside the title it counts
    // only together with the screen size, as in "Prod - Session A - [24 x 80]".
    bool match = lower.rfind(target, 0) == 0 || (lower.find(target) != std::string::npos &&
                                                 lower.find("24 x 80") != std::string::npos);
    if (!match) return true;
    found = {w, t};
    return false;
  });
  return found;
}

SendInputDriver::SendInputDriver(SendInputOptions options) : options_(options) {}

Status SendInputDriver::Connect(const std::string& letter) {
  MutexLock lock(mu);
  auto [w, t] = findSessionWindow(*options_.desktop, letter);
  // Returns before the members are set, so a failed call keeps the window of an earlier one.
  if (w == 0) return Errorf("no visible window matching 'Session %s' found", letter);
  hwnd = w;
  title = t;
  session = letter;
  return Status::OK();
}

std::string SendInputDriver::Name() {
  MutexLock lock(mu);
  return Format("Win32 SendInput (%s)", title);
}

// Returns OK although no text is read, so a caller has to look at Error; Lines stays empty.
Status SendInputDriver::ReadScreen(ScreenSnapshot* out) {
  *out = ScreenSnapshot{};
  MutexLock lock(mu);
  out->Connected = hwnd != 0;
  out->DriverName = Format("Win32 SendInput (%s)", title);
  out->Session = session;
  out->Timestamp = LocalClockTime(options_.clock->Now());
  out->Error =
      "Win32 SendInput fallback cannot read 24x80 terminal text; switch to Auto/EHLLAPI/COM for "
      "verified screen reads.";
  return Status::OK();
}

// Takes no lock, so SendKeys can call it while holding mu. The pause comes last, to let the window
// reach the front before any typing.
void SendInputDriver::focus(platform::WindowHandle w, int pauseMs) {
  options_.desktop->Show(w, platform::kShowRestore);
  options_.desktop->BringToFront(w);
  options_.clock->SleepFor(std::chrono::milliseconds(pauseMs));
}

// The position is ignored: the window is only brought to the front.
Status SendInputDriver::SetCursor(int, int) {
  platform::WindowHandle w;
  {
    MutexLock lock(mu);  // only to read the handle
    w = hwnd;
  }
  focus(w, kCursorPauseMs);
  return Status::OK();
}

void SendInputDriver::sendVK(uint16_t vk) {
  options_.desktop->Send({{vk, 0, 0}, {vk, 0, platform::kKeyUp}});
  options_.clock->SleepFor(std::chrono::milliseconds(kKeyPauseMs));
}

// The character travels in the second member with virtual key 0, as Win32 expects for Unicode
// input.
void SendInputDriver::sendUnicodeChar(uint16_t code) {
  options_.desktop->Send(
      {{0, code, platform::kKeyUnicode}, {0, code, platform::kKeyUnicode | platform::kKeyUp}});
  options_.clock->SleepFor(std::chrono::milliseconds(kCharPauseMs));
}

// Holds mu to the end, so two callers cannot mix their keystrokes.
Status SendInputDriver::SendKeys(const std::string& keys) {
  MutexLock lock(mu);
  focus(hwnd, kFocusPauseMs);
  for (const KeyToken& t : TokenizeKeys(keys)) {
    // Checked before each token; what was typed before Escape stays typed.
    if (options_.desktop->KeyState(platform::kVkEscape) & platform::kKeyHeldBit) {
      return Error("aborted by ESC key");
    }
    if (t.IsTag) {
      // A tag without a key is skipped without an error.
      if (uint16_t vk = virtualKeyFor(t.Tag)) sendVK(vk);
      continue;
    }
    // The cast keeps byte 0xE9 as 0x00E9; a signed char would widen to 0xFFE9.
    sendUnicodeChar(static_cast<unsigned char>(t.Ch));
  }
  return Status::OK();
}

// Ignores the timeout and sleeps a fixed time, so OK does not mean the host has answered.
Status SendInputDriver::WaitReady(int) {
  options_.clock->SleepFor(std::chrono::milliseconds(kWaitPauseMs));
  return Status::OK();
}

}  // namespace tarvo

// The desktop's windows and keyboard as the blind-entry driver sees them:
// top-level windows with titles, the foreground, synthetic keystrokes and the
// state of a key. user32 on Windows; elsewhere a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::platform {

// An opaque top-level window handle; 0 is none.
using WindowHandle = std::uintptr_t;

// ShowWindow command that restores a minimised or maximised window.
constexpr int kShowRestore = 9;
// KEYBDINPUT flags.
constexpr uint32_t kKeyUp = 0x0002;
constexpr uint32_t kKeyUnicode = 0x0004;
// Virtual key of Escape; bit 0x8000 of a key state means "held down now".
constexpr int kVkEscape = 0x1B;
constexpr int16_t kKeyHeldBit = static_cast<int16_t>(0x8000);

// One keyboard record of a SendInput call: a virtual key, or with
// kKeyUnicode a UTF-16 unit in scan.
struct KeyboardInput {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
};

// Thread-safe. Every operation ignores the system's failures, as user32 does.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Visits the top-level windows in the system's order until visit is false.
  virtual void Windows(const std::function<bool(WindowHandle)>& visit) = 0;
  virtual bool Visible(WindowHandle w) = 0;
  // The title as UTF-8, read into a 256-unit buffer (so at most 255 units).
  virtual std::string Title(WindowHandle w) = 0;
  // ShowWindow with the given command.
  virtual void Show(WindowHandle w, int command) = 0;
  // SetForegroundWindow.
  virtual void BringToFront(WindowHandle w) = 0;
  // One SendInput call with these records; returns how many were inserted.
  virtual unsigned Send(const std::vector<KeyboardInput>& records) = 0;
  // GetAsyncKeyState.
  virtual int16_t KeyState(int vk) = 0;
};

// The process's desktop: user32, bound by name on first use, on Windows; a
// recording desktop with no windows elsewhere.
Desktop& SystemDesktop();

}  // namespace tarvo::platform

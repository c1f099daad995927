// The recognised state of the billing session's screen, and its text form.
// Only the JSON writers and the log lines turn a state into text.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvo {

enum class ScreenState : uint8_t {
  kNone,  // no screen read yet
  kDisconnected,
  kWaitingForHost,  // connected, and the host has sent no screen yet
  kSignOn,
  kProgramMessages,
  kMainMenu,
  kLookupReady,  // the readings screen at its lookup prompt
  kEditMode,     // the readings screen with a meter's record open
  kDataUpdated,  // the readings screen after the host saved a record
  kUnknown,      // the readings screen in none of the above
};

// "DISCONNECTED", "WAITING_FOR_HOST", "SIGN_ON", "PROGRAM_MESSAGES",
// "MAIN_MENU", "LOOKUP_READY", "EDIT_MODE", "DATA_UPDATED", "UNKNOWN"; the
// empty text for kNone.
std::string_view ScreenStateText(ScreenState state);

}  // namespace tarvo

// Screen states and their texts.
#include "records/screen_state.h"

namespace tarvo {

// kNone gives the empty text and kUnknown gives "UNKNOWN", so output can tell a screen not yet
// read from one not recognised.
std::string_view ScreenStateText(ScreenState state) {
  switch (state) {
    case ScreenState::kNone:
      return "";
    case ScreenState::kDisconnected:
      return "DISCONNECTED";
    case ScreenState::kWaitingForHost:
      return "WAITING_FOR_HOST";
    case ScreenState::kSignOn:
      return "SIGN_ON";
    case ScreenState::kProgramMessages:
      return "PROGRAM_MESSAGES";
    case ScreenState::kMainMenu:
      return "MAIN_MENU";
    case ScreenState::kLookupReady:
      return "LOOKUP_READY";
    case ScreenState::kEditMode:
      return "EDIT_MODE";
    case ScreenState::kDataUpdated:
      return "DATA_UPDATED";
    case ScreenState::kUnknown:
      return "UNKNOWN";
  }
  // Reached only by a value outside the enumerators; without it the function would end with no
  // result.
  return "UNKNOWN";
}

}  // namespace tarvo

/*
 * Compares the text of each screen state with a table that repeats the spellings, so a changed
 * text fails here until the table is changed too.
 */
#include "records/screen_state.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// The texts are what the console and the logs show.
TEST(ScreenStateTest, Texts) {
  struct Case {
    ScreenState state;
    const char* text;
  } cases[] = {
      {ScreenState::kNone, ""},
      {ScreenState::kDisconnected, "DISCONNECTED"},
      {ScreenState::kWaitingForHost, "WAITING_FOR_HOST"},
      {ScreenState::kSignOn, "SIGN_ON"},
      {ScreenState::kProgramMessages, "PROGRAM_MESSAGES"},
      {ScreenState::kMainMenu, "MAIN_MENU"},
      {ScreenState::kLookupReady, "LOOKUP_READY"},
      {ScreenState::kEditMode, "EDIT_MODE"},
      {ScreenState::kDataUpdated, "DATA_UPDATED"},
      {ScreenState::kUnknown, "UNKNOWN"},
  };
  // string_view compares characters, not pointers, so equal texts match wherever they are stored.
  for (const auto& c : cases) EXPECT_EQ(ScreenStateText(c.state), c.text);
}

}  // namespace
}  // namespace tarvo

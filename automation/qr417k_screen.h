// The recognised state of one screen image of the billing session.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "records/screen_state.h"
#include "terminal/screen.h"

namespace tarvo {

// Input positions (1-based); each default holds until the screen shows better.
struct QR417KCoords {
  int LookupSvcRow = 22;
  int LookupSvcCol = 17;
  int LookupMeterRow = 22;
  int LookupMeterCol = 37;
  int LookupMonthRow = 22;
  int LookupMonthCol = 71;
  int EditNRRow = 17;
  int EditNRCol = 20;
  int EditReasonRow = 17;
  int EditReasonCol = 54;
  int EditReasonLen = 2;
  int EditMTypeRow = 18;
  int EditMTypeCol = 20;
  int SignOnUserRow = 0;
  int SignOnUserCol = 0;
  int SignOnPassRow = 0;
  int SignOnPassCol = 0;
};

struct QR417KScreen {
  ScreenState State = ScreenState::kNone;
  std::string ScreenTitle;
  bool IsQR417K = false;
  bool IsSignOn = false;
  bool IsProgramMessages = false;
  bool IsLookupReady = false;
  bool IsEditMode = false;
  bool HasDataUpdated = false;
  std::string DisplayedService;
  std::string DisplayedMeter;
  std::string DisplayedMonth;
  std::string DisplayedNewRead;
  std::string DisplayedReason;
  std::string DisplayedMeterType;
  std::string StatusMessage;
  QR417KCoords Coords;
};

// Classifies one screen image: its state, title, displayed values and input
// positions. Pure and free of shared state; callable from any thread.
QR417KScreen ParseQR417KScreen(const ScreenSnapshot& snap);

// The 1-based column where the input after label starts (the label found
// without regard to case, then a run of dots, then the attribute position);
// 0 when the label is not in the line.
int findInputStartAfterLabel(std::string_view line, std::string_view label);

// Corrects the input columns of a QR417K screen from the driver's field list;
// rows are never changed. lookupFound selects the lookup-prompt fields.
QR417KCoords refineCoordsFromFields(const QR417KCoords& coords,
                                    const std::vector<ScreenField>& fields,
                                    const std::array<std::string, kScreenRows>& lines,
                                    bool lookupFound);

// The four sign-on keys are left out when 0.
Json QR417KCoordsToJson(const QR417KCoords& c);
Json QR417KScreenToJson(const QR417KScreen& s);

}  // namespace tarvo

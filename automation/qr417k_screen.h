// The recognised state of one screen image of the billing session.
#pragma once

#include <string>

#include "base/json.h"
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
  std::string State;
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

// The four sign-on keys are left out when 0.
Json QR417KCoordsToJson(const QR417KCoords& c);
Json QR417KScreenToJson(const QR417KScreen& s);

}  // namespace tarvo

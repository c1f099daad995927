// JSON form of the recognised screen.
#include "automation/qr417k_screen.h"

namespace tarvo {

// Thirteen keys are written whatever their value. The four sign-on keys are tested one by one, so
// a row can appear without its column; positions count from 1, which leaves 0 free to mean not
// set. The parser sets them on sign-on screens alone.
Json QR417KCoordsToJson(const QR417KCoords& c) {
  Json j = Json::object();
  j["lookupSvcRow"] = c.LookupSvcRow;
  j["lookupSvcCol"] = c.LookupSvcCol;
  j["lookupMeterRow"] = c.LookupMeterRow;
  j["lookupMeterCol"] = c.LookupMeterCol;
  j["lookupMonthRow"] = c.LookupMonthRow;
  j["lookupMonthCol"] = c.LookupMonthCol;
  j["editNRRow"] = c.EditNRRow;
  j["editNRCol"] = c.EditNRCol;
  j["editReasonRow"] = c.EditReasonRow;
  j["editReasonCol"] = c.EditReasonCol;
  j["editReasonLen"] = c.EditReasonLen;
  j["editMTypeRow"] = c.EditMTypeRow;
  j["editMTypeCol"] = c.EditMTypeCol;
  if (c.SignOnUserRow != 0) j["signOnUserRow"] = c.SignOnUserRow;
  if (c.SignOnUserCol != 0) j["signOnUserCol"] = c.SignOnUserCol;
  if (c.SignOnPassRow != 0) j["signOnPassRow"] = c.SignOnPassRow;
  if (c.SignOnPassCol != 0) j["signOnPassCol"] = c.SignOnPassCol;
  return j;
}

Json QR417KScreenToJson(const QR417KScreen& s) {
  Json j = Json::object();
  j["state"] = std::string(ScreenStateText(s.State));
  j["screenTitle"] = s.ScreenTitle;
  j["isQR417K"] = s.IsQR417K;
  j["isSignOn"] = s.IsSignOn;
  j["isProgramMessages"] = s.IsProgramMessages;
  j["isLookupReady"] = s.IsLookupReady;
  j["isEditMode"] = s.IsEditMode;
  j["hasDataUpdated"] = s.HasDataUpdated;
  j["displayedService"] = s.DisplayedService;
  j["displayedMeter"] = s.DisplayedMeter;
  j["displayedMonth"] = s.DisplayedMonth;
  j["displayedNewRead"] = s.DisplayedNewRead;
  j["displayedReason"] = s.DisplayedReason;
  j["displayedMeterType"] = s.DisplayedMeterType;
  j["statusMessage"] = s.StatusMessage;
  j["coords"] = QR417KCoordsToJson(s.Coords);
  return j;
}

}  // namespace tarvo

// Row statuses and their texts.
#include "records/row_status.h"

#include <array>

namespace tarvo {
namespace {

struct StatusName {
  RowStatus status;
  std::string_view text;
};

// Both lookups search this one table, so a status and its text stay paired. kOther has no entry:
// it gives the empty text, and a text without a match parses to it.
constexpr std::array<StatusName, 7> kStatusNames = {{
    {RowStatus::kPending, "PENDING"},
    {RowStatus::kAlreadyDone, "ALREADY_DONE"},
    {RowStatus::kUpdated, "UPDATED"},
    {RowStatus::kVerified, "VERIFIED"},
    {RowStatus::kReadyConfirm, "READY_CONFIRM"},
    {RowStatus::kSkipped, "SKIPPED"},
    {RowStatus::kError, "ERROR"},
}};

}  // namespace

std::string_view RowStatusText(RowStatus status) {
  for (const StatusName& n : kStatusNames) {
    if (n.status == status) return n.text;
  }
  return {};
}

RowStatus ParseRowStatus(std::string_view text) {
  for (const StatusName& n : kStatusNames) {
    if (n.text == text) return n.status;
  }
  return RowStatus::kOther;
}

// Fills other_ only for kOther, so a known status read from text equals the same one built from
// its code.
RecordedStatus RecordedStatus::FromText(std::string_view text) {
  RecordedStatus s(ParseRowStatus(text));
  if (s.code_ == RowStatus::kOther) s.other_ = std::string(text);
  return s;
}

// For kOther the view points into this object and must not outlive it.
std::string_view RecordedStatus::Text() const {
  return code_ == RowStatus::kOther ? std::string_view(other_) : RowStatusText(code_);
}

}  // namespace tarvo

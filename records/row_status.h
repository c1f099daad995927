// The status of a work row and of its audit entries, and its text form.
// Only the JSON and CSV writers and readers turn a status into text or back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

enum class RowStatus : uint8_t {
  kPending,       // not yet tried
  kAlreadyDone,   // the audit trail has the meter as updated
  kUpdated,       // the host confirmed the new reading: the meter is done
  kVerified,      // a dry run found the row ready to key
  kReadyConfirm,  // filled and left for the operator's Enter
  kSkipped,
  kError,
  kOther,  // a text that is not one of ours, the empty text included
};

// "PENDING", "ALREADY_DONE", "UPDATED", "VERIFIED", "READY_CONFIRM",
// "SKIPPED", "ERROR"; the empty text for kOther.
std::string_view RowStatusText(RowStatus status);

// The status whose text is exactly text (case counts: "updated" is kOther).
RowStatus ParseRowStatus(std::string_view text);

// A status as a record holds it: one of ours, or any other text kept
// verbatim, so that a record read and written again keeps its exact text.
// The default value is the empty text.
class RecordedStatus {
 public:
  RecordedStatus() = default;
  RecordedStatus(RowStatus status)  // NOLINT(google-explicit-constructor)
      : code_(status) {}
  static RecordedStatus FromText(std::string_view text);

  RowStatus code() const { return code_; }
  // The text as it was read, or the text of our status.
  std::string_view Text() const;

  bool operator==(const RecordedStatus&) const = default;
  bool operator==(RowStatus status) const { return code_ == status; }

 private:
  RowStatus code_ = RowStatus::kOther;
  std::string other_;  // the text of a kOther status
};

}  // namespace tarvo

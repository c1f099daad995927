// The audit trail's load notice and its acknowledgement.
#include "app/trail_notice.h"

#include "base/format.h"
#include "base/text.h"

namespace tarvo {

// An OK load error is stored as an empty string, so ToJson reports "error" as "" when the files
// could be read.
TrailLoadNotice::TrailLoadNotice(std::vector<TrailFileDamage> damage, const Status& loadError)
    : damage_(std::move(damage)),
      loadError_(loadError.ok() ? std::string() : loadError.message()) {}

namespace {

// Damage in the runs file leaves every meter as it is.
bool touchesMeters(const TrailFileDamage& d) {
  // The path carries its folder, so only its ending is compared with the runs file's name.
  return d.damaged > 0 && !EndsWith(d.path, kRunsFileName);
}

}  // namespace

// Counts the runs file too, unlike Damaged. With 2 damaged and 1 kept in the audit log, plus 1
// damaged and none kept in the runs file, Skipped is 1 + 1 = 2 and Damaged is 2 + 0 = 2.
int TrailLoadNotice::Skipped() const {
  int n = 0;
  for (const TrailFileDamage& d : damage_) n += d.skipped();
  return n;
}

int TrailLoadNotice::Damaged() const {
  int n = 0;
  for (const TrailFileDamage& d : damage_) n += touchesMeters(d) ? d.damaged : 0;
  return n;
}

// With nothing to acknowledge it returns before looking at the flag, so acknowledged_ stays false
// on a start that confirms needlessly.
Status TrailLoadNotice::CheckKeyingStart(bool acknowledge) {
  if (!NeedsAcknowledgement()) return Status::OK();
  if (acknowledge) {
    acknowledged_ = true;
    return Status::OK();
  }
  std::string files;
  for (const TrailFileDamage& d : damage_) {
    // The same filter as in Damaged, so the files named add up to the count in the message.
    if (!touchesMeters(d)) continue;
    if (!files.empty()) files += "; ";
    std::string lines;
    for (size_t k = 0; k < d.lines.size(); ++k) {
      if (k > 0) lines += ", ";
      lines += std::to_string(d.lines[k]);
    }
    files += Format("%s: at line %s, %d skipped", d.path, lines, d.skipped());
  }
  return Errorf(
      "The audit trail's load found %d damaged record(s) (%s); records after the damage may be "
      "missing and a meter they recorded may show as pending. Check those meters on the host, "
      "then start again and confirm",
      Damaged(), files);
}

Json TrailLoadNotice::ToJson() const {
  Json files = Json::array();
  // Runs file damage is listed here although "damaged" below leaves it out.
  for (const TrailFileDamage& d : damage_) {
    Json f = Json::object();
    f["file"] = d.path;
    f["damaged"] = d.damaged;
    f["kept"] = d.kept;
    f["skipped"] = d.skipped();
    f["lines"] = d.lines;
    files.push_back(std::move(f));
  }
  Json j = Json::object();
  j["acknowledged"] = acknowledged_;
  j["error"] = loadError_;
  j["files"] = std::move(files);
  j["damaged"] = Damaged();
  j["skipped"] = Skipped();
  return j;
}

}  // namespace tarvo

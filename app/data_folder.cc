// The data folder's choice at start and the operator's choice among trails.
#include "app/data_folder.h"

#include <chrono>

#include "audit/audit_store.h"
#include "automation/inflight_log.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/files.h"
#include "sync/sync_manager.h"

namespace tarvo {
namespace {

// A folder counts as holding a trail through these files alone. The settings file and the
// remembered choice are not among them, so a folder with only those is not a trail folder.
constexpr const char* kTrailFileNames[] = {kAuditLogFileName, kRunsFileName, kRemoteCacheFileName,
                                           kInFlightFileName, kOutboxFileName};

// Sums the sizes and keeps the newest time of the files that count; nullopt when none does.
std::optional<TrailFolder> trailIn(const std::string& dir) {
  TrailFolder t;
  t.dir = dir;
  for (const char* name : kTrailFileNames) {
    auto info = platform::StatPath(JoinPath(dir, name));
    // An empty file holds no records, so it must not turn its folder into a trail and cause a
    // conflict.
    if (!info || !info->IsRegular || info->Size == 0) continue;
    t.files.push_back(name);
    t.bytes += info->Size;
    t.modifiedMs = std::max(t.modifiedMs, info->ModifiedMs);
  }
  if (t.files.empty()) return std::nullopt;
  return t;
}

// Equal text settles it without asking the platform; otherwise a different spelling, such as one
// with a slash at the end, can still match.
bool sameDir(const std::string& a, const std::string& b) {
  return a == b || platform::SameFile(a, b);
}

// Every trail folder other than the choice's is one it set aside.
bool choiceCovers(const DataFolderChoice& c, const std::vector<TrailFolder>& trails) {
  // The chosen folder must itself still hold a trail. If it lost its files the choice does not
  // cover the rest, even with each of them set aside.
  bool found = false;
  for (const TrailFolder& t : trails) {
    if (sameDir(t.dir, c.folder)) {
      found = true;
      continue;
    }
    bool aside = false;
    for (const std::string& d : c.setAside) aside = aside || sameDir(t.dir, d);
    // A trail that is neither kept nor set aside, for instance one that appeared after the choice,
    // makes the operator choose again.
    if (!aside) return false;
  }
  return found;
}

std::string folderList(const std::vector<TrailFolder>& trails) {
  std::string out;
  for (const TrailFolder& t : trails) out += (out.empty() ? "" : "; ") + t.dir;
  return out;
}

}  // namespace

Json DataFolderChoiceToJson(const DataFolderChoice& c) {
  Json j = Json::object();
  j["folder"] = c.folder;
  j["setAside"] = c.setAside;
  j["at"] = c.at;
  j["operator"] = c.operatorName;
  return j;
}

// Lenient on purpose of the fields other than folder: a wrong type reads as empty and odd setAside
// entries are dropped. A dropped entry can only make the choice cover less, which leads to a
// conflict and not to a trail passed over.
std::optional<DataFolderChoice> ParseDataFolderChoice(std::string_view text) {
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  auto text_of = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  DataFolderChoice c;
  c.folder = text_of("folder");
  c.at = text_of("at");
  c.operatorName = text_of("operator");
  if (auto it = j->find("setAside"); it != j->end() && it->is_array()) {
    for (const Json& d : *it) {
      if (d.is_string()) c.setAside.push_back(d.get<std::string>());
    }
  }
  if (c.folder.empty()) return std::nullopt;
  return c;
}

DataFolderPlan PlanDataFolder(const std::vector<std::string>& candidates,
                              const std::string& defaultDir) {
  DataFolderPlan plan;
  plan.defaultDir = defaultDir;
  std::optional<DataFolderChoice> choice;
  // A choice file that cannot be read or parsed leaves choice empty, and the plan is made as if
  // none had been remembered.
  if (auto bytes = platform::ReadFileBytes(JoinPath(defaultDir, kDataFolderChoiceFileName));
      bytes.ok()) {
    choice = ParseDataFolderChoice(*bytes);
  }
  std::vector<std::string> dirs = candidates;
  if (choice) {
    // Compared by folder, not by text: the same folder listed twice would count as two trails and
    // raise a false conflict.
    bool known = false;
    for (const std::string& d : dirs) known = known || sameDir(d, choice->folder);
    if (!known) dirs.push_back(choice->folder);
  }
  for (const std::string& d : dirs) {
    if (auto t = trailIn(d)) plan.trails.push_back(std::move(*t));
  }
  if (plan.trails.empty()) {
    plan.dir = defaultDir;
  } else if (plan.trails.size() == 1) {
    // A single trail wins even over a remembered choice of another folder, and plan.choice then
    // stays empty.
    plan.dir = plan.trails.front().dir;
  } else if (choice && choiceCovers(*choice, plan.trails)) {
    plan.dir = choice->folder;
    plan.choice = std::move(choice);
  } else {
    plan.conflict = true;
    std::vector<std::string> order;
    if (choice) order.push_back(choice->folder);
    order.push_back(defaultDir);
    for (const TrailFolder& t : plan.trails) order.push_back(t.dir);
    // Goes from the least to the most preferred folder, each match overwriting the last, so the
    // first entry that holds a trail wins. With trails in cwd and user and default exe, the order
    // is exe, cwd, user: user is set, cwd replaces it, exe matches nothing, and cwd is opened.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      for (const TrailFolder& t : plan.trails) {
        if (sameDir(t.dir, *it)) plan.dir = t.dir;
      }
    }
  }
  return plan;
}

std::string DataFolderConflictNote(const DataFolderPlan& plan) {
  std::string folders;
  for (const TrailFolder& t : plan.trails) {
    std::string files;
    for (const std::string& f : t.files) files += (files.empty() ? "" : ", ") + f;
    folders += Format("%s%s (%s; %d bytes, last written %s)", folders.empty() ? "" : "; ", t.dir,
                      files, static_cast<int64_t>(t.bytes),
                      LocalDateTime(std::chrono::system_clock::time_point(
                          std::chrono::milliseconds(t.modifiedMs))));
  }
  return Format(
      "Audit trails found in %d folders: %s. The trail open is the one in %s; a meter done in "
      "another may show as pending. Runs that key values are refused until one trail is chosen "
      "in the Audit view.",
      static_cast<int>(plan.trails.size()), folders, plan.dir);
}

// plan_.conflict stays as the start found it; it is chosen_ that lifts the refusal. Choosing the
// open folder gives OK at once, choosing another asks for a restart.
Status DataFolderNotice::CheckKeyingStart() const {
  if (chosen_ && !sameDir(chosen_->folder, plan_.dir)) {
    return Errorf(
        "The audit trail in %s was chosen: restart Tarvo to open it before a run that "
        "keys values",
        chosen_->folder);
  }
  if (plan_.conflict && !chosen_) {
    return Errorf(
        "Audit trails found in several folders (%s): choose the one to keep in the "
        "Audit view before a run that keys values",
        folderList(plan_.trails));
  }
  return Status::OK();
}

Result<DataFolderChoice> DataFolderNotice::Choice(const std::string& folder,
                                                  const std::string& operatorName,
                                                  const std::string& at) const {
  DataFolderChoice c;
  for (const TrailFolder& t : plan_.trails) {
    // Each trail ends up either as the kept folder or set aside, which is what choiceCovers needs
    // at the next start. The trail's own spelling is stored, not the caller's.
    if (c.folder.empty() && sameDir(t.dir, folder)) {
      c.folder = t.dir;
    } else {
      c.setAside.push_back(t.dir);
    }
  }
  if (plan_.trails.size() < 2) return Errorf("folder: only one audit trail was found");
  if (c.folder.empty()) {
    return Errorf("folder: %q holds none of the trails found (%s)", folder,
                  folderList(plan_.trails));
  }
  c.at = at;
  c.operatorName = operatorName;
  return c;
}

// Lies in the default folder and not in the open one, because PlanDataFolder looks for it there.
std::string DataFolderNotice::ChoicePath() const {
  return JoinPath(plan_.defaultDir, kDataFolderChoiceFileName);
}

void DataFolderNotice::Chosen(DataFolderChoice choice) { chosen_ = std::move(choice); }

bool DataFolderNotice::RestartNeeded() const {
  return chosen_ && !sameDir(chosen_->folder, plan_.dir);
}

Json DataFolderNotice::ToJson() const {
  Json trails = Json::array();
  for (const TrailFolder& t : plan_.trails) {
    Json f = Json::object();
    f["folder"] = t.dir;
    f["files"] = t.files;
    f["bytes"] = t.bytes;
    f["modifiedMs"] = t.modifiedMs;
    f["open"] = sameDir(t.dir, plan_.dir);
    trails.push_back(std::move(f));
  }
  // A choice made in this process is shown ahead of the one remembered from an earlier start.
  const std::optional<DataFolderChoice>& choice = chosen_ ? chosen_ : plan_.choice;
  Json j = Json::object();
  j["folder"] = plan_.dir;
  j["settingsFile"] = settingsFile_;
  j["defaultFolder"] = plan_.defaultDir;
  // Goes false as soon as a choice is made, even while restartNeeded still holds keying back.
  j["conflict"] = plan_.conflict && !chosen_;
  j["restartNeeded"] = RestartNeeded();
  j["chosen"] = choice ? choice->folder : std::string();
  j["setAside"] = choice ? Json(choice->setAside) : Json::array();
  j["trails"] = std::move(trails);
  return j;
}

}  // namespace tarvo

// Which folder holds this install's settings and audit trail: chosen at
// start from every folder a start could have used, so that a trail left in
// one of them is never passed over, and the operator's choice when several
// hold one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace tarvo {

// The remembered choice, kept in the default data folder, which every start
// finds whatever its working folder.
inline constexpr char kDataFolderChoiceFileName[] = "tarvo_data_folder.json";

// A folder holding at least one non-empty trail file (audit log, runs,
// remote cache, in-flight records, sync outbox).
struct TrailFolder {
  std::string dir;
  std::vector<std::string> files;  // the trail files found, by name
  uint64_t bytes = 0;
  int64_t modifiedMs = 0;  // the newest of them
};

// The operator's choice among several trails: the folder kept and the
// folders set aside.
struct DataFolderChoice {
  std::string folder;
  std::vector<std::string> setAside;
  std::string at;  // local time of the choice
  std::string operatorName;
};
Json DataFolderChoiceToJson(const DataFolderChoice& c);
// nullopt for anything but an object with a non-empty "folder".
std::optional<DataFolderChoice> ParseDataFolderChoice(std::string_view text);

// The start's decision. dir is the folder opened; with no trail anywhere
// the default folder, with one trail that trail's folder, with several the
// remembered choice when it set aside every other. Otherwise conflict is
// set and dir is the first trail folder of: the choice's, the default,
// the candidates in order.
struct DataFolderPlan {
  std::string dir;
  std::string defaultDir;
  std::vector<TrailFolder> trails;
  std::optional<DataFolderChoice> choice;  // the remembered one, when it decided
  bool conflict = false;
};

// candidates: existing folders, each once (platform::DataDirCandidates);
// the folder of a remembered choice is looked at as well.
DataFolderPlan PlanDataFolder(const std::vector<std::string>& candidates,
                              const std::string& defaultDir);

// The operator-log line for a plan with several trails, and the refusal of
// a run that keys values while none was chosen.
std::string DataFolderConflictNote(const DataFolderPlan& plan);

// The plan as the application keeps it, with the operator's choice.
// Not thread-safe: AppState keeps it under its mutex.
class DataFolderNotice {
 public:
  DataFolderNotice() = default;
  DataFolderNotice(DataFolderPlan plan, std::string settingsFile)
      : plan_(std::move(plan)), settingsFile_(std::move(settingsFile)) {}

  // OK unless several trails wait for a choice, or the folder chosen is not
  // the one open (it is opened by the next start).
  Status CheckKeyingStart() const;

  // The choice of folder, one of the trail folders, setting aside the
  // others; an error names the folders that may be chosen. Changes nothing:
  // the caller saves it (ChoicePath) and then calls Chosen.
  Result<DataFolderChoice> Choice(const std::string& folder, const std::string& operatorName,
                                  const std::string& at) const;
  std::string ChoicePath() const;
  void Chosen(DataFolderChoice choice);
  bool RestartNeeded() const;

  // {"folder", "settingsFile", "defaultFolder", "conflict", "restartNeeded",
  // "chosen", "setAside", "trails": [{"folder", "files", "bytes",
  // "modifiedMs", "open"}]}.
  Json ToJson() const;

 private:
  DataFolderPlan plan_;
  std::string settingsFile_;
  std::optional<DataFolderChoice> chosen_;  // made in this process
};

}  // namespace tarvo

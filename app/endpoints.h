// The endpoints of the application shell beyond the router's own: settings,
// workbooks and queue, and the audit views.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "platform/files.h"

namespace tarvo {

// Upload limits: file content held in memory before spilling to temporary
// files, and the largest request body taken at all.
inline constexpr size_t kUploadMemoryBytes = 64u << 20;
inline constexpr size_t kMaxUploadBody = 256u << 20;

// Refuses a settings body (of "/api/config" or "/api/as400/connect") whose
// values cannot be settings: texts with control characters or too long, a
// month that is not YYYYMM, integers out of range. The message names the field.
Status checkSettingsBody(const Json& body);

void handleConfig(AppState& s, const httplib::Request& req, httplib::Response& res);
// The answer to a refused settings change: 409 while a run is active, 400
// for a value that does not pass, 500 for settings that could not be saved.
void writeSettingsRefusal(httplib::Response& res, const SettingsChange& c);
// reader is null when the request came without a body.
void handleUpload(AppState& s, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader);
void handleClear(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleRowUpdate(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleRowsSelect(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleSheetOverride(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleAuditEntries(AppState& s, const httplib::Request& req, httplib::Response& res);
void handleAuditCSV(AppState& s, const httplib::Request& req, httplib::Response& res);
// "/api/datafolder/choose": {"folder": one of the trail folders found at
// start}. Keeps that trail and sets the others aside, remembered for later
// starts; a folder other than the one open is opened by the next start.
// 409 during a run; the snapshot on success.
void handleDataFolderChoose(AppState& s, const httplib::Request& req, httplib::Response& res);

// One uploaded file part, parsed from a multipart body.
// Content held in memory is kept in blocks of this size, so that it never
// grows by copying.
inline constexpr size_t kUploadBlockBytes = 1u << 20;
struct UploadedFile {
  std::string name;  // the file name without any folder part
  // The content, when held in memory: every block but the last is full.
  std::vector<std::string> blocks;
  // The content, when it went past the memory budget; blocks are then empty.
  std::unique_ptr<platform::RandomAccessFile> spill;
};
// Collects the parts named "files" from a multipart body; fails with the
// reason when the body is not multipart, malformed or too large.
Result<std::vector<UploadedFile>> readUploadParts(const httplib::Request& req,
                                                  const httplib::ContentReader* reader);

}  // namespace tarvo

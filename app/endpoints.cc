// Settings, workbook, queue and audit endpoints.
#include "app/endpoints.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/request_body.h"
#include "app/router.h"
#include "app/run_endpoints.h"
#include "app/sync_endpoints.h"
#include "audit/audit_endpoints.h"
#include "automation/keyable.h"
#include "base/files.h"
#include "base/text.h"
#include "ingest/cleaning.h"
#include "ingest/work_rows.h"
#include "ingest/xlsx_reader.h"
#include "records/service_code.h"
#include "sync/sync_manager.h"
#include "sync/sync_status.h"

namespace tarvo {

// Answers HTTP requests against the shared AppState. The handlers that change something decode and
// check the body first, then change the settings or the queue, and reply with an error status and
// message or with the new state. Settings changes go through changeSettings, whose second callback
// runs with s.mu held, so that the queue follows a new month in the same step. An upload is read
// into memory blocks or temporary files, parsed without the lock, and only then installed. The two
// audit views skip the state lock and stream their replies after the handler has returned.
Result<std::vector<UploadedFile>> readUploadParts(const httplib::Request& req,
                                                  const httplib::ContentReader* reader) {
  if (!req.is_multipart_form_data()) {
    return Error("request Content-Type isn't multipart/form-data");
  }
  // A declared length over the limit is refused before a byte of content is read. A body sent
  // without the header is caught by the running total below.
  if (req.has_header("Content-Length")) {
    uint64_t declared = req.get_header_value<uint64_t>("Content-Length");
    if (declared > kMaxUploadBody) {
      return Errorf("request body too large (limit %d bytes)", kMaxUploadBody);
    }
  }
  // Without a body there are no parts. The empty list is not an error here; handleUpload answers
  // it with "no .xlsx files provided".
  if (!reader) return std::vector<UploadedFile>{};
  // Every part is collected, so that fields come back in order; only the
  // "files" parts keep their content.
  std::vector<std::pair<std::string, UploadedFile>> parts;  // field, file
  size_t total = 0, inMemory = 0;
  std::string failure;
  // The reader calls the first callback at the start of each part and the second for each piece of
  // its content, so parts.back() is the part being filled. Returning false from either one stops
  // the reading and makes ok false.
  bool ok = (*reader)(
      [&](const httplib::MultipartFormData& header) {
        UploadedFile f;
        f.name = BaseName(header.filename);
        parts.emplace_back(header.name, std::move(f));
        return true;
      },
      [&](const char* data, size_t len) {
        total += len;
        // Pieces of every field count, also those dropped just below, so a huge field of another
        // name cannot get past the limit. Exactly kMaxUploadBody bytes still pass.
        if (total > kMaxUploadBody) {
          failure = Format("request body too large (limit %d bytes)", kMaxUploadBody);
          return false;
        }
        if (parts.empty() || parts.back().first != "files") return true;
        UploadedFile& f = parts.back().second;
        // The budget is shared by all parts, and the part that crosses it is the one that moves.
        // With 40 MiB already held, a second part of 30 MiB moves out when it would pass 24 MiB;
        // its blocks are given back to inMemory, which returns to 40 MiB, so a small third part
        // can stay in memory.
        if (!f.spill && inMemory + len > kUploadMemoryBytes) {
          // Past the memory budget the part moves to a temporary file, and
          // the reader takes it from there.
          auto tmp = platform::RandomAccessFile::CreateTemporary();
          if (!tmp.ok()) {
            failure = tmp.message();
            return false;
          }
          f.spill = std::move(*tmp);
          // The blocks already held go to the file first and the current piece after them, further
          // down, which keeps the content in order.
          for (const std::string& b : f.blocks) {
            if (Status st = f.spill->Append(b); !st.ok()) {
              failure = st.message();
              return false;
            }
            inMemory -= b.size();
          }
          // Swapping with an empty vector frees the vector's own array too, which clear() would
          // keep. From here on the part has a spill file and no blocks.
          std::vector<std::string>().swap(f.blocks);
        }
        if (f.spill) {
          if (Status st = f.spill->Append(std::string_view(data, len)); !st.ok()) {
            failure = st.message();
            return false;
          }
          return true;
        }
        inMemory += len;
        // A piece is cut at block borders. With 1048570 bytes in the last block, a piece of 20
        // fills it with 6 and starts a new block with the other 14. BlockBytes::ReadAt finds its
        // block by division and so depends on every block but the last being full.
        while (len > 0) {
          if (f.blocks.empty() || f.blocks.back().size() == kUploadBlockBytes) {
            f.blocks.emplace_back().reserve(kUploadBlockBytes);
          }
          std::string& b = f.blocks.back();
          size_t n = std::min(len, kUploadBlockBytes - b.size());
          b.append(data, n);
          data += n;
          len -= n;
        }
        return true;
      });
  // An empty failure means that neither callback stopped the reading, so the reader itself could
  // not make sense of the body.
  if (!ok) return Error(failure.empty() ? "malformed multipart body" : failure);
  std::vector<UploadedFile> out;
  // A "files" part without content is passed on as well, with no blocks and no spill file; judging
  // it is left to the parser.
  for (auto& [field, f] : parts) {
    if (field == "files") out.push_back(std::move(f));
  }
  return out;
}

namespace {

// Texts longer than this are refused in settings; the longest real ones are
// URLs and the mail query.
constexpr size_t kMaxSettingText = 2048;

// Takes exactly six digits with a year from 1900 and a month from 01 to 12: "202611" passes,
// "202413" and "2024" do not. Spaces are not accepted, so the caller trims first.
bool isMonth(std::string_view m) {
  if (m.size() != 6) return false;
  for (char c : m) {
    if (c < '0' || c > '9') return false;
  }
  // The digit check above has to come first, because std::stoi throws on text that doesn't begin
  // with a number.
  int year = std::stoi(std::string(m.substr(0, 4)));
  int month = std::stoi(std::string(m.substr(4)));
  return year >= 1900 && month >= 1 && month <= 12;
}

// Both bounds are inclusive; key is the member's name in the JSON body.
struct IntRange {
  const char* key;
  int64_t lo, hi;
};
// Other numbers are brought into range by the settings' own rules.
constexpr IntRange kSettingRanges[] = {
    {"tn5250Port", 0, 65535},
};

}  // namespace

// Goes by the JSON type of each member and stops at the first refusal. Other types pass: a port
// sent as the text "992" is in order here, and it is DecodeRunConfigJson that refuses it.
Status checkSettingsBody(const Json& body) {
  if (!body.is_object()) return Status::OK();  // the decoder reports it
  for (const auto& [key, v] : body.items()) {
    if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      TARVO_RETURN_IF_ERROR(checkText(key.c_str(), text, kMaxSettingText));
      // An empty month is allowed, which is how the setting is cleared. The message quotes the
      // text as it was sent, untrimmed.
      if (key == "month" && !text.empty() && !isMonth(TrimSpace(text))) {
        return Errorf("month: %q is not a month as YYYYMM", text);
      }
    } else if (v.is_array()) {
      for (const auto& e : v) {
        if (e.is_string()) {
          TARVO_RETURN_IF_ERROR(
              checkText(key.c_str(), e.get_ref<const std::string&>(), kMaxSettingText));
        }
      }
    } else if (v.is_number_integer()) {
      for (const auto& r : kSettingRanges) {
        if (key != r.key) continue;
        // A number beyond the int64_t range would turn negative if read as signed, so unsigned
        // values are compared as unsigned. That branch tests only hi, which is enough while lo is
        // 0. 70000 fails there, and -1 fails in the signed branch.
        bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(r.hi)
                                           : v.get<int64_t>() >= r.lo && v.get<int64_t>() <= r.hi;
        if (!fits) return Errorf("%s: must be from %d to %d", key, r.lo, r.hi);
      }
    }
  }
  return Status::OK();
}

void writeSettingsRefusal(httplib::Response& res, const SettingsChange& c) {
  // There is no default label, so a compiler that warns about switches can point out a
  // SettingsRefusal value added without a case. kNone writes nothing; callers come here only after
  // c.ok() was false.
  switch (c.refused) {
    case SettingsRefusal::kRunActive:
      return writeError(res, 409, c.error);
    case SettingsRefusal::kInvalid:
      return writeError(res, 400, c.error);
    case SettingsRefusal::kNotSaved:
      return writeError(res, 500, c.error);
    case SettingsRefusal::kNone:
      break;
  }
}

void handleConfig(AppState& s, const httplib::Request& req, httplib::Response& res) {
  if (requirePOST(req, res)) return;
  auto j = decodeBody(req.body);  // decoded before any lock: up to 1 MiB of text
  SettingsChangeOptions o;
  o.refuseWhileRunning = "Cannot change settings while a run is active";
  // The first callback edits the proposed settings and may refuse them; the second sees the
  // settings before and after and brings the queue in line under s.mu. A body that could not be
  // decoded is refused through the first one, so it takes the same route as a bad value.
  SettingsChange c = s.changeSettings(
      [&j](RunConfig* next) -> Status {
        if (!j.ok()) return j.status();
        TARVO_RETURN_IF_ERROR(checkSettingsBody(*j));
        return DecodeRunConfigJson(*j, next);
      },
      o,
      [&s](const SettingsChange& c) {
        s.mu.AssertHeld();
        // Clearing the month, or sending the one already set, leaves the queue as it is.
        if (c.after.Month.empty() || c.after.Month == c.before.Month) return;
        // Loaded workbooks have to be parsed again for their rows to carry the new month. With
        // none loaded there is nothing to parse, and the queue only notes the month.
        if (s.queue.HasWorkbooks()) {
          s.reparseLocked();
        } else {
          s.queue.SetMonth(c.after.Month);
        }
      });
  if (!c.ok()) return writeSettingsRefusal(res, c);
  writeJSONText(res, 200, s.snapshotText());
}

namespace {

// An uploaded file's blocks as one package.
class BlockBytes : public XlsxSource {
 public:
  // Keeps a reference to the blocks, so they must outlive this object and stay unchanged while it
  // is read.
  explicit BlockBytes(const std::vector<std::string>& blocks) : blocks_(blocks) {
    for (const std::string& b : blocks_) size_ += b.size();
  }
  uint64_t Size() const override { return size_; }
  // Copies across block borders until len bytes are read or the content ends; the result is short
  // at the end and 0 when offset is at or past it. A read of 20 bytes at offset 1048570 takes 6
  // bytes from block 0 and 14 from the start of block 1.
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t len) const override {
    size_t got = 0;
    while (got < len && offset < size_) {
      const std::string& b = blocks_[static_cast<size_t>(offset / kUploadBlockBytes)];
      size_t at = static_cast<size_t>(offset % kUploadBlockBytes);
      size_t n = std::min(len - got, b.size() - at);
      std::copy_n(b.data() + at, n, buf + got);
      got += n;
      offset += n;
    }
    return got;
  }

 private:
  const std::vector<std::string>& blocks_;
  uint64_t size_ = 0;
};

}  // namespace

void handleUpload(AppState& s, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader) {
  if (requirePOST(req, res)) return;
  auto files = readUploadParts(req, reader);
  if (!files.ok()) return writeError(res, 400, "failed reading upload: " + files.message());
  if (files->empty()) return writeError(res, 400, "no .xlsx files provided");

  std::vector<XlsxWorkbook> parsed;
  std::vector<std::string> warnings;
  std::vector<std::string> readPast;  // the loaded workbooks' own warnings
  // Files are parsed one by one, and the content of each is freed before the next, so raw uploads
  // and parsed workbooks don't pile up together. A file that fails only adds a warning as long as
  // another one loads.
  for (UploadedFile& f : *files) {
    auto wb =
        f.spill ? ParseXlsxFile(*f.spill, f.name) : ParseXlsxSource(BlockBytes(f.blocks), f.name);
    std::vector<std::string>().swap(f.blocks);
    f.spill.reset();
    if (!wb.ok()) {
      warnings.push_back(Format("%s: %s", f.name, wb.message()));
      continue;
    }
    for (const std::string& w : wb->Warnings) {
      // These warnings go into the reply and, through readPast, into the operator log. A file that
      // failed to parse is named only in the reply.
      warnings.push_back(Format("%s: %s", f.name, w));
      readPast.push_back(warnings.back());
    }
    parsed.push_back(std::move(*wb));
  }
  // With nothing parsed, each file has left its reason in warnings, so the joined text is not
  // empty.
  if (parsed.empty()) {
    std::string joined;
    for (const auto& w : warnings) joined += (joined.empty() ? "" : "; ") + w;
    return writeError(res, 400, joined);
  }
  // The month the workbooks name becomes the settings month while the queue
  // holds no rows of another month; its save is not the operator's request,
  // so a failure only warns.
  const int count = static_cast<int>(parsed.size());
  std::string twoMonths;
  SettingsChangeOptions o;
  o.refuseWhileRunning = "Stop current run before loading new workbooks";
  o.asked = false;
  SettingsChange c = s.changeSettings(
      [&](RunConfig* next) {
        // An empty month from the queue means that the setting stays as it is. twoMonths is filled
        // here and read in the second callback.
        std::string month = s.queue.MonthForLoad(parsed, next->Month, &twoMonths);
        if (!month.empty()) next->Month = month;
        return Status::OK();
      },
      o,
      [&](const SettingsChange& c) {
        s.mu.AssertHeld();
        if (!twoMonths.empty()) {
          s.addLog("warn", "%s", twoMonths);
          warnings.push_back(twoMonths);
        }
        for (std::string& w : s.installWorkbooksLocked(std::move(parsed))) {
          warnings.push_back(std::move(w));
        }
        s.addLog("ok",
                 "Loaded %d workbook(s) -> %d actionable rows, %d skipped text notes (Month=%s)",
                 count, s.queue.RowCount(), s.queue.SkippedCount(), c.after.Month);
        // Logged after the "Loaded" line, so the newest entries in the operator log are what the
        // operator should look at.
        for (const std::string& w : readPast) s.addLog("warn", "%s", w);
      });
  // On a refusal, such as an active run, the parsed workbooks are simply dropped and the queue is
  // unchanged.
  if (!c.ok()) return writeSettingsRefusal(res, c);
  if (!c.warning.empty()) warnings.push_back(c.warning);
  // The "warnings" member is present only when there is something to warn of.
  writeJSONText(res, 200,
                warnings.empty() ? s.snapshotText() : s.snapshotText(Json{{"warnings", warnings}}));
}

// Empties the queue and the runner's last run in one hold of mu. The settings are not touched, so
// the month outlives the workbooks.
void handleClear(AppState& s, const httplib::Request&, httplib::Response& res) {
  {
    MutexLock lock(s.mu);
    if (s.runner->Running()) return writeError(res, 409, "Stop active run first");
    s.queue.Clear();
    (void)s.runner->ClearLastRun();  // nothing runs: checked above, under mu
    s.addLog("info", "Cleared all loaded workbooks.");
  }
  writeJSONText(res, 200, s.snapshotText());
}

// Works in three steps: the choice is built under mu, written to disk without it, and put in force
// under mu again. The slow file write therefore doesn't hold up other requests.
void handleDataFolderChoose(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  std::string folder = typedMember<std::string>(*j, "folder", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  std::optional<DataFolderChoice> choice;
  std::string path;
  {
    MutexLock lock(s.mu);
    if (s.runner->Running()) return writeError(res, 409, "Stop active run first");
    auto c = s.dataFolder.Choice(folder, s.currentOperator, LocalDateTime(s.clock->Now()));
    if (!c.ok()) return writeError(res, 400, c.message());
    choice = std::move(*c);
    path = s.dataFolder.ChoicePath();
  }
  // The file comes before Chosen, so a failed write leaves the running state with the earlier
  // choice.
  if (Status st = platform::ReplaceFileAtomic(path, DumpJson(DataFolderChoiceToJson(*choice), 2));
      !st.ok()) {
    s.addLog("err", "Choice of the audit trail not saved: %v", st);
    return writeError(res, 500, Format("choice not saved: %v", st));
  }
  std::string aside;
  for (const std::string& d : choice->setAside) aside += (aside.empty() ? "" : "; ") + d;
  {
    MutexLock lock(s.mu);
    s.dataFolder.Chosen(*choice);
    if (s.dataFolder.RestartNeeded()) {
      s.addLog("warn",
               "Audit trail in %s chosen (set aside: %s); restart Tarvo to open it before a run "
               "that keys values.",
               choice->folder, aside);
    } else {
      s.addLog("ok", "Audit trail in %s chosen (set aside: %s).", choice->folder, aside);
    }
  }
  writeJSONText(res, 200, s.snapshotText());
}

namespace {

// The longest reason text taken for cleaning (the meter's limit is the
// workbook rules' kMaxMeterLength).
constexpr size_t kMaxReasonText = 32;

// A reason text cleaned to a code that can be keyed; the error names key.
Result<CleanedReason> keyableReason(const char* key, const std::string& text) {
  // Length and control characters are checked on the raw text, before cleaning can shorten it.
  TARVO_RETURN_IF_ERROR(checkText(key, text, kMaxReasonText));
  CleanedReason c = cleanReasonCode(text);
  if (Status st = CheckReasonKeyable(c.reason); !st.ok()) {
    return Errorf("%s: %s", key, st.message());
  }
  return c;
}

// A member missing from the body stays an empty optional, while a member sent as "" becomes an
// empty text. The two must be kept apart: the first asks for no edit, the second clears the value.
Result<RowEdit> decodeRowUpdate(const Json& j) {
  RowEdit u;
  Status bad;
  u.id = typedMember<std::string>(j, "id", &bad).value_or("");
  u.selected = typedMember<bool>(j, "selected", &bad);
  u.service = typedMember<std::string>(j, "service", &bad);
  u.meter = typedMember<std::string>(j, "meter", &bad);
  u.newReading = typedMember<std::string>(j, "newReading", &bad);
  std::optional<std::string> reason = typedMember<std::string>(j, "reason", &bad);
  u.resetStatus = typedMember<bool>(j, "resetStatus", &bad).value_or(false);
  // The reads above report a wrong type through bad, so one check covers them all. It stands
  // before the cleaning, which should see only members of the right type.
  if (!bad.ok()) return bad;
  // The edited values take the forms the workbook rules give them.
  if (u.service) {
    std::string padded = padServiceCode(*u.service);
    // padServiceCode gives an empty text both for blank input and for input that is no code, so
    // the second test tells them apart: "" clears the service, "99" is refused, and " 105 "
    // becomes "0105".
    if (padded.empty() && !TrimSpace(*u.service).empty()) {
      return Errorf("service: %q is not a service code (100 to 999)", *u.service);
    }
    u.service = padded;
  }
  if (u.meter) {
    // Trimmed before the length check, so spaces around a meter don't count towards its limit.
    u.meter = TrimSpaceCopy(*u.meter);
    TARVO_RETURN_IF_ERROR(checkText("meter", *u.meter, kMaxMeterLength));
  }
  if (u.newReading) {
    std::string trimmed = TrimSpaceCopy(*u.newReading);
    // A blank reading skips the parser and clears the value. Otherwise the parser's form is
    // stored: " 12,345 " becomes "12345".
    if (!trimmed.empty()) {
      auto reading = parseCleanReading(trimmed);
      if (!reading) return Errorf("newReading: %q is not a reading", *u.newReading);
      if (Status st = CheckReadingKeyable(*reading); !st.ok()) {
        return Errorf("newReading: %s", st.message());
      }
      trimmed = *reading;
    }
    u.newReading = trimmed;
  }
  if (reason) {
    auto c = keyableReason("reason", *reason);
    if (!c.ok()) return c.status();
    u.reason = std::move(*c);
  }
  return u;
}

}  // namespace

void handleRowUpdate(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  auto u = decodeRowUpdate(*j);
  if (!u.ok()) return writeError(res, 400, u.message());
  WorkRow row;
  auto held = [&s](const WorkRow& r) { return rowInDoubt(s, r); };
  // EditRow hands the row back through its last argument, for the refusal of a held meter as well
  // as for a finished edit, since both replies below read it.
  switch (s.queue.EditRow(*u, held, &row)) {
    case WorkQueue::EditOutcome::kNotFound:
      return writeError(res, 404, "row not found");
    case WorkQueue::EditOutcome::kHeld:
      // A held meter is taken back only by closing its hold.
      return writeError(res, 409,
                        Format("Meter %s is held: close its hold as found on the host or not on "
                               "the host first",
                               row.Meter));
    case WorkQueue::EditOutcome::kDone:
      break;
  }
  Json reply = Json{{"ok", true}, {"row", WorkRowToJson(row)}};
  writeJSON(res, 200, reply);
}

void handleRowsSelect(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeObjectBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  Status bad;
  std::string action = typedMember<std::string>(*j, "action", &bad).value_or("");
  std::string value = typedMember<std::string>(*j, "value", &bad).value_or("");
  if (!bad.ok()) return writeError(res, 400, bad.message());
  // Checked before the mapping further down, whose last branch takes whatever is left to be
  // fill_blank_reason.
  if (action != "all" && action != "none" && action != "pending" && action != "fill_blank_reason") {
    return writeError(res, 400, Format("action: unknown action %q", action));
  }
  std::optional<CleanedReason> fill;
  // Only a fill with a text is cleaned to a code. In the other cases value is checked for length
  // and control characters and fill stays empty.
  if (action == "fill_blank_reason" && !value.empty()) {
    auto c = keyableReason("value", value);
    if (!c.ok()) return writeError(res, 400, c.message());
    fill = std::move(*c);
  } else if (Status st = checkText("value", value, kMaxReasonText); !st.ok()) {
    return writeError(res, 400, st.message());
  }
  RowSelection how = action == "all"       ? RowSelection::kAll
                     : action == "none"    ? RowSelection::kNone
                     : action == "pending" ? RowSelection::kPending
                                           : RowSelection::kFillBlankReason;
  s.queue.Select(how, fill, [&s](const WorkRow& r) { return rowInDoubt(s, r); });
  writeJSONText(res, 200, s.snapshotText());
}

void handleSheetOverride(AppState& s, const httplib::Request& req, httplib::Response& res) {
  auto j = decodeBody(req.body);
  if (!j.ok()) return writeError(res, 400, j.message());
  auto ov = SheetOverrideFromJson(*j);
  if (!ov.ok()) return writeError(res, 400, ov.message());
  {
    MutexLock lock(s.mu);
    if (s.runner->Running()) return writeError(res, 409, "Stop active run first");
    // The override is stored first because the parsing that follows has to use it; both happen in
    // one hold of mu.
    s.queue.SetOverride(*ov);
    s.reparseLocked();
    s.addLog("info", "Applied column override on %s / %s -> re-parsed %d rows", ov->FileName,
             ov->SheetName, s.queue.RowCount());
  }
  writeJSONText(res, 200, s.snapshotText());
}

void handleAuditEntries(AppState& s, const httplib::Request& req, httplib::Response& res) {
  // No state lock: the store has its own, taken once per piece of the reply.
  auto query = ParseAuditEntriesQuery(req.params);
  if (!query.ok()) return writeError(res, 400, query.message());
  // The status is taken once and used for the tag and the reply, so the two describe the same
  // moment.
  Json sync = SyncStatusToJson(s.sync ? s.sync->Status() : SyncStatus{});
  // The query is part of the tag, so a tag from one filter doesn't match another. It has to be
  // computed before query is moved into the writer.
  std::string tag = AuditEntriesETag(*s.audit, *query, sync);
  res.set_header("Cache-Control", "no-store");
  res.set_header("ETag", tag);
  if (req.has_header("If-None-Match") && req.get_header_value("If-None-Match") == tag) {
    res.status = 304;
    return;
  }
  res.status = 200;
  // Written out piece by piece, so a long trail is never held whole.
  auto writer = std::make_shared<AuditEntriesReplyWriter>(*s.audit, std::move(*query), sync);
  res.set_chunked_content_provider("application/json; charset=utf-8",
                                   [writer](size_t, httplib::DataSink& sink) {
                                     std::string piece;
                                     if (!writer->Next(&piece)) {
                                       sink.write("\n", 1);
                                       sink.done();
                                       return true;
                                     }
                                     // A false result from the sink, as when the client has gone
                                     // away, ends the sending.
                                     return sink.write(piece.data(), piece.size());
                                   });
}

void handleAuditCSV(AppState& s, const httplib::Request&, httplib::Response& res) {
  AuditCsvDownload d = AuditCsvReply();
  res.status = 200;
  res.set_header("Content-Disposition", d.contentDisposition);
  // Written out piece by piece, so a long trail is never held whole.
  auto writer = std::make_shared<AuditCsvWriter>(*s.audit);
  res.set_chunked_content_provider(d.contentType, [writer](size_t, httplib::DataSink& sink) {
    std::string piece;
    // Unlike the entries reply, nothing is added at the end: the CSV ends with what the writer
    // gave last.
    if (!writer->Next(&piece)) {
      sink.done();
      return true;
    }
    return sink.write(piece.data(), piece.size());
  });
}

}  // namespace tarvo

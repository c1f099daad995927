// The workbook's small XML parts as push-parser events: shared strings,
// the sheet list and relationships.
#include "ingest/xlsx_parts.h"

namespace tarvo::xlsx {
namespace {

// Turns the events of three small XML parts into plain tables. Each handler writes into a caller's
// struct through a raw pointer, so the struct must outlive the handler. The shared-strings handler
// carries the most state: it tracks its depth inside an "si", gathers text in buffers and adds the
// result to the pool when the "si" ends. The other two take what they need from attributes.
class SharedStringsEvents : public XmlEvents {
 public:
  explicit SharedStringsEvents(SharedStrings* out) : out_(out) {}
  void OnStart(std::string_view local, const char**) override {
    if (depth_ == 0) {
      if (local == "si") {
        depth_ = 1;
        t_.clear();
        runs_.clear();
        hasRuns_ = false;
      }
      return;
    }
    ++depth_;
    if (depth_ == 2 && local == "t") {
      t_.clear();
      capture_ = &t_;
    } else if (depth_ == 2 && local == "r") {
      hasRuns_ = true;
      // The vector grows only at a depth 2 start, when no capture is open, so capture_ never
      // points at a string that has moved.
      runs_.emplace_back();
    } else if (depth_ == 3 && local == "t" && inRun_) {
      runs_.back().clear();
      capture_ = &runs_.back();
    }
    // Set after the tests above, for the children to come. A "t" at depth 3 counts only under "r";
    // under a phonetic "rPh" this is false and the text is dropped.
    if (depth_ == 2) inRun_ = local == "r";
    // Keeps the depth of the "t" that opened the capture. Elements nested in it leave the value
    // alone, so OnText skips their text.
    if (capture_ != nullptr && captureDepth_ == 0) captureDepth_ = depth_;
  }
  void OnEnd(std::string_view) override {
    if (depth_ == 0) return;
    if (depth_ == 1) {
      std::string_view s = t_;
      std::string joined;
      if (hasRuns_) {
        for (const std::string& r : runs_) joined += r;
        s = joined;
      }
      // The offset is the pool's size before the append: with 2 bytes in the pool, "cde" gets the
      // span (2, 3). An empty "si" still gets a span, which keeps span indexes equal to string
      // positions.
      out_->spans.emplace_back(static_cast<uint32_t>(out_->pool->size()),
                               static_cast<uint32_t>(s.size()));
      out_->pool->append(s);
    }
    if (depth_ == 2) inRun_ = false;
    if (depth_ == captureDepth_) {
      capture_ = nullptr;
      captureDepth_ = 0;
    }
    --depth_;
  }
  void OnText(std::string_view text) override {
    if (capture_ != nullptr && depth_ == captureDepth_) capture_->append(text);
  }

 private:
  SharedStrings* out_;
  int depth_ = 0;  // 1 inside "si"
  int captureDepth_ = 0;
  bool inRun_ = false;
  bool hasRuns_ = false;
  std::string* capture_ = nullptr;
  std::string t_;
  std::vector<std::string> runs_;
};

class WorkbookEvents : public XmlEvents {
 public:
  explicit WorkbookEvents(WorkbookInfo* out) : out_(out) {}
  void OnStart(std::string_view local, const char** attrs) override {
    ++depth_;
    // Only the workbook's own properties count; extensions (x15) repeat
    // the element name deeper down.
    if (local == "workbookPr" && depth_ == 2) {
      const char* v = FindAttr(attrs, "date1904");
      out_->date1904 =
          v != nullptr && (std::string_view(v) == "1" || std::string_view(v) == "true");
      return;
    }
    if (local != "sheet") return;
    const char* name = FindAttr(attrs, "name");
    const char* id = FindAttr(attrs, "id");
    if (name == nullptr || *name == '\0') return;
    const char* state = FindAttr(attrs, "state");
    std::string_view st = state ? state : "";
    // A missing id becomes "", which RelsEvents never stores as a key, so readSheets falls back to
    // the sheet's position.
    out_->sheets.push_back(SheetMeta{name, id ? id : "", st == "hidden" || st == "veryHidden"});
  }
  void OnEnd(std::string_view) override { --depth_; }
  void OnText(std::string_view) override {}

 private:
  WorkbookInfo* out_;
  int depth_ = 0;
};

class RelsEvents : public XmlEvents {
 public:
  explicit RelsEvents(Relationships* out) : out_(out) {}

  void OnStart(std::string_view local, const char** attrs) override {
    if (local != "Relationship") return;
    const char* id = FindAttr(attrs, "Id");
    const char* target = FindAttr(attrs, "Target");
    const char* type = FindAttr(attrs, "Type");
    if (target && *target && type && *type) out_->typed.emplace_back(type, target);
    if (id && target && *id && *target) out_->targets[id] = target;
  }
  void OnEnd(std::string_view) override {}
  void OnText(std::string_view) override {}

 private:
  Relationships* out_;
};

}  // namespace

std::unique_ptr<XmlEvents> SharedStringsReader(SharedStrings* out) {
  return std::make_unique<SharedStringsEvents>(out);
}

std::unique_ptr<XmlEvents> WorkbookReader(WorkbookInfo* out) {
  return std::make_unique<WorkbookEvents>(out);
}

// Compares only what follows the last slash, so the namespace in front does not matter:
// "a/b/styles" matches "styles". A type without a slash matches nothing. Returns "" when none
// fits.
std::string Relationships::OfType(std::string_view kind) const {
  for (const auto& [type, target] : typed) {
    size_t slash = type.rfind('/');
    if (slash != std::string::npos && std::string_view(type).substr(slash + 1) == kind) {
      return target;
    }
  }
  return "";
}

std::unique_ptr<XmlEvents> RelationshipsReader(Relationships* out) {
  return std::make_unique<RelsEvents>(out);
}

}  // namespace tarvo::xlsx

// Splitting pieces of a file into lines.
#include "audit/line_reader.h"

namespace tarvo {

bool LineReader::Feed(std::string_view piece) {
  while (!ended_ && !piece.empty()) {
    size_t nl = piece.find('\n');
    if (skipping_) {
      if (nl == std::string_view::npos) break;
      skipping_ = false;
      piece.remove_prefix(nl + 1);
      continue;
    }
    std::string_view head = piece.substr(0, nl);
    // Checked before appending, so partial_ never outgrows maxLine_. A carriage return before the
    // line feed counts towards the length.
    if (partial_.size() + head.size() > maxLine_) {
      if (!onLong_) {
        ended_ = true;
        break;
      }
      onLong_();
      std::string().swap(partial_);
      skipping_ = true;
      // The piece is kept as it is: the next pass looks in it for the line feed that ends the
      // skipped line.
      continue;
    }
    if (nl == std::string_view::npos) {
      partial_.append(head);
      break;
    }
    // A line lying wholly in one piece is handed over without a copy.
    if (partial_.empty()) {
      line(head);
    } else {
      partial_.append(head);
      line(partial_);
      partial_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
  if (ended_) std::string().swap(partial_);
  return !ended_;
}

void LineReader::Finish() {
  // A long line still being skipped was already reported through onLong_.
  if (!ended_ && !skipping_ && !partial_.empty()) line(partial_);
  std::string().swap(partial_);
}

void LineReader::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  onLine_(text);
}

}  // namespace tarvo

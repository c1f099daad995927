// Lines of a file that arrives in pieces, for the JSON-lines files: each
// line handed over once it is complete, without its line feed or a carriage
// return before it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

class LineReader {
 public:
  // onLine gets each line; the view lasts for the call only. With onLong,
  // a line longer than maxLine is skipped (onLong is called for it) and the
  // lines after it are read.
  LineReader(size_t maxLine, std::function<void(std::string_view)> onLine,
             std::function<void()> onLong = {})
      : maxLine_(maxLine), onLine_(std::move(onLine)), onLong_(std::move(onLong)) {}

  // Hands over the lines completed by piece. Without onLong, a line longer
  // than maxLine ends the reading: it and everything after it are dropped,
  // and Feed returns false from then on.
  bool Feed(std::string_view piece);
  // The end of the file: the last line, also without its line feed.
  void Finish();

 private:
  void line(std::string_view text);

  const size_t maxLine_;
  const std::function<void(std::string_view)> onLine_;
  const std::function<void()> onLong_;
  std::string partial_;  // the start of a line the next piece continues
  bool ended_ = false;
  bool skipping_ = false;  // inside an over-long line that is being skipped
};

}  // namespace tarvo

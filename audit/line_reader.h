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
  // onLine gets each line; the view lasts for the call only.
  LineReader(size_t maxLine, std::function<void(std::string_view)> onLine)
      : maxLine_(maxLine), onLine_(std::move(onLine)) {}

  // Hands over the lines completed by piece. A line longer than maxLine
  // ends the reading: it and everything after it are dropped, and Feed
  // returns false from then on.
  bool Feed(std::string_view piece);
  // The end of the file: the last line, also without its line feed.
  void Finish();

 private:
  void line(std::string_view text);

  const size_t maxLine_;
  const std::function<void(std::string_view)> onLine_;
  std::string partial_;  // the start of a line the next piece continues
  bool ended_ = false;
};

}  // namespace tarvo

// Which audit entries a view of the trail shows: those of one machine, with
// one status, whose meter, file name or operator holds a search text.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// The longest search text accepted, in bytes.
inline constexpr size_t kMaxEntrySearchBytes = 1000;

class EntryFilter {
 public:
  // Lets every entry through.
  EntryFilter() = default;
  // An empty machine, status or text does not filter. The text is trimmed and
  // compared ignoring case (full Unicode lower-casing of both sides).
  EntryFilter(std::string machine, std::string status, std::string_view text);

  bool MatchesAll() const { return machine_.empty() && status_.empty() && text_.empty(); }
  bool Matches(std::string_view machine, std::string_view status, std::string_view meter,
               std::string_view fileName, std::string_view operatorName) const;

  const std::string& machine() const { return machine_; }
  const std::string& status() const { return status_; }
  // The search text as compared: trimmed and lower-cased.
  const std::string& text() const { return text_; }

 private:
  bool holdsText(std::string_view field) const;

  std::string machine_;
  std::string status_;
  std::string text_;
};

}  // namespace tarvo

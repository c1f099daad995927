// Temporary folders for tests and benchmarks.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::testing {

// The folder <system temp>/name, emptied if it exists and created; returns
// its path. It stays after the call; the caller removes it.
std::string FreshFolder(std::string_view name);

// A fresh folder <system temp>/tarvo-<label>-<pid>-<n>, removed with its
// contents when the object ends. n counts the folders of this process, so
// two objects with one label never share a folder.
class TempFolder {
 public:
  explicit TempFolder(std::string_view label);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace tarvo::testing

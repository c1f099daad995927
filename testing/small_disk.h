// Runs code in a child process on a small private tmpfs, to see what file
// writes do when the disk is full. Linux only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tarvo::testing {

// Runs body(dir) in a forked child on a tmpfs of `bytes` mounted on a fresh
// folder dir, seen only by the child, and returns what body returned. When
// this machine allows no such mount, returns nullopt and sets *why, so the
// caller can skip. The child has 60 s.
std::optional<std::string> RunOnSmallDisk(
    size_t bytes, const std::function<std::string(const std::string& dir)>& body, std::string* why);

// Fills the file system that holds dir with one file until a write fails
// for want of space; false when it never does.
bool FillDisk(const std::string& dir);

}  // namespace tarvo::testing

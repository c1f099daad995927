// The recorded host sessions and other material kept beside the project
// (TARVO_SHARED_DIR, by default ../shared), and what the machine must
// provide: a test that misses one is skipped with a message naming it, or
// fails when the environment variable CI is "true", so that a CI run never
// passes without it.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// Full path of a file of the shared material.
std::string SharedMaterialPath(std::string_view relative);

// Empty when the file exists; otherwise the message that names it.
std::string MissingSharedMaterial(std::string_view relative);

bool RunningUnderCI();

}  // namespace tarvo

// In a test body: skips the test when the shared file is missing, or fails
// it under CI=true.
#define TARVO_REQUIRE_SHARED_MATERIAL(relative)                           \
  do {                                                                    \
    std::string tarvoMissing_ = ::tarvo::MissingSharedMaterial(relative); \
    if (!tarvoMissing_.empty()) {                                         \
      if (::tarvo::RunningUnderCI()) FAIL() << tarvoMissing_;             \
      GTEST_SKIP() << tarvoMissing_;                                      \
    }                                                                     \
  } while (0)

// In a test body: skips the test with the message when something the machine
// must provide is missing, or fails it under CI=true, where every test has to
// run.
#define TARVO_SKIP_OR_FAIL_UNDER_CI(message)            \
  do {                                                  \
    if (::tarvo::RunningUnderCI()) FAIL() << (message); \
    GTEST_SKIP() << (message);                          \
  } while (0)

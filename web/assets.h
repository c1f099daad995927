// The console's files, compiled into the program and served from memory.
#pragma once

#include <optional>
#include <string_view>

namespace tarvo {

// "index.html" (the page) and "ryx-crest.png" (the emblem).
std::optional<std::string_view> WebAsset(std::string_view name);

}  // namespace tarvo

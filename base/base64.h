// Standard base64 (RFC 4648, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

std::string Base64Encode(std::string_view data);
// nullopt for text that is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tarvo

#pragma once
// Standard base64 (RFC 4648 alphabet, padded, no line breaks). Decoding is strict: any byte
// outside the alphabet, including white space, or wrong padding rejects the whole text.

#include <optional>
#include <string>
#include <string_view>

namespace cg::platform {

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace cg::platform

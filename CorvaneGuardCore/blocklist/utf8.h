#pragma once
// UTF-8 repair for texts taken from downloaded bytes.

#include <string>
#include <string_view>

namespace cg::blocklist_detail {

// Valid sequences are copied; each maximal invalid subpart becomes U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace cg::blocklist_detail

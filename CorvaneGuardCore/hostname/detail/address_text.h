#pragma once
// Address text exactly as glibc's inet_ntop writes it, without its sprintf calls: the DNS
// parser formats every A and AAAA record on the connection path.

#include <cstdint>
#include <string>

namespace cg::hostname_detail {

std::string ipv4Text(const std::uint8_t* bytes);   // 4 bytes
std::string ipv6Text(const std::uint8_t* bytes);   // 16 bytes

}  // namespace cg::hostname_detail

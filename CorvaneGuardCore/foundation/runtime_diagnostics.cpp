/*
 * Reads the process's status text once, picks the resident, anonymous and swapped sizes out of it
 * by line name, and returns them in bytes. A missing or malformed resident or anonymous figure
 * discards the whole snapshot, while a swap figure that cannot be had counts as zero.
 */
#include "foundation/runtime_diagnostics.h"

#include <charconv>
#include <string_view>

#include "platform/files.h"

namespace cg {

namespace {
// The value of a "Name:   1234 kB" line, in bytes.
std::optional<std::uint64_t> kilobytesField(std::string_view text, std::string_view name) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        // The colon must follow the name directly, so a longer field name with the same beginning
        // does not match. The size test comes first and keeps the index in range.
        if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') continue;
        auto rest = line.substr(name.size() + 1);
        auto first = rest.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(first);
        std::uint64_t kb = 0;
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
        if (ec != std::errc() || std::string_view(ptr, rest.data() + rest.size()) != " kB") return std::nullopt;
        // Larger counts would lose their top bits in the shift by ten; 4 kB gives 4096.
        if (kb > (UINT64_MAX >> 10)) return std::nullopt;
        return kb << 10;
    }
    return std::nullopt;
}
}  // namespace

std::optional<RuntimeMemorySnapshot> RuntimeDiagnostics::currentProcessMemory(const std::filesystem::path& procRoot) {
    auto status = platform::readRegularFile(procRoot / "self" / "status", 1 << 20);
    if (!status) return std::nullopt;
    auto resident = kilobytesField(*status.bytes, "VmRSS");
    auto anonymous = kilobytesField(*status.bytes, "RssAnon");
    if (!resident || !anonymous) return std::nullopt;
    // Kernels without swap report no VmSwap line; nothing is swapped then.
    auto swapped = kilobytesField(*status.bytes, "VmSwap").value_or(0);
    return RuntimeMemorySnapshot{*resident, *anonymous + swapped};
}

}  // namespace cg

#pragma once
// The process's memory figures for the periodic runtime statistics.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace cg {

struct RuntimeMemorySnapshot {
    std::uint64_t residentSizeBytes = 0;
    // Memory the process alone is charged for: its anonymous resident pages plus those swapped out.
    std::uint64_t physicalFootprintBytes = 0;

    std::uint64_t residentSizeMB() const { return residentSizeBytes >> 20; }
    std::uint64_t physicalFootprintMB() const { return physicalFootprintBytes >> 20; }
};

struct RuntimeDiagnostics {
    // From <procRoot>/self/status; nothing when it cannot be read or lacks the figures.
    static std::optional<RuntimeMemorySnapshot> currentProcessMemory(const std::filesystem::path& procRoot = "/proc");
};

}  // namespace cg

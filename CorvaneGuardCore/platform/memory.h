#pragma once
// The allocator's side of memory: after a large piece of work (an import of many megabytes, most
// of all one refused half way) its freed memory stays in the process's heap unless handed back.

namespace cg::platform {

// Gives the memory the allocator holds free back to the system.
void releaseFreedMemory();

// Releases when it goes out of scope, so declared before the things a large piece of work
// builds, it runs after they are gone, however the work ended.
class ReleaseFreedMemoryAfterwards {
public:
    ReleaseFreedMemoryAfterwards() = default;
    ReleaseFreedMemoryAfterwards(const ReleaseFreedMemoryAfterwards&) = delete;
    ReleaseFreedMemoryAfterwards& operator=(const ReleaseFreedMemoryAfterwards&) = delete;
    ~ReleaseFreedMemoryAfterwards() { releaseFreedMemory(); }
};

}  // namespace cg::platform

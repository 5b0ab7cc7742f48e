#pragma once
// The allocator's side of memory: after a large piece of work (an import of many megabytes, most
// of all one refused half way) its freed memory stays in the process's heap unless handed back.

#include <cstddef>

namespace cg::platform {

// Gives the memory the allocator holds free back to the system.
void releaseFreedMemory();

// A list that went from before to after elements let go of enough to be worth handing back
// (a list of a few hundred thousand replaced by a few): the allocator keeps it otherwise.
inline bool aLargeListWent(std::size_t before, std::size_t after) { return before >= after + 10000; }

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

#pragma once
// The private process environment every test binary runs in.

#include "temp_dir.h"

namespace cg::testing {

// Points HOME, the XDG folders and the shared folder into `root`, and logs to stderr, so no
// test reads or writes the developer's real settings or journal.
void prepareTestEnvironment(const TempDir& root);

}  // namespace cg::testing

#pragma once
// Which program this process is. Each executable's main() sets its bundle identifier once,
// before any shared service is used; nothing else decides a role.

#include <string>

namespace cg::platform {

void setMainBundleIdentifier(std::string identifier);
// Empty until set.
std::string mainBundleIdentifier();

}  // namespace cg::platform

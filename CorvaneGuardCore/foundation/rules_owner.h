#pragma once
// Whose rules the filter host takes, as the app can tell from the same system facts the host
// reads (UserAccounts::consoleUser): the app says so where they are not its user's.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/user_accounts.h"

namespace cg {

// True while a seat manager (logind) runs: its seats folder holds its seats.
bool seatManagerRuns(const std::filesystem::path& seatsFolder = "/run/systemd/seats");

// Why the filter host takes none of uid's rules, in words for the person; none when it takes them.
std::optional<std::string> rulesNotTakenReason(const UserAccounts& accounts, uid_t uid, bool seatManagerRuns);

}  // namespace cg

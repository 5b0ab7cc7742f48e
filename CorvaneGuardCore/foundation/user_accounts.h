#pragma once
// What the trust check of an announced folder asks of the system: the user database and the
// user at the console (the active session of seat0). Tests put a fake in its place.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cg {

class UserAccounts {
public:
    virtual ~UserAccounts() = default;
    // The home directory recorded for the user; nothing for an unknown user or an empty home.
    virtual std::optional<std::string> homeDirectory(uid_t uid) const = 0;
    // The user of the active session on seat0 (logind); nothing when there is none. Where no
    // seat manager runs (no logind: containers, a system without systemd), the one local login
    // account of the machine stands for it; with two or more there is none.
    virtual std::optional<uid_t> consoleUser() const = 0;
    // True while a seat manager (logind) runs. A fake that names the console user stands for one.
    virtual bool hasSeatManager() const { return true; }

    // Where the system's answers are read; tests point them at files of their own.
    struct Files {
        std::filesystem::path seatsFolder = "/run/systemd/seats";  // present while logind runs
        std::filesystem::path passwd = "/etc/passwd";
        std::filesystem::path loginDefs = "/etc/login.defs";  // UID_MIN, UID_MAX
    };
    static std::shared_ptr<const UserAccounts> system();
    static std::shared_ptr<const UserAccounts> system(Files files);
};

}  // namespace cg

/*
 * Finds the user at the console and a user's home directory, and words the reason why a user's
 * rules are not taken. The console user comes from logind when its seats folder is populated, and
 * otherwise from the passwd file, filtered by uid range and shell. The accounts object keeps its
 * paths but no answers, so a change on the system shows at the next call.
 */
#include "foundation/user_accounts.h"

#include "foundation/rules_owner.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace cg {

namespace {

// UID_MIN and UID_MAX of login.defs, with Debian's defaults where the file does not say.
std::pair<uid_t, uid_t> loginUidRange(const std::filesystem::path& loginDefs) {
    uid_t low = 1000, high = 60000;
    // A file that cannot be opened ends the loop at once, which leaves 1000 to 60000.
    std::ifstream in(loginDefs);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        unsigned long value = 0;
        // Blank lines, comments and keys without a number after them are passed over; when a key
        // occurs twice, the later line wins.
        if (!(words >> key) || key.starts_with('#') || !(words >> value)) continue;
        if (key == "UID_MIN") low = static_cast<uid_t>(value);
        if (key == "UID_MAX") high = static_cast<uid_t>(value);
    }
    return {low, high};
}

bool isLoginShell(const char* shell) {
    std::string s = shell ? shell : "";
    if (s.empty()) return true;  // an empty shell field means /bin/sh
    return !s.ends_with("/nologin") && !s.ends_with("/false");
}

class SystemUserAccounts final : public UserAccounts {
public:
    explicit SystemUserAccounts(Files files) : files_(std::move(files)) {}

    // Asks the system's user database, so a passwd path given in Files has no effect here.
    std::optional<std::string> homeDirectory(uid_t uid) const override {
        long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
        struct passwd entry {};
        struct passwd* result = nullptr;
        // ERANGE means the entry did not fit: a 4096-byte buffer doubles up to eight times, to 1
        // MiB, and then the lookup gives up.
        while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        if (!result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
        // pw_dir points into buffer, so the text is copied before the buffer goes away.
        return std::string(result->pw_dir);
    }

    std::optional<uid_t> consoleUser() const override {
        if (seatManagerRuns(files_.seatsFolder)) {
            uid_t uid = 0;
            // A failure here, as with no active session, does not fall back to the sole login
            // account.
            if (::sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
            return uid;
        }
        return soleLoginAccount();
    }

    bool hasSeatManager() const override { return seatManagerRuns(files_.seatsFolder); }

private:
    // Only the local account database counts: an account that another user could add is added
    // by root, and a second one leaves no one whose rules the filter host takes.
    std::optional<uid_t> soleLoginAccount() const {
        const auto [low, high] = loginUidRange(files_.loginDefs);
        FILE* file = std::fopen(files_.passwd.c_str(), "re");
        if (!file) return std::nullopt;
        std::optional<uid_t> found;
        bool several = false;
        while (struct passwd* entry = ::fgetpwent(file)) {
            if (entry->pw_uid < low || entry->pw_uid > high || !isLoginShell(entry->pw_shell)) continue;
            // Entries sharing a uid count as one account: 1000 and 1000 give 1000, while 1000 and
            // 1001 give nothing.
            if (found && *found != entry->pw_uid) several = true;
            found = entry->pw_uid;
        }
        std::fclose(file);
        if (several) return std::nullopt;
        return found;
    }

    Files files_;
};

}  // namespace

std::shared_ptr<const UserAccounts> UserAccounts::system() {
    static auto accounts = std::make_shared<SystemUserAccounts>(Files{});
    return accounts;
}

std::shared_ptr<const UserAccounts> UserAccounts::system(Files files) {
    return std::make_shared<SystemUserAccounts>(std::move(files));
}

bool seatManagerRuns(const std::filesystem::path& seatsFolder) {
    // logind always keeps seat0 there; an empty folder is one left behind in an image, not logind.
    std::error_code ec;
    // is_empty gives false on an error, which would pass for a populated folder, so ec is checked
    // last.
    return std::filesystem::is_directory(seatsFolder, ec) && !std::filesystem::is_empty(seatsFolder, ec) && !ec;
}

std::optional<std::string> rulesNotTakenReason(const UserAccounts& accounts, uid_t uid, bool seatManager) {
    const auto console = accounts.consoleUser();
    // An empty console equals no uid, not even 0, so this needs no check for a value first.
    if (console == uid) return std::nullopt;
    const std::string notApplied = ", so your Block List, connection mode and other rules are not applied.";
    if (!seatManager) {
        return "No seat manager (logind) runs on this computer and it does not have exactly one login account, so "
               "the filter service cannot tell whose rules to take" + notApplied;
    }
    if (!console) return "The filter service takes the rules of the user at the console, and nobody is at it" + notApplied;
    return "The filter service takes the rules of the user at the console, who is another user" + notApplied;
}

}  // namespace cg

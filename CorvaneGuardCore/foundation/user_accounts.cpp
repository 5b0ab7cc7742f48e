#include "foundation/user_accounts.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace cg {

namespace {
class SystemUserAccounts final : public UserAccounts {
public:
    std::optional<std::string> homeDirectory(uid_t uid) const override {
        long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
        struct passwd entry {};
        struct passwd* result = nullptr;
        while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
        }
        if (!result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
        return std::string(result->pw_dir);
    }

    std::optional<uid_t> consoleUser() const override {
        uid_t uid = 0;
        if (::sd_seat_get_active("seat0", nullptr, &uid) < 0) return std::nullopt;
        return uid;
    }
};
}  // namespace

std::shared_ptr<const UserAccounts> UserAccounts::system() {
    static auto accounts = std::make_shared<SystemUserAccounts>();
    return accounts;
}

}  // namespace cg

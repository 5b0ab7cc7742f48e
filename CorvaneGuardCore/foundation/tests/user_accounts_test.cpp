/*
 * Checks who counts as the user at the console, and the message shown to a user whose rules the
 * filter host does not take. The first test writes account, login.defs and seat files into a
 * temporary folder and passes their paths to UserAccounts::system, so the accounts of the real
 * machine play no part. The second replaces the accounts with a fixed console user and goes
 * through the combinations with and without a seat manager.
 */
#include "foundation/user_accounts.h"

#include "foundation/rules_owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

using namespace cg;

namespace {

// Without logind the filter host refused every folder the app announced, so a Block List the
// app showed as on was never applied. The one login account of such a machine stands for the
// user at the console; a second one gives no one.
TEST(UserAccountsTest, WithoutASeatManagerOnlyTheOneLoginAccountIsAtTheConsole) {
    // These three accounts are in front of each case's own. Root has a real shell and still must
    // not count, or "one login account" would find two.
    const std::string system = "root:x:0:0:root:/root:/bin/bash\n"
                               "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                               "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    struct Case {
        const char* name;
        std::string passwd;
        std::string loginDefs;
        std::optional<uid_t> console;
        // False means that the seats folder does not exist at all, which must give the same
        // answers as an empty one.
        bool emptySeatsFolder = false;
    };
    // Accounts are counted by uid, so two names for 1000 are one account. A login shell alone is
    // not enough: www has one, but its uid 33 is too low. With the range 500 to 999 from
    // login.defs, alice at 500 is the one account and bob at 1000 falls outside.
    const Case cases[] = {
        {"one login account", system + "alice:x:1000:1000::/home/alice:/bin/bash\n", "", 1000},
        {"an empty shell is /bin/sh", system + "alice:x:1000:1000::/home/alice:\n", "", 1000},
        {"a second login account",
         system + "alice:x:1000:1000::/home/alice:/bin/bash\nbob:x:1001:1001::/home/bob:/bin/sh\n", "", std::nullopt},
        {"a second name for the same uid",
         system + "alice:x:1000:1000::/home/alice:/bin/bash\nal:x:1000:1000::/home/alice:/bin/bash\n", "", 1000},
        {"accounts that cannot log in do not count",
         system + "alice:x:1000:1000::/home/alice:/bin/bash\nsvc:x:1001:1001::/srv:/usr/sbin/nologin\n"
                  "lock:x:1002:1002::/srv:/bin/false\n",
         "", 1000},
        {"system accounts only", system + "www:x:33:33::/var/www:/bin/sh\n", "", std::nullopt},
        {"login.defs moves the range", system + "alice:x:500:500::/home/alice:/bin/bash\nbob:x:1000:1000::/home/bob:/bin/bash\n",
         "# comment\nUID_MIN   500\nUID_MAX  999\n", 500},
        // A container image kept an empty /run/systemd/seats: the host took nobody's rules.
        {"an empty seats folder is no seat manager", system + "alice:x:1000:1000::/home/alice:/bin/bash\n", "", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cg::testing::TempDir dir;
        UserAccounts::Files files;
        files.seatsFolder = dir.path() / "seats";
        files.passwd = dir.path() / "passwd";
        files.loginDefs = dir.path() / "login.defs";
        std::ofstream(files.passwd) << c.passwd;
        // Without a text no file is written, so these cases also cover a machine that has no
        // login.defs.
        if (!c.loginDefs.empty()) std::ofstream(files.loginDefs) << c.loginDefs;
        if (c.emptySeatsFolder) std::filesystem::create_directory(files.seatsFolder);
        EXPECT_EQ(UserAccounts::system(files)->consoleUser(), c.console);
        EXPECT_FALSE(seatManagerRuns(files.seatsFolder));
        // What the filter host's start asks before it takes a stored folder again.
        EXPECT_FALSE(UserAccounts::system(files)->hasSeatManager());
    }
    cg::testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "seats");
    // A single seat file in the folder is what turns the answer to true; the empty folder in the
    // cases above gave false.
    std::ofstream(dir.path() / "seats" / "seat0") << "IS_SEAT0=1\n";
    EXPECT_TRUE(seatManagerRuns(dir.path() / "seats"));
    // The account paths keep their defaults, as only the question about the seat manager is asked
    // here.
    UserAccounts::Files withLogind;
    withLogind.seatsFolder = dir.path() / "seats";
    EXPECT_TRUE(UserAccounts::system(withLogind)->hasSeatManager());
}

// Accounts reduced to a chosen console user. The answer about a home folder is a fixed "none",
// since the reasons tested below do not need one.
class ConsoleOnly final : public UserAccounts {
public:
    explicit ConsoleOnly(std::optional<uid_t> console) : console_(console) {}
    std::optional<std::string> homeDirectory(uid_t) const override { return std::nullopt; }
    std::optional<uid_t> consoleUser() const override { return console_; }

private:
    std::optional<uid_t> console_;
};

// The app says why the host applies none of its user's rules by the rule the host itself follows.
TEST(UserAccountsTest, WhyTheFilterHostTakesNoneOfAUsersRules) {
    struct Case {
        const char* name;
        std::optional<uid_t> console;
        bool seatManager;
        // No reason means that the host takes this user's rules.
        std::optional<std::string> reason;
    };
    const std::string notApplied = ", so your Block List, connection mode and other rules are not applied.";
    // The user asking is 1000 in each case. A match with the console user gives no reason, with or
    // without a seat manager. When nobody is at the console, the seat manager decides the wording:
    // with one, nobody is logged in there; without one, the host cannot tell whose rules to take.
    const Case cases[] = {
        {"at the console", 1000, true, std::nullopt},
        {"the one account without a seat manager", 1000, false, std::nullopt},
        {"another user at the console", 1001, true,
         "The filter service takes the rules of the user at the console, who is another user" + notApplied},
        {"nobody at the console", std::nullopt, true,
         "The filter service takes the rules of the user at the console, and nobody is at it" + notApplied},
        {"no seat manager and several accounts", std::nullopt, false,
         "No seat manager (logind) runs on this computer and it does not have exactly one login account, so the filter "
         "service cannot tell whose rules to take" + notApplied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rulesNotTakenReason(ConsoleOnly(c.console), 1000, c.seatManager), c.reason);
    }
}

}  // namespace

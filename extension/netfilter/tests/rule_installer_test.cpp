#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>

#include "fake_command_runner.h"
#include "netfilter/rule_installer.h"
#include "temp_dir.h"

namespace brenvik::extension {
namespace {

using testing::FakeCommandRunner;
using Argv = std::vector<std::string>;

bool isHookDelete(const FakeCommandRunner::Call& c) {
    return std::find(c.argv.begin(), c.argv.end(), "-D") != c.argv.end();
}

class RuleInstallerTest : public ::testing::Test {
protected:
    void SetUp() override { cg::testing::writeFile(acct(), "0\n"); }
    std::filesystem::path acct() const { return dir_ / "nf_conntrack_acct"; }
    std::string acctValue() const { return cg::testing::readFile(acct()); }

    cg::testing::TempDir dir_;
    FakeCommandRunner runner_;
};

// Several queues: every queueing rule spreads over all of them by CPU, never onto one alone.
TEST_F(RuleInstallerTest, SeveralQueuesAreBalancedByCPUInEveryQueueingRule) {
    FilterSettings settings;
    settings.queueNumber = 42;
    settings.queueCount = 4;
    RuleInstaller installer(runner_, settings, acct());
    const auto script = installer.restoreScript(IPFamily::v4);
    std::size_t queueing = 0;
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("NFQUEUE") == std::string::npos) continue;
        ++queueing;
        EXPECT_NE(line.find("-j NFQUEUE --queue-balance 42:45 --queue-cpu-fanout --queue-bypass"), std::string::npos) << line;
    }
    EXPECT_EQ(queueing, 10u);
}

TEST_F(RuleInstallerTest, ScriptQueuesNewConnectionsInspectionAndDNSAnswersAndRejectsResetMarks) {
    FilterSettings settings;
    settings.queueNumber = 42;
    RuleInstaller installer(runner_, settings, acct());
    for (auto family : {IPFamily::v4, IPFamily::v6}) {
        const auto script = installer.restoreScript(family);
        const std::string queue = "-j NFQUEUE --queue-num 42 --queue-bypass";
        for (const std::string& line : std::vector<std::string>{
                 std::string(":BRENVIK-OUT - [0:0]"),
                 std::string(":BRENVIK-IN - [0:0]"),
                 "-A BRENVIK-OUT -o lo -j RETURN",
                 "-A BRENVIK-IN -i lo -j RETURN",
                 "-A BRENVIK-OUT -p tcp -m mark --mark 0x1000000/0x1000000 -j REJECT --reject-with tcp-reset",
                 "-A BRENVIK-IN -m mark --mark 0x1000000/0x1000000 -j DROP",
                 "-A BRENVIK-OUT -m mark --mark 0x2000000/0x2000000 -j CONNMARK --set-xmark 0x2000000/0x2000000",
                 "-A BRENVIK-IN -m mark --mark 0x4000000/0x4000000 -j CONNMARK --set-xmark 0x0/0x2000000",
                 "-A BRENVIK-OUT -m mark ! --mark 0x0/0x6000000 -j RETURN",
                 "-A BRENVIK-OUT -p tcp --syn " + queue,
                 "-A BRENVIK-IN -p tcp --syn " + queue,
                 "-A BRENVIK-IN -p udp -m conntrack --ctstate NEW " + queue,
                 "-A BRENVIK-IN -p udp --sport 53 -m conntrack --ctstate ESTABLISHED " + queue,
                 "-A BRENVIK-IN -p tcp --sport 53 -m conntrack --ctstate ESTABLISHED " + queue,
                 "-A BRENVIK-OUT -m connmark --mark 0x2000000/0x2000000 -m conntrack --ctdir ORIGINAL -m connbytes "
                 "--connbytes 0:8 --connbytes-dir original --connbytes-mode packets " + queue,
                 "-A BRENVIK-IN -p tcp --tcp-flags SYN NONE -m connmark --mark 0x2000000/0x2000000 -m conntrack --ctdir REPLY "
                 "-m connbytes --connbytes 0:8 --connbytes-dir reply --connbytes-mode packets " + queue,
                 std::string("-I OUTPUT 1 -j BRENVIK-OUT"),
                 std::string("-I INPUT 1 -j BRENVIK-IN"),
                 std::string("COMMIT")}) {
            EXPECT_NE(script.find(line + "\n"), std::string::npos) << line;
        }
        // The mark rules come before any queueing, so a repeated packet is never queued again.
        EXPECT_LT(script.find("-A BRENVIK-OUT -m mark ! --mark"), script.find("-A BRENVIK-OUT -p tcp --syn"));
        // Every SYN, whatever conntrack makes of it: one on the ports of a connection whose end
        // conntrack missed is ESTABLISHED to it, and passed unqueued.
        EXPECT_EQ(script.find("-p tcp -m conntrack --ctstate NEW"), std::string::npos);
        EXPECT_LT(script.find("-A BRENVIK-IN -m mark ! --mark"), script.find("-A BRENVIK-IN -p udp --sport 53"));
        EXPECT_EQ(script.find("-A BRENVIK-OUT -p udp --sport 53"), std::string::npos);
    }
    EXPECT_NE(installer.restoreScript(IPFamily::v4).find("-s 127.0.0.0/8 -d 127.0.0.0/8 -j RETURN"), std::string::npos);
    EXPECT_NE(installer.restoreScript(IPFamily::v6).find("-s ::1/128 -d ::1/128 -j RETURN"), std::string::npos);
}

TEST_F(RuleInstallerTest, InstallClearsLeftoversFirstThenRestoresBothFamiliesAndTurnsOnAccounting) {
    // Nothing is left over: every replacement and removal, in one go or step by step, fails.
    RuleInstaller installer(runner_, {}, acct());
    const auto isRemoval = [&](const FakeCommandRunner::Call& c) {
        return c.input == installer.removalScript() || c.input == installer.replacementScript(IPFamily::v4) ||
               c.input == installer.replacementScript(IPFamily::v6) || isHookDelete(c);
    };
    runner_.answer = [&](const FakeCommandRunner::Call& c) {
        return c.argv[0].find("restore") != std::string::npos && !isRemoval(c) ? 0 : 1;
    };
    ASSERT_TRUE(installer.install());

    std::vector<Argv> restores;
    std::size_t firstRestore = runner_.calls.size();
    for (std::size_t i = 0; i < runner_.calls.size(); ++i) {
        if (runner_.calls[i].argv[0].find("restore") != std::string::npos && !isRemoval(runner_.calls[i])) {
            restores.push_back(runner_.calls[i].argv);
            firstRestore = std::min(firstRestore, i);
        }
    }
    EXPECT_EQ(restores, (std::vector<Argv>{{"iptables-restore", "--noflush", "-w"}, {"ip6tables-restore", "--noflush", "-w"}}));
    ASSERT_GT(firstRestore, 0u);
    for (std::size_t i = 0; i < firstRestore; ++i) EXPECT_NE(runner_.calls[i].argv[0].find("tables"), std::string::npos);
    EXPECT_EQ(runner_.calls[0].input, installer.replacementScript(IPFamily::v4));
    EXPECT_EQ(runner_.calls[1].input, installer.removalScript());
    EXPECT_EQ(runner_.calls[2].argv, (Argv{"iptables", "-w", "-t", "filter", "-D", "OUTPUT", "-j", "BRENVIK-OUT"}));
    EXPECT_EQ(acctValue(), "1\n");

    runner_.calls.clear();
    installer.remove();
    EXPECT_EQ(acctValue(), "0\n");
}

// A start after a crash removed the rules left in place, then installed its own: nothing was
// filtered in between, and conntrack, idle without rules, missed the ends of connections, whose
// ports later took new SYNs for established ones. The rules are replaced where they stand.
TEST_F(RuleInstallerTest, AStartAfterACrashReplacesTheRulesLeftInOneTransactionPerFamily) {
    const auto original = dir_ / "conntrack_acct.original";
    {
        RuleInstaller crashed(runner_, {}, acct(), original);
        ASSERT_TRUE(crashed.install());
    }
    runner_.calls.clear();
    RuleInstaller installer(runner_, {}, acct(), original);
    ASSERT_TRUE(installer.install());
    ASSERT_EQ(runner_.calls.size(), 2u);
    EXPECT_EQ(runner_.calls[0].argv, (Argv{"iptables-restore", "--noflush", "-w"}));
    EXPECT_EQ(runner_.calls[0].input, installer.replacementScript(IPFamily::v4));
    EXPECT_EQ(runner_.calls[1].argv, (Argv{"ip6tables-restore", "--noflush", "-w"}));
    EXPECT_EQ(runner_.calls[1].input, installer.replacementScript(IPFamily::v6));
    for (auto family : {IPFamily::v4, IPFamily::v6}) {
        const auto script = installer.replacementScript(family);
        EXPECT_NE(script.find("-D OUTPUT -j BRENVIK-OUT\n-I OUTPUT 1 -j BRENVIK-OUT\n"), std::string::npos) << script;
        EXPECT_NE(script.find("-D INPUT -j BRENVIK-IN\n-I INPUT 1 -j BRENVIK-IN\n"), std::string::npos) << script;
        EXPECT_NE(script.find(":BRENVIK-OUT - [0:0]\n"), std::string::npos);
    }
    EXPECT_EQ(acctValue(), "1\n");
    installer.remove();
    EXPECT_EQ(acctValue(), "0\n");
}

// A stop ran sixteen commands, each tens of milliseconds or more: the host took seconds to end.
// What an install made goes in one transaction per family.
TEST_F(RuleInstallerTest, RemovingAnIntactInstallIsOneTransactionPerFamily) {
    RuleInstaller installer(runner_, {}, acct());
    ASSERT_TRUE(installer.install());
    runner_.calls.clear();
    installer.remove();
    ASSERT_EQ(runner_.calls.size(), 2u);
    EXPECT_EQ(runner_.calls[0].argv, (Argv{"iptables-restore", "--noflush", "-w"}));
    EXPECT_EQ(runner_.calls[1].argv, (Argv{"ip6tables-restore", "--noflush", "-w"}));
    const std::string script = "*filter\n-D OUTPUT -j BRENVIK-OUT\n-D INPUT -j BRENVIK-IN\n-F BRENVIK-OUT\n-F BRENVIK-IN\n"
                               "-X BRENVIK-OUT\n-X BRENVIK-IN\nCOMMIT\n";
    for (const auto& call : runner_.calls) EXPECT_EQ(call.input, script);
    EXPECT_EQ(acctValue(), "0\n");
}

// A stop with filtering off ran ten failing commands (each removal, then its steps one by one),
// and the host took over a second to end: rules already removed are not removed again.
TEST_F(RuleInstallerTest, RulesRemovedAlreadyAreNotRemovedAgainUntilTheNextInstall) {
    RuleInstaller installer(runner_, {}, acct());
    installer.remove();  // a start with filtering off clears what a crashed run left
    EXPECT_FALSE(runner_.calls.empty());
    runner_.calls.clear();
    installer.remove();  // its stop
    EXPECT_TRUE(runner_.calls.empty());

    ASSERT_TRUE(installer.install());
    EXPECT_EQ(acctValue(), "1\n");
    runner_.calls.clear();
    installer.remove();
    EXPECT_EQ(runner_.calls.size(), 2u);
    EXPECT_EQ(acctValue(), "0\n");
}

TEST_F(RuleInstallerTest, RemoveDeletesEveryHookThenFlushesAndDeletesTheChains) {
    int outputHooksLeft = 2;  // a crashed run hooked the chain twice
    runner_.answer = [&](const FakeCommandRunner::Call& c) {
        if (c.argv[0] != "iptables") return 1;
        if (isHookDelete(c)) return c.argv[5] == "OUTPUT" && outputHooksLeft-- > 0 ? 0 : 1;
        return 0;
    };
    RuleInstaller installer(runner_, {}, acct());
    installer.remove();
    std::vector<Argv> v4;
    for (const auto& c : runner_.calls)
        if (c.argv[0] == "iptables") v4.push_back(c.argv);
    const std::vector<Argv> expected = {
        {"iptables", "-w", "-t", "filter", "-D", "OUTPUT", "-j", "BRENVIK-OUT"},
        {"iptables", "-w", "-t", "filter", "-D", "OUTPUT", "-j", "BRENVIK-OUT"},
        {"iptables", "-w", "-t", "filter", "-D", "OUTPUT", "-j", "BRENVIK-OUT"},
        {"iptables", "-w", "-t", "filter", "-D", "INPUT", "-j", "BRENVIK-IN"},
        {"iptables", "-w", "-t", "filter", "-F", "BRENVIK-OUT"},
        {"iptables", "-w", "-t", "filter", "-X", "BRENVIK-OUT"},
        {"iptables", "-w", "-t", "filter", "-F", "BRENVIK-IN"},
        {"iptables", "-w", "-t", "filter", "-X", "BRENVIK-IN"},
    };
    EXPECT_EQ(v4, expected);
    // No chain of the other family exists: flushing fails, so no delete is tried.
    for (const auto& c : runner_.calls) {
        if (c.argv[0] == "ip6tables") {
            EXPECT_EQ(std::count(c.argv.begin(), c.argv.end(), "-X"), 0);
        }
    }
    EXPECT_EQ(acctValue(), "0\n");  // install never ran: the switch is left alone
}

TEST_F(RuleInstallerTest, AFailedFamilyRemovesWhatWasInstalledAndReportsFailure) {
    bool v4Installed = false;
    RuleInstaller installer(runner_, {}, acct());
    const std::string removal = installer.removalScript();
    runner_.answer = [&](const FakeCommandRunner::Call& c) {
        if (c.input == removal) return c.argv[0] == "iptables-restore" && v4Installed ? 0 : 1;
        if (c.argv[0] == "iptables-restore") {
            v4Installed = true;
            return 0;
        }
        if (c.argv[0] == "ip6tables-restore") return 2;
        return 1;
    };
    EXPECT_FALSE(installer.install());
    ASSERT_TRUE(v4Installed);
    const auto restoreAt = std::find_if(runner_.calls.begin(), runner_.calls.end(),
                                        [&](const auto& c) { return c.argv[0] == "ip6tables-restore" && c.input != removal; });
    const bool removedAfter = std::any_of(restoreAt, runner_.calls.end(), [&](const auto& c) {
        return c.argv[0] == "iptables-restore" && c.input == removal;
    });
    EXPECT_TRUE(removedAfter);
    EXPECT_EQ(acctValue(), "0\n");  // accounting handed back too
}

// The value from before is kept on disk: a run that crashed with accounting on is followed by
// one whose stop (or start with filtering off) hands the old value back.
TEST_F(RuleInstallerTest, AccountingIsHandedBackAfterACrashedRun) {
    const auto original = dir_ / "conntrack_acct.original";
    {
        RuleInstaller crashed(runner_, {}, acct(), original);
        ASSERT_TRUE(crashed.install());
        EXPECT_EQ(acctValue(), "1\n");
        EXPECT_EQ(cg::testing::readFile(original), "0\n");
        // Gone without remove().
    }
    {
        RuleInstaller next(runner_, {}, acct(), original);
        ASSERT_TRUE(next.install());
        EXPECT_EQ(acctValue(), "1\n");
        next.remove();
        EXPECT_EQ(acctValue(), "0\n");
        EXPECT_FALSE(std::filesystem::exists(original));
    }
    {
        RuleInstaller crashed(runner_, {}, acct(), original);
        ASSERT_TRUE(crashed.install());
    }
    RuleInstaller filteringOff(runner_, {}, acct(), original);
    filteringOff.remove();
    EXPECT_EQ(acctValue(), "0\n");
}

TEST_F(RuleInstallerTest, AccountingAlreadyOnIsLeftOn) {
    cg::testing::writeFile(acct(), "1\n");
    RuleInstaller installer(runner_, {}, acct());
    ASSERT_TRUE(installer.install());
    installer.remove();
    EXPECT_EQ(acctValue(), "1\n");
}

}  // namespace
}  // namespace brenvik::extension

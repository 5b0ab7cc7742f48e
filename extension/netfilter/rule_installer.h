#pragma once
// Installs the filter host's iptables and ip6tables rules in chains of its own, hooked first in
// OUTPUT and INPUT, and removes them again (also what a crashed run left behind).

#include <filesystem>
#include <optional>
#include <string>

#include "netfilter/command_runner.h"
#include "netfilter/filter_settings.h"
#include "netfilter/ip_address.h"

namespace brenvik::extension {

class RuleInstaller {
public:
    static constexpr const char* kConntrackAccountingPath = "/proc/sys/net/netfilter/nf_conntrack_acct";

    static constexpr const char* kOriginalAccountingFileName = "conntrack_acct.original";

    // originalAccountingFile keeps the accounting switch's value from before install turned it
    // on, so that a run after a crash still hands it back; empty: kept in memory only.
    RuleInstaller(CommandRunner& runner, FilterSettings settings,
                  std::filesystem::path conntrackAccountingPath = kConntrackAccountingPath,
                  std::filesystem::path originalAccountingFile = {});

    // Removes leftovers, turns conntrack accounting on and installs both families. On failure
    // whatever was installed is removed again and false is returned.
    bool install();
    // Removes the chains and their hooks, unless this installer removed them already and has
    // not installed since; restores the accounting switch when an install (of this run or of
    // one that crashed) turned it on.
    void remove();

    // The iptables-restore input for one family.
    std::string restoreScript(IPFamily family) const;
    // The same, replacing the chains and hooks a run left in place in one transaction; it fails
    // as a whole where they are not there.
    std::string replacementScript(IPFamily family) const;
    // The iptables-restore input that removes the hooks and chains an install made, in one go.
    std::string removalScript() const;
    const FilterSettings& settings() const { return settings_; }

private:
    std::string script(IPFamily family, bool replacing) const;
    bool replaceLeftovers();
    bool installFamily(IPFamily family);
    void removeFamily(IPFamily family);
    bool enableConntrackAccounting();
    void restoreConntrackAccounting();

    CommandRunner& runner_;
    FilterSettings settings_;
    std::filesystem::path accountingPath_;
    std::filesystem::path originalAccountingFile_;
    std::optional<std::string> previousAccounting_;
    // Until the first removal a crashed run's rules may be there.
    bool rulesMayBeInstalled_ = true;
};

}  // namespace brenvik::extension

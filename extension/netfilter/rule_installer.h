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

    RuleInstaller(CommandRunner& runner, FilterSettings settings,
                  std::filesystem::path conntrackAccountingPath = kConntrackAccountingPath);

    // Removes leftovers, turns conntrack accounting on and installs both families. On failure
    // whatever was installed is removed again and false is returned.
    bool install();
    // Removes the chains and their hooks; restores the accounting switch when install turned it on.
    void remove();

    // The iptables-restore input for one family.
    std::string restoreScript(IPFamily family) const;
    const FilterSettings& settings() const { return settings_; }

private:
    bool installFamily(IPFamily family);
    void removeFamily(IPFamily family);
    bool enableConntrackAccounting();

    CommandRunner& runner_;
    FilterSettings settings_;
    std::filesystem::path accountingPath_;
    std::optional<std::string> previousAccounting_;
};

}  // namespace brenvik::extension

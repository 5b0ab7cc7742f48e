#include "netfilter/rule_installer.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/logger.h"
#include "platform/files.h"

namespace brenvik::extension {

namespace {

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

const char* restoreTool(IPFamily f) { return f == IPFamily::v4 ? "iptables-restore" : "ip6tables-restore"; }
const char* tool(IPFamily f) { return f == IPFamily::v4 ? "iptables" : "ip6tables"; }
const char* familyName(IPFamily f) { return f == IPFamily::v4 ? "IPv4" : "IPv6"; }

// u32 tests for a TCP packet without payload: IPv4 with a 20-byte header and a total length of
// 40 (no options) or 52 with a data offset of 8 (timestamps); IPv6 with TCP right after the
// fixed header and a payload length of 20 or 32 with the same data offsets.
std::array<const char*, 2> pureAcknowledgements(IPFamily f) {
    if (f == IPFamily::v4) return {"0>>24=0x45&&0&0xFFFF=40", "0>>24=0x45&&0&0xFFFF=52&&32>>28=8"};
    return {"4>>8=0x1406", "4>>8=0x2006&&52>>28=8"};
}

// A hook or chain that is already gone is the normal case here; a few rounds also clear
// duplicate hooks that repeated crashes may have left.
constexpr int kMaximumHookRemovals = 16;

}  // namespace

RuleInstaller::RuleInstaller(CommandRunner& runner, FilterSettings settings, std::filesystem::path conntrackAccountingPath,
                             std::filesystem::path originalAccountingFile)
    : runner_(runner),
      settings_(std::move(settings)),
      accountingPath_(std::move(conntrackAccountingPath)),
      originalAccountingFile_(std::move(originalAccountingFile)) {}

std::string RuleInstaller::restoreScript(IPFamily family) const { return script(family, false); }

std::string RuleInstaller::replacementScript(IPFamily family) const { return script(family, true); }

std::string RuleInstaller::script(IPFamily family, bool replacing) const {
    const auto& s = settings_;
    const std::string queue = s.queueCount > 1 ? "-j NFQUEUE --queue-balance " + std::to_string(s.queueNumber) + ":" +
                                                     std::to_string(s.queueNumber + s.queueCount - 1) +
                                                     " --queue-cpu-fanout --queue-bypass"
                                               : "-j NFQUEUE --queue-num " + std::to_string(s.queueNumber) + " --queue-bypass";
    const std::string reset = hex(s.resetMark) + "/" + hex(s.resetMark);
    const std::string inspect = hex(s.inspectMark) + "/" + hex(s.inspectMark);
    const std::string inspectDone = hex(s.inspectDoneMark) + "/" + hex(s.inspectDoneMark);
    const std::string eitherInspectMark = "0x0/" + hex(s.inspectMark | s.inspectDoneMark);
    const auto inspectLimit = [&](const char* direction) {
        return "-m connbytes --connbytes 0:" + std::to_string(s.inspectPacketCount) + " --connbytes-dir " + direction +
               " --connbytes-mode packets";
    };
    const std::string loopback = family == IPFamily::v4 ? "127.0.0.0/8" : "::1/128";
    std::ostringstream out;
    out << "*filter\n";
    out << ":" << s.outputChain << " - [0:0]\n";
    out << ":" << s.inputChain << " - [0:0]\n";
    const struct {
        const std::string& chain;
        const char* interfaceOption;
        const char* hook;
    } chains[] = {{s.outputChain, "-o", "OUTPUT"}, {s.inputChain, "-i", "INPUT"}};
    for (const auto& c : chains) {
        const std::string a = "-A " + c.chain + " ";
        // Loopback traffic is never filtered.
        out << a << c.interfaceOption << " lo -j RETURN\n";
        out << a << "-s " << loopback << " -d " << loopback << " -j RETURN\n";
        // A packet sent back with the reset mark ends its connection.
        out << a << "-p tcp -m mark --mark " << reset << " -j REJECT --reject-with tcp-reset\n";
        out << a << "-m mark --mark " << reset << " -j DROP\n";
        // A packet sent back with an inspect mark turns inspection of its connection on or off,
        // then passes without being queued again.
        out << a << "-m mark --mark " << inspect << " -j CONNMARK --set-xmark " << inspect << "\n";
        out << a << "-m mark --mark " << inspectDone << " -j CONNMARK --set-xmark 0x0/" << hex(s.inspectMark) << "\n";
        out << a << "-m mark ! --mark " << eitherInspectMark << " -j RETURN\n";
        if (c.chain == s.inputChain) {
            // DNS answers feed the DNS cache; they are always accepted.
            out << a << "-p udp --sport 53 -m conntrack --ctstate ESTABLISHED " << queue << "\n";
            out << a << "-p tcp --sport 53 -m conntrack --ctstate ESTABLISHED " << queue << "\n";
        }
        // New connections, and the first packets of connections whose hostname is looked for. A
        // TCP connection opens with a SYN whatever conntrack makes of it: conntrack follows a
        // namespace only while some rule needs it, so a connection whose end it missed (before
        // the rules, or while a restart replaced them) stays ESTABLISHED to it, and a new SYN on
        // those ports is then no NEW connection and went by unqueued.
        out << a << "-p tcp --syn " << queue << "\n";
        out << a << "-p udp -m conntrack --ctstate NEW " << queue << "\n";
        // A bare acknowledgement has nothing to read a name from, so it passes without a trip
        // through the queue: the common ones (no TCP options, or timestamps only) are known
        // empty when the packet's length is just its headers'.
        for (const char* empty : pureAcknowledgements(family)) {
            out << a << "-p tcp --tcp-flags SYN,FIN,RST,ACK ACK -m connmark --mark " << inspect << " -m u32 --u32 " << empty
                << " -j RETURN\n";
        }
        out << a << "-m connmark --mark " << inspect << " -m conntrack --ctdir ORIGINAL " << inspectLimit("original") << " "
            << queue << "\n";
        // The other end's first TCP packets too, its answer to the SYN aside (every connection
        // would wait for it): a server that speaks first says that no name will come.
        out << a << "-p tcp --tcp-flags SYN NONE -m connmark --mark " << inspect << " -m conntrack --ctdir REPLY "
            << inspectLimit("reply") << " " << queue << "\n";
        // Declared again, with --noflush, the chains are emptied and refilled in this transaction.
        if (replacing) out << "-D " << c.hook << " -j " << c.chain << "\n";
        out << "-I " << c.hook << " 1 -j " << c.chain << "\n";
    }
    out << "COMMIT\n";
    return out.str();
}

bool RuleInstaller::install() {
    // The rules of a run that crashed are replaced where they stand: removed first, nothing was
    // filtered until the new ones were in, and conntrack, which follows the namespace only while
    // a rule needs it, missed the ends of the connections closed meanwhile.
    const bool replaced = rulesMayBeInstalled_ && replaceLeftovers();
    if (!replaced) {
        remove();
        rulesMayBeInstalled_ = true;
    }
    if (!enableConntrackAccounting()) {
        cg::NELogger::error("[Filter] could not turn on conntrack accounting at " + accountingPath_.string());
    }
    if (!replaced) {
        for (IPFamily family : {IPFamily::v4, IPFamily::v6}) {
            if (!installFamily(family)) {
                remove();
                return false;
            }
        }
    }
    cg::NELogger::info(std::string("[Filter] rules ") + (replaced ? "replaced" : "installed") + ", queue " +
                       std::to_string(settings_.queueNumber));
    return true;
}

bool RuleInstaller::replaceLeftovers() {
    // A family replaced before the other failed is removed with the rest by the install after.
    for (IPFamily family : {IPFamily::v4, IPFamily::v6}) {
        if (!runner_.run({restoreTool(family), "--noflush", "-w"}, replacementScript(family)).succeeded()) return false;
    }
    return true;
}

bool RuleInstaller::installFamily(IPFamily family) {
    const auto result = runner_.run({restoreTool(family), "--noflush", "-w"}, restoreScript(family));
    if (!result.succeeded()) {
        cg::NELogger::error(std::string("[Filter] installing the ") + familyName(family) + " rules failed: " + result.output);
        return false;
    }
    return true;
}

void RuleInstaller::remove() {
    // Where nothing is installed each family's removal fails and its steps are tried one by one:
    // ten commands, over a second at a stop with filtering off.
    if (rulesMayBeInstalled_) {
        for (IPFamily family : {IPFamily::v4, IPFamily::v6}) removeFamily(family);
        rulesMayBeInstalled_ = false;
    }
    restoreConntrackAccounting();
}

void RuleInstaller::restoreConntrackAccounting() {
    std::optional<std::string> original = previousAccounting_;
    if (!original && !originalAccountingFile_.empty()) {
        // Left by a run that turned accounting on and never got to hand it back.
        auto stored = cg::platform::readRegularFile(originalAccountingFile_, 64);
        if (stored && (*stored.bytes == "0\n" || *stored.bytes == "1\n")) original = stored.bytes->substr(0, 1);
    }
    if (original) {
        std::ofstream out(accountingPath_);
        out << *original << "\n";
        out.flush();
        if (!out) {
            // Kept for the next try.
            cg::NELogger::error("[Filter] could not restore conntrack accounting at " + accountingPath_.string());
            return;
        }
    }
    previousAccounting_.reset();
    if (!originalAccountingFile_.empty()) cg::platform::removeFileIfPresent(originalAccountingFile_);
}

std::string RuleInstaller::removalScript() const {
    const auto& s = settings_;
    std::ostringstream out;
    out << "*filter\n";
    out << "-D OUTPUT -j " << s.outputChain << "\n";
    out << "-D INPUT -j " << s.inputChain << "\n";
    for (const auto* chain : {&s.outputChain, &s.inputChain}) out << "-F " << *chain << "\n";
    for (const auto* chain : {&s.outputChain, &s.inputChain}) out << "-X " << *chain << "\n";
    out << "COMMIT\n";
    return out.str();
}

void RuleInstaller::removeFamily(IPFamily family) {
    // One transaction for what an install made: every call of the tool costs tens of
    // milliseconds (more while others hold the lock), and a stop should be quick. It fails as a
    // whole when something is missing or a second hook is left, and the steps below take over.
    if (runner_.run({restoreTool(family), "--noflush", "-w"}, removalScript()).succeeded()) return;
    const struct {
        const std::string& chain;
        const char* hook;
    } hooks[] = {{settings_.outputChain, "OUTPUT"}, {settings_.inputChain, "INPUT"}};
    for (const auto& h : hooks) {
        for (int i = 0; i < kMaximumHookRemovals; ++i) {
            if (!runner_.run({tool(family), "-w", "-t", "filter", "-D", h.hook, "-j", h.chain}, {}).succeeded()) break;
        }
    }
    for (const auto& h : hooks) {
        if (runner_.run({tool(family), "-w", "-t", "filter", "-F", h.chain}, {}).succeeded()) {
            runner_.run({tool(family), "-w", "-t", "filter", "-X", h.chain}, {});
        }
    }
}

bool RuleInstaller::enableConntrackAccounting() {
    std::string current;
    {
        std::ifstream in(accountingPath_);
        if (!in) return false;
        std::getline(in, current);
    }
    if (current == "1") return true;
    if (current != "0") return false;
    // Kept on disk before the switch moves, so that even a crash right after leaves it known.
    if (!originalAccountingFile_.empty() && cg::platform::writeFileAtomically(originalAccountingFile_, current + "\n", 0600)) {
        return false;
    }
    std::ofstream out(accountingPath_);
    out << "1\n";
    out.flush();
    if (!out) return false;
    previousAccounting_ = current;
    return true;
}

}  // namespace brenvik::extension

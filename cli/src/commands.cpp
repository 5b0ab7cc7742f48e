// The command tree: what each command declares to the parser, what it checks on its own, and the
// one tool call it builds.

#include "cli.h"

#include "automation/arguments.h"
#include "automation/catalog.h"
#include "automation/client.h"
#include "automation/locator.h"
#include "automation/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace brenvik::cli {

namespace {

using automation::AutomationJSON;
using automation::AutomationToolCatalog::bandwidthTimeframes;
using automation::AutomationToolCatalog::ruleStatuses;
using automation::AutomationToolCatalog::timeRanges;
using Object = AutomationJSON::Object;
namespace Tool = automation::AutomationToolName;

// A check a command makes on its own inputs; reported like the parser's usage errors.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The separator goes in only once the result holds text, so none leads or trails: {"dns",
// "background"} with ", " gives "dns, background". An empty list gives an empty string, and empty
// values at the front leave no separator behind.
std::string joined(const std::vector<std::string>& values, std::string_view separator) {
    std::string result;
    for (const auto& value : values) {
        if (!result.empty()) result += separator;
        result += value;
    }
    return result;
}

// Works on its own copy of the text, so the caller's word stays as typed and can still be quoted
// in an error message.
std::string replacing(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// Keeps the order and any duplicates as typed. An empty list becomes an empty JSON array, not a
// missing key, so callers whose list is optional test for emptiness first and leave the key out.
AutomationJSON strings(const std::vector<std::string>& values) {
    AutomationJSON::Array array;
    for (const auto& value : values) array.emplace_back(value);
    return AutomationJSON(std::move(array));
}

// Adds without overflow, which is undefined for signed numbers. The room left is therefore tested
// before the addition: max - b cannot overflow when b is positive, nor min - b when b is negative.
// 120 + 600 gives 720, while 120 plus the largest 64-bit value gives that largest value again. The
// `call` command needs this because its second number comes from JSON the user typed.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
    return a + b;
}

// A whole number as typed: digits after an optional minus sign, within the 64-bit range. The
// parser's own conversion would clamp a number out of range, or read an empty word as 0.
const CLI::Validator& wholeNumber() {
    // Built at the first use and shared by every numeric option afterwards. By the parser's
    // convention an empty string means the value is accepted and any other string is the error
    // message. "INT" is the type name shown in the help.
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            std::int64_t value = 0;
            const char* end = text.data() + text.size();
            // from_chars skips no spaces and takes no plus sign, and it stops at the first
            // character that doesn't fit. Its stop position therefore has to be compared with the
            // end: "12x" converts to 12 but stops at the x, and is refused below.
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // Three ways to fail share one message: no text at all, no number or one outside 64
            // bits (9223372036854775808 is one too many), and characters left over after the
            // number.
            if (text.empty() || error != std::errc() || stop != end) return "'" + text + "' is not a whole number in range";
            return {};
        },
        "INT");
    return validator;
}

// Mode words typed on the command line, after lower-casing and "_" to "-".
std::optional<std::string> automationModeName(std::string_view word) {
    // Keys are lower case with hyphens because the lookup brings the typed word into that form
    // first; a key with an underscore or a capital could not be found. The values are the mode
    // names sent to the tool, and several words may lead to the same one.
    static const std::map<std::string, std::string, std::less<>> modes{
        {"allow-all", "allow_all"},
        {"allow", "allow_all"},
        {"allowall", "allow_all"},
        {"require-approval", "require_approval"},
        {"ask", "require_approval"},
        {"approval", "require_approval"},
        {"require", "require_approval"},
        {"block-all", "block_all"},
        {"block", "block_all"},
        {"blockall", "block_all"},
    };
    // "Require_Approval" is lowered to "require_approval", turned into "require-approval" and
    // found, which gives "require_approval". A word outside the table gives nullopt, and the
    // caller makes the usage error because it still has the original spelling.
    const auto found = modes.find(replacing(automation::text::lowercased(word), '_', '-'));
    if (found == modes.end()) return std::nullopt;
    return found->second;
}

// The setting words, named as the app's settings name them on Linux.
const std::vector<std::pair<std::string, std::string>>& settingKeys() {
    // First the word typed on the command line, then the key sent to the update tool. The two
    // often differ, so a new setting needs both. The first halves also appear, sorted, in the
    // error for an unknown setting, and are written out by hand in the help of `settings set`.
    static const std::vector<std::pair<std::string, std::string>> keys{
        {"block-list", "block_list_enabled"},
        {"system-programs", "allow_apple_programs"},
        {"dns", "allow_dns_traffic"},
        {"launch-at-login", "launch_at_login"},
        {"hide-taskbar-entry", "hide_dock_icon"},
        {"tray-status", "show_status_in_menu_bar"},
        {"background", "run_in_background"},
    };
    return keys;
}

// Earlier words of three settings, still accepted so that scripts keep working; never listed.
const std::vector<std::pair<std::string, std::string>>& settingAliases() {
    // Kept apart from settingKeys() because that table feeds the error message. Each key here must
    // also be in that table, or typing the key itself would not be recognised by settingKey.
    static const std::vector<std::pair<std::string, std::string>> aliases{
        {"apple-programs", "allow_apple_programs"},
        {"hide-dock-icon", "hide_dock_icon"},
        {"menu-bar-status", "show_status_in_menu_bar"},
    };
    return aliases;
}

// Tries the current words, then the earlier ones, then the keys themselves. "DNS" is lowered and
// found in the first table; "apple-programs" is found in the second; "allow-dns-traffic" is in
// neither and matches only as the key "allow_dns_traffic". The result is the key to send, or
// nullopt for an unknown word.
std::optional<std::string> settingKey(std::string_view word) {
    const std::string lowered = automation::text::lowercased(word);
    // The pointers lead to function-local statics, which last until the program ends, so no table
    // is copied for the lookup.
    for (const auto* table : {&settingKeys(), &settingAliases()}) {
        for (const auto& [setting, key] : *table) {
            if (setting == lowered) return key;
        }
    }
    // Hyphens become underscores only for this last comparison. The words above are spelled with
    // hyphens and have to be compared before the change, or "tray-status" would turn into
    // "tray_status" and match nothing.
    const std::string asKey = replacing(lowered, '-', '_');
    for (const auto& [setting, key] : settingKeys()) {
        if (key == asKey) return key;
    }
    return std::nullopt;
}

// The result has three states: true, false, and nullopt for a word in neither list. Callers must
// test for nullopt before using the value, because a mistyped word would otherwise count as "off"
// and change a setting.
std::optional<bool> onOffValue(std::string_view word) {
    const std::string lowered = automation::text::lowercased(word);
    for (const char* on : {"on", "true", "yes", "1", "enable", "enabled"}) {
        if (lowered == on) return true;
    }
    for (const char* off : {"off", "false", "no", "0", "disable", "disabled"}) {
        if (lowered == off) return false;
    }
    return std::nullopt;
}

// Goes over the catalogue twice: once to find the longest name, once to write the lines padded to
// it, so that the titles line up. If the longest name has 20 characters, a name of 12 gets 8
// spaces and then the fixed two. Required parameters are written bare, optional ones in brackets.
std::string toolsListing() {
    const auto& tools = automation::AutomationToolCatalog::tools();
    std::size_t width = 0;
    // Width is counted in characters, not in bytes, here and in the padding below. Both must use
    // the same count: the subtraction is unsigned and stays at zero or above only because width is
    // the largest of these very counts.
    for (const auto& tool : tools) width = std::max(width, automation::text::characterCount(tool.name()));
    std::string listing;
    for (const auto& tool : tools) {
        std::string line = tool.name();
        line.append(width - automation::text::characterCount(tool.name()), ' ');
        line += "  " + tool.title();
        if (!tool.parameters().empty()) {
            line += " \u2014";
            for (const auto& parameter : tool.parameters()) {
                line += parameter.isRequired() ? " " + parameter.name() : " [" + parameter.name() + "]";
            }
        }
        listing += line + "\n";
    }
    return listing;
}

// Gives the tools in the same catalogue order as toolsListing, with the description and input
// schema in place of title and parameter names. The line feed is part of the result because the
// text goes to standard output as it is.
std::string toolsJSON() {
    AutomationJSON::Array array;
    for (const auto& tool : automation::AutomationToolCatalog::tools()) {
        array.push_back(AutomationJSON::object({
            {"name", tool.name()},
            {"description", tool.description()},
            {"read_only", tool.isReadOnly()},
            {"input_schema", tool.inputSchema()},
        }));
    }
    return AutomationJSON(std::move(array)).encodedString(true) + "\n";
}

// Reads one command line. The constructor declares all commands and binds their options to state
// objects; parse() lets CLI11 fill that state and run the chosen command's callback, which leaves
// a ToolCall in call_ or finished text in printed_; parse() then turns whichever is set into a
// ParsedCommand. Callbacks capture `this` and the parser writes into members, so the object must
// stay at one address, and it is meant for one parse, since typed values remain in the state.
class CommandTree {
public:
    // Only declares commands: no tool call is built and no text printed here. paths is kept by
    // reference and must outlive the tree, because the command bodies read it later, during
    // parse().
    CommandTree(const PathContext& paths, const std::function<std::string()>& version)
        : paths_(paths), root_("Control Brenvik from Terminal and scripts.", std::string(programName)) {
        // The exit codes listed here repeat the ExitCode constants by hand, so a change to one
        // needs the same change in the other.
        root_.footer(
            "Turn on Brenvik \u203a Settings \u203a MCP first. Brenvik opens in the background when a command needs it. "
            "Add --json to any command for machine-readable output.\n\n"
            "Exit codes: 0 success, 1 the command failed, 3 not found, 64 the command line was wrong, 69 Brenvik can't be "
            "reached (off, not installed or not running with --no-launch).");
        // Hands over the function, not a string, so that it runs only when --version is typed. The
        // parser reports that as a CLI::Success, which parse() catches.
        root_.set_version_flag("--version", version);
        // Zero is allowed so that the bare program name reaches the end of parse() and shows the
        // help instead of an error. One is the upper limit because call_ holds a single call.
        root_.require_subcommand(0, 1);
        // brenvik-cli [--json] command: the two options also go before the command, for every
        // command that takes them.
        addGlobalOptions(&root_, rootOptions_);
        // The order of these calls is the order of the commands in the help text. They come after
        // the settings of the root, since subcommands take over some of those when they are
        // created.
        addStatusAndMode();
        addPending();
        addDecisions();
        addBlockList();
        addBlocklists();
        addAllowList();
        addActivity();
        addTraffic();
        addSettings();
        addTransfer();
        addWindows();
        addCatalogue();
    }

    // Ends in one of four ways: help or version text, a usage error, finished text from `tools`,
    // or a call to make. Only the last sets parsed.call, so the caller can tell from that field
    // whether anything is left to do. The arguments are taken by value because a default
    // subcommand may be inserted.
    ParsedCommand parse(std::vector<std::string> arguments) {
        insertDefaultSubcommand(arguments);
        ParsedCommand parsed;
        // CLI11 reads its arguments from the back.
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        // The command bodies run inside this parse too, so both the parser's errors and the
        // UsageError of a body come out here. CLI::Success derives from CLI::ParseError, so its
        // handler must stand first or the general one would take help and version as well.
        try {
            root_.parse(reversed);
        } catch (const CLI::Success& success) {
            std::ostringstream out, err;
            // exit() writes the help or version text into the two streams given to it, which keeps
            // this method free of direct output: printing stays with the caller.
            parsed.exitCode = root_.exit(success, out, err);
            parsed.standardOutput = out.str();
            parsed.standardError = err.str();
            return parsed;
        } catch (const CLI::ParseError& error) {
            // An error with code 0 is an end without failure, so its output is kept as a normal
            // result instead of becoming a usage error.
            if (error.get_exit_code() == 0) {
                std::ostringstream out, err;
                parsed.exitCode = root_.exit(error, out, err);
                parsed.standardOutput = out.str();
                return parsed;
            }
            // The parser's own exit codes are dropped here. Scripts see 64 for any wrong command
            // line, whether the parser or a command's own check refused it.
            return usageFailure(error.what());
        } catch (const UsageError& error) {
            // Thrown by a body while it built its call, before call_ was assigned, so no call
            // exists at this point.
            return usageFailure(error.what());
        }
        // Tested before call_ because the `tools` command answers from the built-in catalogue and
        // leaves call_ empty; without this test it would end in the root help below.
        if (printed_) {
            parsed.standardOutput = *printed_;
            return parsed;
        }
        if (!call_) {
            // The root has no body: alone, it shows its help.
            parsed.standardOutput = root_.help();
            return parsed;
        }
        // The options before the command and those after it are joined with "or": `brenvik-cli
        // --json status` and `brenvik-cli status --json` give the same call, and giving the option
        // twice does no harm. This has to wait until parsing is done, when both places are known.
        call_->options.json = call_->options.json || rootOptions_.json;
        call_->options.noLaunch = call_->options.noLaunch || rootOptions_.noLaunch;
        parsed.call = std::move(call_);
        return parsed;
    }

private:
    // The message goes to the error text and the output stays empty, so a script that captures the
    // output gets nothing it could mistake for an answer. With no call set, nothing is sent
    // either.
    static ParsedCommand usageFailure(const std::string& message) {
        ParsedCommand parsed;
        parsed.exitCode = ExitCode::usage;
        parsed.standardError = diagnosticLine(message);
        return parsed;
    }

    // A group word followed by nothing it knows runs its default subcommand with the rest.
    void insertDefaultSubcommand(std::vector<std::string>& arguments) const {
        // Worked example: "--json block-list --search ads" skips --json, finds the group at index
        // 1, sees that "--search" is no subcommand, and becomes "--json block-list list --search
        // ads". "block-list add x" is left alone. This must happen before parsing, because a group
        // insists on a subcommand.
        std::size_t word = 0;
        while (word < arguments.size() && (arguments[word] == "--json" || arguments[word] == "--no-launch")) ++word;
        // Nothing but global options, or nothing at all: leave it for the root help. The lookup
        // below would otherwise read past the end.
        if (word == arguments.size()) return;
        const auto group = groups_.find(arguments[word]);
        // Single commands, unknown words and options such as --version are no groups; the parser
        // deals with them unchanged.
        if (group == groups_.end()) return;
        if (arguments.size() > word + 1) {
            const std::string& next = arguments[word + 1];
            // Help is excepted so that `pending --help` describes the whole group and not just its
            // default subcommand. A mistyped subcommand is not excepted: "settings foo" becomes
            // "settings get foo", and the parser then complains about "foo".
            if (next == "-h" || next == "--help" || group->second.subcommands.contains(next)) return;
        }
        // The position just behind the group word is valid even when that word is the last one, so
        // `pending` alone becomes `pending list`.
        arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(word + 1), group->second.defaultSubcommand);
    }

    // Creates the state that a command's options write to. Options keep references to its fields
    // and are filled long after the add method has returned, so the state must not be a local
    // variable; held_ keeps it until the tree is gone. The state starts value-initialised, so even
    // a plain bool begins as false.
    template <typename State>
    std::shared_ptr<State> hold() {
        auto state = std::make_shared<State>();
        held_.push_back(state);
        return state;
    }

    // Declares a word that has subcommands, such as `pending`. defaultSubcommand must be the name
    // of a leaf added to this group afterwards, since insertDefaultSubcommand puts that word into
    // the command line unchecked.
    CLI::App* group(const std::string& name, const std::string& abstract, const std::string& defaultSubcommand,
                    const std::string& discussion = {}) {
        CLI::App* command = root_.add_subcommand(name, abstract);
        // Subcommands would otherwise inherit the root's discussion.
        command->footer(discussion);
        // Exactly one subcommand is demanded. A bare group word still works because the default
        // has been inserted by the time the parser looks.
        command->require_subcommand(1);
        // Creates the group's entry; leaf() later adds the subcommand names to the same entry,
        // found by the same name.
        groups_[name].defaultSubcommand = defaultSubcommand;
        return command;
    }

    // A command that calls a tool: it carries --json and --no-launch after its own options.
    CLI::App* leaf(CLI::App* parent, const std::string& name, const std::string& abstract, const std::string& discussion = {}) {
        CLI::App* command = parent->add_subcommand(name, abstract);
        // Set even when empty, for the same reason as in group(): a command without a discussion
        // would otherwise show the root's text on exit codes.
        command->footer(discussion);
        // insertDefaultSubcommand knows a subcommand only through this set. If "add" were missing
        // from it, "block-list add x" would turn into "block-list list add x". Commands directly
        // under the root belong to no group and are not recorded.
        if (parent != &root_) groups_[parent->get_name()].subcommands.insert(name);
        return command;
    }

    // leaf() does not do this itself: each command calls it after its own options, so that these
    // two come last in its help. The parser writes into the given options later, so they must live
    // as long as the tree, as rootOptions_ and anything from hold() do.
    void addGlobalOptions(CLI::App* command, GlobalOptions& options) {
        command->add_flag("--json", options.json, "Print the result as JSON.");
        command->add_flag("--no-launch", options.noLaunch, "Fail instead of starting Brenvik when it isn't running.");
    }

    // Registers the body: build() runs after parsing and may throw UsageError.
    void onRun(CLI::App* command, std::function<ToolCall()> build) {
        // The callback runs only for the command that was typed, so at most one build fills call_.
        // If build throws, the assignment doesn't happen and the exception travels through the
        // parser to parse().
        command->callback([this, build = std::move(build)] { call_ = build(); });
    }

    // Every call in this tree is put together here, so that the timeout limit applies to all of
    // them. The field `after` keeps its default; a command that needs another value sets it on the
    // result.
    static ToolCall makeCall(std::string_view tool, Object arguments, const GlobalOptions& options, double timeout = defaultTimeout) {
        ToolCall call;
        call.tool = std::string(tool);
        call.arguments = std::move(arguments);
        call.options = options;
        // The seconds may come straight from the user's JSON through `call`, and may then be huge
        // or negative, so they are limited here and not left to each command.
        call.timeout = automation::AutomationClient::clampedRequestTimeout(timeout);
        return call;
    }

    // Each command has its own rule for when a value is a path; all of them make a path absolute
    // the same way.
    std::string path(std::string_view value) const { return normalizedPath(value, paths_); }
    // A value that starts like a path (/, ~, ./, ../ and no "://") is made absolute; anything
    // else goes as typed.
    std::string pathOrAsTyped(const std::string& value) const {
        // "./uv" is made absolute from the current directory, while "firefox-esr" and "bin/uv"
        // stay as they are, since neither starts like a path. The path has to be resolved here
        // because the receiving app does not share the terminal's current directory.
        return automation::AutomationValues::isAppPath(value) ? path(value) : value;
    }
    // App selection: a value that starts like a path or holds a "/" anywhere names a file.
    std::string selectedApp(const std::string& value) const {
        // Wider than pathOrAsTyped: "bin/uv" counts as a file here because of the slash in the
        // middle and is resolved from the current directory. A plain "firefox-esr" has no slash
        // and stays a name.
        return automation::AutomationValues::isAppPath(value) || value.find('/') != std::string::npos ? path(value) : value;
    }

    // The three filters that several activity commands share. add() must run before addTo(),
    // because it sets the option pointers; the options themselves belong to the parser.
    struct ActivityOptions {
        std::string range, search, status;
        CLI::Option *rangeOption = nullptr, *searchOption = nullptr, *statusOption = nullptr;

        void add(CLI::App* command) {
            // The allowed words come from the same catalogue that describes the tools, so a wrong
            // word is refused by the parser before any call is built, and the list isn't repeated
            // here.
            rangeOption = command->add_option("--range", range, "How far back to look.")->check(CLI::IsMember(timeRanges()));
            searchOption = command->add_option("--search", search, "Only apps or destinations containing this text.");
            statusOption = command->add_option("--status", status, "Only connections Brenvik allows, blocks or would ask about.")
                               ->check(CLI::IsMember(ruleStatuses()));
        }
        // Asks each option whether it was typed instead of testing its text for emptiness. A
        // filter that wasn't typed leaves its key out of the call, while one typed with an empty
        // text is still sent.
        void addTo(Object& arguments) const {
            if (rangeOption->count()) arguments["time_range"] = range;
            if (searchOption->count()) arguments["search"] = search;
            if (statusOption->count()) arguments["status"] = status;
        }
    };

    // Names one app in one of two ways, and the command body must call validate() before addTo().
    // Digits without --pid are taken as an app name, not as a process.
    struct AppSelection {
        std::string app;
        std::int64_t pid = 0;
        CLI::Option *appOption = nullptr, *pidOption = nullptr;

        void add(CLI::App* command) {
            appOption = command->add_option("app", app, "The app's name, desktop entry id or path.");
            pidOption = command->add_option("--pid", pid, "The pid of a running process instead.")->check(wholeNumber());
        }
        // The two counts are compared as yes or no. They are equal when both ways were used or
        // neither was, and both cases are refused: `app firefox-esr --pid 4242` as well as plain
        // `app`.
        void validate() const {
            if ((appOption->count() > 0) == (pidOption->count() > 0)) throw UsageError("Name an app, or pass --pid.");
        }
        // After validate() exactly one of these keys is set. The tree is passed in because this
        // nested struct has no access to the path context on its own.
        void addTo(Object& arguments, const CommandTree& tree) const {
            if (appOption->count()) arguments["app"] = tree.selectedApp(app);
            if (pidOption->count()) arguments["pid"] = pid;
        }
    };

    // For commands that filter by time alone. The help text is a parameter because the range
    // covers something different in each of them; the accepted words are the same as in
    // ActivityOptions.
    struct RangeOption {
        std::string range;
        CLI::Option* option = nullptr;
        void add(CLI::App* command, const std::string& help) {
            option = command->add_option("--range", range, help)->check(CLI::IsMember(timeRanges()));
        }
        void addTo(Object& arguments) const {
            if (option->count()) arguments["time_range"] = range;
        }
    };

    // An optional whole number. Zero is a value like any other: `--limit 0` sends 0, while leaving
    // the option out sends no key. The check covers the form and the 64-bit range, nothing
    // narrower; a command with tighter limits tests them in its body.
    struct Number {
        std::int64_t value = 0;
        CLI::Option* option = nullptr;
        void add(CLI::App* command, const std::string& name, const std::string& help) {
            option = command->add_option(name, value, help)->check(wholeNumber());
        }
        void addTo(Object& arguments, const std::string& key) const {
            if (option->count()) arguments[key] = value;
        }
    };

    // A text that knows whether it was typed. It serves options and positional words alike,
    // depending on whether the name given to add() has leading dashes. given() reads the option
    // pointer, so add() has to come first.
    struct Text {
        std::string value;
        CLI::Option* option = nullptr;
        void add(CLI::App* command, const std::string& name, const std::string& help) {
            option = command->add_option(name, value, help);
        }
        bool given() const { return option->count() > 0; }
    };

    // Each block declares one command, and the braces let all of them use the names `state` and
    // `command`. The body's lambda captures the shared pointer by value, so it stays valid when
    // the block ends. The other add methods follow the same pattern.
    void addStatusAndMode() {
        {
            auto state = hold<GlobalOptions>();
            CLI::App* command = leaf(&root_, "status", "Show the version, the connection mode, the filter service and the list counts.");
            addGlobalOptions(command, *state);
            onRun(command, [state] { return makeCall(Tool::getStatus, {}, *state); });
        }
        {
            // A type local to the block is enough, since the lambda below is the one reader of its
            // fields after parsing.
            struct State {
                Text mode;
                GlobalOptions options;
            };
            auto state = hold<State>();
            CLI::App* command = leaf(&root_, "mode", "Show or switch the connection mode.",
                                     "allow-all: everything is allowed except the Block List.\n"
                                     "block-all: everything is blocked except the Allow List and the enabled exceptions.\n"
                                     "require-approval: apps that aren't on a list wait for approval (see `pending`).");
            state->mode.add(command, "mode", "allow-all, block-all or require-approval (ask). Omit it to show the current mode.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // Without a word this is a pure query: it reads all settings, the same call that
                // `settings get` makes. The mode changes only when a word was typed and
                // recognised.
                if (!state->mode.given()) return makeCall(Tool::getSettings, {}, state->options);
                const auto mode = automationModeName(state->mode.value);
                if (!mode) {
                    // Quotes the word as typed, not the lowered form used for the lookup, so the
                    // user recognises it. The short forms in the table, such as "block", are
                    // accepted but not listed.
                    throw UsageError("Unknown mode '" + state->mode.value + "'. Use allow-all, block-all or require-approval.");
                }
                return makeCall(Tool::setConnectionMode, {{"mode", *mode}}, state->options);
            });
        }
    }

    // The two decisions, allow and block, come from one loop because they differ in wording, tool
    // and one flag. `wait` stands apart since it has its own timeout and exit status.
    void addPending() {
        CLI::App* pending = group("pending", "Connections waiting for approval in Require Approval mode.", "list");
        {
            auto state = hold<GlobalOptions>();
            CLI::App* command = leaf(pending, "list", "Show the apps waiting for approval and where they tried to connect.");
            addGlobalOptions(command, *state);
            onRun(command, [state] { return makeCall(Tool::listPendingConnections, {}, *state); });
        }
        // Shared by allow and block. untilQuit is bound to a flag only for block, so for allow it
        // keeps its false and the key is not sent.
        struct Decide {
            std::vector<std::string> ids, destinations;
            bool all = false, untilQuit = false;
            GlobalOptions options;
        };
        for (const bool allow : {true, false}) {
            // Created inside the loop, so each of the two commands writes to its own object.
            auto state = hold<Decide>();
            CLI::App* command =
                allow ? leaf(pending, "allow", "Allow waiting apps (adds them to the Allow List and records the decision).",
                             "Example: brenvik-cli pending allow ~/.local/bin/uv")
                      : leaf(pending, "block", "Block waiting apps (adds them to the Block List and records the decision).");
            const std::string verb = allow ? "Allow" : "Block";
            // Not marked required, because --all stands in for the names; the body checks that one
            // of the two was given.
            command->add_option("ids", state->ids, "Request IDs, or an app's name, desktop entry id, path or pid.");
            command->add_flag("--all", state->all, allow ? "Allow every waiting app." : "Block every waiting app.");
            // An option that fills a list would normally swallow all the words that follow. With
            // extra arguments off it takes one word each time: in `pending allow --destination
            // a.example.com uv`, "uv" is left over for the ids. Two destinations need the option
            // twice.
            command->add_option("--destination", state->destinations,
                                verb + " only this domain or IP, for this app only (repeat for more). Its other connections "
                                       "keep waiting.")
                ->allow_extra_args(false);
            if (!allow) {
                command->add_flag("--until-quit", state->untilQuit,
                                  "Block the apps only until they quit (Block Until Quit). They must be running.");
            }
            addGlobalOptions(command, state->options);
            onRun(command, [this, state, allow] {
                // Neither names nor --all is refused, because guessing would decide about apps the
                // user didn't mention. Giving both is let through, and both keys are then sent.
                if (!state->all && state->ids.empty()) {
                    throw UsageError(allow ? "Name the apps to allow, or pass --all." : "Name the apps to block, or pass --all.");
                }
                Object arguments;
                std::vector<std::string> ids;
                // Only values that start like a path change. Request IDs, names and pids pass as
                // typed, pids as strings too, because they all travel in one list.
                for (const auto& value : state->ids) ids.push_back(pathOrAsTyped(value));
                // Empty lists and unset flags are left out, so that the call holds just what was
                // typed.
                if (!ids.empty()) arguments["ids"] = strings(ids);
                if (state->all) arguments["all"] = true;
                if (!state->destinations.empty()) arguments["destinations"] = strings(state->destinations);
                if (state->untilQuit) arguments["until_quit"] = true;
                return makeCall(allow ? Tool::allowPendingConnections : Tool::blockPendingConnections, std::move(arguments),
                                state->options);
            });
        }
        {
            // The default of 60 seconds is used, and also sent, when --timeout isn't typed.
            struct Wait {
                std::int64_t timeout = 60;
                bool onlyNew = false;
                GlobalOptions options;
            };
            auto state = hold<Wait>();
            CLI::App* command = leaf(pending, "wait", "Wait until an app needs approval, then show it.",
                                     "Exits with 3 when nothing asked before the timeout, so a script can loop or alert "
                                     "someone, and with 1 when Brenvik isn't (or stops being) in Require Approval mode, where "
                                     "nothing waits for approval.");
            command->add_option("--timeout", state->timeout, "Seconds to wait (1-600).")->check(wholeNumber());
            command->add_flag("--only-new", state->onlyNew, "Ignore apps that were already waiting.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // The validator on the option checks only that this is a whole number, so the
                // range is tested here. It must come before the 60 is added below: with the limit
                // of 600 that sum cannot overflow.
                if (state->timeout < 1 || state->timeout > 600) throw UsageError("--timeout must be between 1 and 600 seconds.");
                // The client waits a minute longer than the tool. With --timeout 600 the tool may
                // take 600 seconds and the client gives it 660, so that the tool's own "nothing
                // asked" answer arrives before the client gives up. Both arguments are sent even
                // at their defaults.
                ToolCall call = makeCall(Tool::waitForPendingConnections,
                                         {{"timeout_seconds", state->timeout}, {"only_new", state->onlyNew}}, state->options,
                                         static_cast<double>(state->timeout + 60));
                // makeCall leaves this at `nothing`, so it is set afterwards. It asks for the exit
                // status to follow the answer, which is what the help text promises with its 3 and
                // 1.
                call.after = AfterCall::pendingWaitStatus;
                return call;
            });
        }
    }

    // `list` reads the decisions; the three commands that change them take the same arguments and
    // are built from a small table.
    void addDecisions() {
        CLI::App* decisions = group("decisions", "The App Connection Decisions of Require Approval mode.", "list");
        {
            struct List {
                Text search;
                Number limit;
                GlobalOptions options;
            };
            auto state = hold<List>();
            CLI::App* command = leaf(decisions, "list", "Show the decisions, newest first, and who made them.");
            state->search.add(command, "--search", "Only decisions whose app or destination contains this text.");
            state->limit.add(command, "--limit", "Maximum number of decisions.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                Object arguments;
                // Search and limit are independent, and each is sent only when typed.
                if (state->search.given()) arguments["search"] = state->search.value;
                state->limit.addTo(arguments, "limit");
                return makeCall(Tool::listDecisions, std::move(arguments), state->options);
            });
        }
        struct Change {
            std::vector<std::string> ids;
            GlobalOptions options;
        };
        // One command that changes decisions. An empty action marks removal, which is a tool of
        // its own; any other action is passed as a value to the update tool.
        struct Row {
            std::string name, abstract, idsHelp, action;
        };
        const std::vector<Row> rows{
            {"allow", "Change decisions to allow.", "Decision IDs (the 8 characters `decisions list` shows are enough).", "allow"},
            {"block", "Change decisions to block.", "Decision IDs.", "block"},
            {"remove", "Remove decisions and their rules, so Brenvik asks again.", "Decision IDs.", ""},
        };
        for (const auto& row : rows) {
            auto state = hold<Change>();
            CLI::App* command = leaf(decisions, row.name, row.abstract);
            // Required by the parser, so the body can rely on at least one ID and has no check of
            // its own.
            command->add_option("ids", state->ids, row.idsHelp)->required();
            addGlobalOptions(command, state->options);
            // The action is copied into the lambda. The table is a local variable and is gone by
            // the time the body runs, so a reference to the row would dangle.
            onRun(command, [state, action = row.action] {
                Object arguments{{"ids", strings(state->ids)}};
                // Removal takes the IDs alone. Returning here keeps the "action" key out of that
                // call.
                if (action.empty()) return makeCall(Tool::removeDecisions, std::move(arguments), state->options);
                arguments["action"] = action;
                return makeCall(Tool::updateDecisions, std::move(arguments), state->options);
            });
        }
    }

    // The input of both `add` and `remove`, for either list. untilQuit is bound to a flag only for
    // adding to the Block List; elsewhere it stays false, and removeRules doesn't look at it.
    struct RuleChange {
        std::vector<std::string> values;
        Text app;
        bool untilQuit = false;
        GlobalOptions options;
    };

    // Adding: values that start like a path go to "apps" (made absolute); everything else,
    // "ads.example.com/" and URLs included, goes to "domains" as typed for the app to reduce to
    // its host. --app always names a file.
    ToolCall addRules(std::string_view tool, const RuleChange& state) const {
        // Example: "ads.example.com /usr/bin/foo" gives domains ["ads.example.com"] and apps
        // ["/usr/bin/foo"]. Each list keeps the typed order. The parser demands at least one
        // value, so at least one of the two is filled.
        std::vector<std::string> apps, domains;
        for (const auto& value : state.values) {
            if (automation::AutomationValues::isAppPath(value)) {
                apps.push_back(path(value));
            } else {
                domains.push_back(value);
            }
        }
        Object arguments;
        if (!apps.empty()) arguments["apps"] = strings(apps);
        if (!domains.empty()) arguments["domains"] = strings(domains);
        // Goes through path() without first asking whether it looks like one, so `--app foo` means
        // the file foo in the current directory and not an app of that name.
        if (state.app.given()) arguments["app"] = path(state.app.value);
        if (state.untilQuit) arguments["until_quit"] = true;
        return makeCall(tool, std::move(arguments), state.options);
    }

    // Removing: rule IDs as typed under "ids", other values under "values" (those that start
    // like a path made absolute). --app always names a file.
    ToolCall removeRules(std::string_view tool, const RuleChange& state) const {
        std::vector<std::string> ids, values;
        for (const auto& value : state.values) {
            // The ID test comes first, so a value that fits the form of a rule ID is treated as
            // one even if it could also be read as a name. Only what fails the test is considered
            // as a path or domain.
            if (automation::AutomationValues::isRuleID(value)) {
                ids.push_back(value);
            } else {
                values.push_back(pathOrAsTyped(value));
            }
        }
        Object arguments;
        if (!ids.empty()) arguments["ids"] = strings(ids);
        if (!values.empty()) arguments["values"] = strings(values);
        if (state.app.given()) arguments["app"] = path(state.app.value);
        return makeCall(tool, std::move(arguments), state.options);
    }

    // Gives a list its `list`, `add` and `remove`. The parameter block chooses the tools and the
    // wording and is captured by value in each body. The list must come from group(), since leaf()
    // records the new names under it.
    void addRuleList(CLI::App* list, bool block) {
        {
            struct Search {
                Text search;
                GlobalOptions options;
            };
            auto state = hold<Search>();
            CLI::App* command =
                leaf(list, "list", block ? "Show the blocked domains, IPs and apps." : "Show the allowed domains, IPs and apps.");
            // The search text is optional; without it the whole list is asked for.
            state->search.add(command, "--search", "Only rules containing this text.");
            addGlobalOptions(command, state->options);
            onRun(command, [state, block] {
                Object arguments;
                if (state->search.given()) arguments["search"] = state->search.value;
                return makeCall(block ? Tool::listBlockRules : Tool::listAllowRules, std::move(arguments), state->options);
            });
        }
        {
            auto state = hold<RuleChange>();
            CLI::App* command =
                block ? leaf(list, "add", "Block domains, IPs or apps (turns the Block List on).",
                             "Example: brenvik-cli block-list add ads.example.com '*.tracker.example' /usr/bin/foo\n"
                             "Only for one app: brenvik-cli block-list add example.com --app \"/opt/Foo Browser/foo-browser\"")
                      : leaf(list, "add", "Allow domains, IPs or apps.",
                             "Example: brenvik-cli allow-list add example.com /usr/local/bin/uv");
            command
                ->add_option("values", state->values,
                             "Domains (wildcards like *.example.com work), IPs, or paths to apps and executables starting with "
                             "/, ~ or ./.")
                ->required();
            state->app.add(command, "--app",
                           block ? "Block the domains for this app only (the path of its executable). Other apps can still reach "
                                   "them."
                                 : "Allow the domains for this app only (the path of its executable).");
            // The flag is declared for the Block List alone, so `allow-list add --until-quit` is
            // refused by the parser as an unknown option.
            if (block) {
                command->add_flag("--until-quit", state->untilQuit,
                                  "Block the apps only until they quit (Block Until Quit). They must be running.");
            }
            addGlobalOptions(command, state->options);
            // `this` is captured as well because addRules needs the path context to make paths
            // absolute. The state is read when the body runs, after the parser has filled it.
            onRun(command, [this, state, block] { return addRules(block ? Tool::addBlockRules : Tool::addAllowRules, *state); });
        }
        {
            // A state separate from the one for `add`, although the type is the same, so the
            // options of the two commands don't write to the same fields.
            auto state = hold<RuleChange>();
            CLI::App* command = leaf(list, "remove", "Remove rules by ID, domain or path.");
            command->add_option("values", state->values, "Rule IDs (8 characters are enough), domains or paths.")->required();
            state->app.add(command, "--app", "Remove only the domain rules for this app.");
            addGlobalOptions(command, state->options);
            onRun(command, [this, state, block] {
                return removeRules(block ? Tool::removeBlockRules : Tool::removeAllowRules, *state);
            });
        }
    }

    // Adds `enable` and `disable` to the three shared rule commands. The Block List can be
    // switched as a whole through a setting; addAllowList stops at the shared three.
    void addBlockList() {
        CLI::App* list = group("block-list", "Show or change the Block List's own rules (see also `blocklists`).", "list");
        addRuleList(list, true);
        for (const bool enable : {true, false}) {
            auto state = hold<GlobalOptions>();
            CLI::App* command = enable ? leaf(list, "enable", "Turn the Block List on.")
                                       : leaf(list, "disable", "Turn the Block List off (its rules are kept).");
            addGlobalOptions(command, *state);
            // Makes the same call as `settings set block-list on` or `off`: the same tool and the
            // same key, so the two ways must keep using one name for the key.
            onRun(command, [state, enable] { return makeCall(Tool::updateSettings, {{"block_list_enabled", enable}}, *state); });
        }
    }

    void addAllowList() {
        CLI::App* list = group(
            "allow-list", "Show or change the Allow List (used by Block All and Require Approval, and to unblock what a blocklist blocks).",
            "list");
        addRuleList(list, false);
    }

    // Covers whole downloaded lists, as opposed to the single rules of addBlockList. The group
    // words differ only in the hyphen, `blocklists` and `block-list`, and each has its own set of
    // subcommands in groups_.
    void addBlocklists() {
        CLI::App* lists = group(
            "blocklists", "Show or change the blocklists: ready-made lists of ad, tracker and malware servers.", "list",
            "A blocklist blocks its domains (in most lists with their subdomains) and IP addresses for every app, in every "
            "mode, while the Block List is on. To let one domain through, add it to the Allow List (brenvik-cli allow-list add "
            "example.com): its domain and IP rules override blocklists.");
        {
            auto state = hold<GlobalOptions>();
            CLI::App* command = leaf(lists, "list", "Show the added blocklists, and the built-in lists that can be added.");
            addGlobalOptions(command, *state);
            onRun(command, [state] { return makeCall(Tool::listBlocklists, {}, *state); });
        }
        {
            // The option pointer is kept beside the bool because there are three answers: yes, no
            // and not said. The bool alone cannot tell the last two apart.
            struct Add {
                std::vector<std::string> ids;
                Text url, name;
                bool subdomains = false;
                CLI::Option* subdomainsOption = nullptr;
                GlobalOptions options;
            };
            auto state = hold<Add>();
            CLI::App* command = leaf(lists, "add", "Add built-in blocklists by ID, or a list from a URL, and download them.",
                                     "Examples:\n"
                                     "  brenvik-cli blocklists add quorel-pro adaway\n"
                                     "  brenvik-cli blocklists add --url https://lists.example.org/hosts.txt --name Work\n"
                                     "\n"
                                     "A URL must point to a hosts file (0.0.0.0 ads.example.com) or a file with one domain or "
                                     "IP address per line. Brenvik checks the start of the file before downloading it.");
            command->add_option("ids", state->ids, "IDs of built-in lists, as `brenvik-cli blocklists` shows them.");
            state->url.add(command, "--url", "The https address of a list's file.");
            state->name.add(command, "--name", "With --url: the list's name.");
            // One option with two spellings; the one behind the "!" sets false. When both are
            // typed the last wins, so `--subdomains --no-subdomains` means no, instead of being an
            // error about a repeated option.
            state->subdomainsOption =
                command
                    ->add_flag("--subdomains,!--no-subdomains", state->subdomains,
                               "With --url: each entry also blocks its subdomains. Default: what the file says about itself.")
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                const bool subdomainsGiven = state->subdomainsOption->count() > 0;
                // IDs and a URL may come together in one call; only having neither is refused.
                if (state->ids.empty() && !state->url.given()) throw UsageError("Name the built-in lists to add, or pass --url.");
                // A name or subdomain choice without --url would describe nothing, because
                // built-in lists are picked by ID alone. It is refused here so that it isn't
                // silently dropped.
                if (!state->url.given() && (state->name.given() || subdomainsGiven)) {
                    throw UsageError("--name and --subdomains describe a list added with --url.");
                }
                Object arguments;
                if (!state->ids.empty()) arguments["ids"] = strings(state->ids);
                if (state->url.given()) arguments["url"] = state->url.value;
                if (state->name.given()) arguments["name"] = state->name.value;
                // Sent for an explicit no as well as a yes. When nothing was typed the key is
                // absent, which leaves the choice to what the file says, as the help states.
                if (subdomainsGiven) arguments["match_subdomains"] = state->subdomains;
                // Adding includes the download, so this call uses the catalogue's download timeout
                // in place of the default 120 seconds. `blocklists update` does the same.
                return makeCall(Tool::addBlocklists, std::move(arguments), state->options,
                                automation::AutomationToolCatalog::blocklistDownloadTimeout);
            });
        }
        // Shared by enable, disable and remove, which all need one or more names and nothing else.
        struct Ids {
            std::vector<std::string> ids;
            GlobalOptions options;
        };
        for (const bool enable : {true, false}) {
            auto state = hold<Ids>();
            CLI::App* command = enable ? leaf(lists, "enable", "Turn blocklists on.")
                                       : leaf(lists, "disable", "Turn blocklists off without removing them.");
            command->add_option("ids", state->ids, "Blocklist IDs or names.")->required();
            addGlobalOptions(command, state->options);
            onRun(command, [state, enable] {
                // One tool serves both directions. The flag is sent in either case, because its
                // absence would not say which of the two was meant.
                return makeCall(Tool::setBlocklistsEnabled, {{"ids", strings(state->ids)}, {"enabled", enable}}, state->options);
            });
        }
        {
            struct Update {
                std::vector<std::string> ids;
                bool all = false;
                GlobalOptions options;
            };
            auto state = hold<Update>();
            CLI::App* command = leaf(lists, "update", "Download a custom list's current contents, or retry a failed download.",
                                     "Built-in lists get newer builds with Brenvik updates, so they are left as they are.");
            command->add_option("ids", state->ids, "Blocklist IDs or names.");
            command->add_flag("--all", state->all, "Update every list that can be updated.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // Without names the command might mean everything or be a slip, so every list is
                // updated only when --all says so.
                if (state->ids.empty() && !state->all) throw UsageError("Name the lists to update, or pass --all.");
                Object arguments;
                if (!state->ids.empty()) arguments["ids"] = strings(state->ids);
                if (state->all) arguments["all"] = true;
                return makeCall(Tool::updateBlocklists, std::move(arguments), state->options,
                                automation::AutomationToolCatalog::blocklistDownloadTimeout);
            });
        }
        {
            auto state = hold<Ids>();
            CLI::App* command = leaf(lists, "remove", "Remove blocklists and delete their downloaded files.");
            command->add_option("ids", state->ids, "Blocklist IDs or names.")->required();
            addGlobalOptions(command, state->options);
            // The parser has made sure of at least one ID, so the list can go into the call
            // unchecked. IDs and names are both sent under "ids".
            onRun(command, [state] { return makeCall(Tool::removeBlocklists, {{"ids", strings(state->ids)}}, state->options); });
        }
    }

    // Queries about recorded traffic, placed directly under the root: they have no group word, and
    // so no default subcommand. Each builds its arguments from the shared pieces ActivityOptions,
    // AppSelection, RangeOption and Number.
    void addActivity() {
        {
            struct Apps {
                ActivityOptions activity;
                Text country;
                bool noSystem = false;
                Number limit;
                GlobalOptions options;
            };
            auto state = hold<Apps>();
            CLI::App* command = leaf(&root_, "apps", "List the apps that used the network, most recent first.",
                                     "Example: brenvik-cli apps --range 1h --status blocked");
            state->activity.add(command);
            state->country.add(command, "--country", "Only apps that reached this country (ISO code, e.g. US).");
            command->add_flag("--no-system", state->noSystem, "Leave out system processes.");
            state->limit.add(command, "--limit", "Maximum number of apps.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                Object arguments;
                state->activity.addTo(arguments);
                if (state->country.given()) arguments["country"] = state->country.value;
                state->limit.addTo(arguments, "limit");
                // The flag is negative and the argument positive, so typing it sends false. When
                // it isn't typed no key is sent, rather than true.
                if (state->noSystem) arguments["include_system"] = false;
                return makeCall(Tool::listApps, std::move(arguments), state->options);
            });
        }
        {
            // Uses RangeOption and not ActivityOptions, because one app is already chosen and
            // there is nothing to search or filter by status.
            struct Details {
                AppSelection selection;
                RangeOption range;
                GlobalOptions options;
            };
            auto state = hold<Details>();
            CLI::App* command =
                leaf(&root_, "app", "Show one app: signature, policy and the rule behind it, activity and bandwidth.",
                     "Examples: brenvik-cli app firefox-esr \u00b7 brenvik-cli app --pid 4242 \u00b7 brenvik-cli app /usr/local/bin/uv");
            state->selection.add(command);
            state->range.add(command, "How far back the activity looks.");
            addGlobalOptions(command, state->options);
            onRun(command, [this, state] {
                // Comes before any argument is built: addTo() would accept both or neither and
                // produce a call that names two apps or none.
                state->selection.validate();
                Object arguments;
                state->selection.addTo(arguments, *this);
                state->range.addTo(arguments);
                return makeCall(Tool::getAppDetails, std::move(arguments), state->options);
            });
        }
        {
            // Combines the choice of one app with all three activity filters, unlike `app`, which
            // takes only the range.
            struct Connections {
                AppSelection selection;
                ActivityOptions activity;
                Number limit;
                GlobalOptions options;
            };
            auto state = hold<Connections>();
            CLI::App* command = leaf(&root_, "connections", "List the domains and IP addresses an app or pid connected to.",
                                     "Example: brenvik-cli connections \"Google Chrome\" --range 1h");
            state->selection.add(command);
            state->activity.add(command);
            state->limit.add(command, "--limit", "Maximum number of destinations.");
            addGlobalOptions(command, state->options);
            onRun(command, [this, state] {
                state->selection.validate();
                Object arguments;
                state->selection.addTo(arguments, *this);
                state->activity.addTo(arguments);
                state->limit.addTo(arguments, "limit");
                return makeCall(Tool::getAppConnections, std::move(arguments), state->options);
            });
        }
        {
            struct Domain {
                std::string domain;
                bool subdomains = false;
                RangeOption range;
                GlobalOptions options;
            };
            auto state = hold<Domain>();
            CLI::App* command =
                leaf(&root_, "domain", "Show one domain: the apps that reached it, its IPs, country, rules and bandwidth.");
            command->add_option("domain", state->domain, "The domain, e.g. api.example.com.")->required();
            command->add_flag("--subdomains", state->subdomains, "Include its subdomains.");
            state->range.add(command, "How far back to look.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // Required by the parser and sent as typed; unlike the values for an app, it is
                // not tested for looking like a path.
                Object arguments{{"domain", state->domain}};
                state->range.addTo(arguments);
                if (state->subdomains) arguments["include_subdomains"] = true;
                return makeCall(Tool::getDomainDetails, std::move(arguments), state->options);
            });
        }
        {
            // The address is kept as plain text. Its form isn't checked on this side, so a
            // malformed one still becomes a call.
            struct Address {
                std::string ip;
                RangeOption range;
                GlobalOptions options;
            };
            auto state = hold<Address>();
            CLI::App* command = leaf(&root_, "ip",
                                     "Show one IP address: the apps that reached it, the domains behind it, country, rules and "
                                     "bandwidth.");
            command->add_option("ip", state->ip, "The IPv4 or IPv6 address.")->required();
            state->range.add(command, "How far back to look.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                Object arguments{{"ip", state->ip}};
                state->range.addTo(arguments);
                return makeCall(Tool::getIPDetails, std::move(arguments), state->options);
            });
        }
        {
            // Two separate limits: `--limit 10 --per-app 5` sends limit 10 and limit_per_app 5, at
            // most 10 apps with 5 destinations each.
            struct Tree {
                ActivityOptions activity;
                bool noSystem = false;
                Number perApp, limit;
                GlobalOptions options;
            };
            auto state = hold<Tree>();
            CLI::App* command = leaf(&root_, "tree", "Print the main window's tree: System, then each app with its domains and IPs.");
            state->activity.add(command);
            command->add_flag("--no-system", state->noSystem, "Leave out the System group.");
            state->perApp.add(command, "--per-app", "Destinations shown under each app.");
            state->limit.add(command, "--limit", "Maximum number of apps.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                Object arguments;
                state->activity.addTo(arguments);
                state->perApp.addTo(arguments, "limit_per_app");
                state->limit.addTo(arguments, "limit");
                if (state->noSystem) arguments["include_system"] = false;
                return makeCall(Tool::getActivityTree, std::move(arguments), state->options);
            });
        }
        {
            // The time range is the single filter here; without it the call carries no arguments.
            struct Countries {
                RangeOption range;
                GlobalOptions options;
            };
            auto state = hold<Countries>();
            CLI::App* command = leaf(&root_, "countries", "List the countries apps connected to, as on the map.");
            state->range.add(command, "How far back to look.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                Object arguments;
                state->range.addTo(arguments);
                return makeCall(Tool::listCountries, std::move(arguments), state->options);
            });
        }
    }

    // Blocked connections, data volumes and current speed. As in addActivity, the commands stand
    // directly under the root.
    void addTraffic() {
        {
            struct Recent {
                bool clear = false;
                GlobalOptions options;
            };
            auto state = hold<Recent>();
            CLI::App* command =
                leaf(&root_, "recently-blocked", "Show the latest blocked connections, or clear them with --clear.");
            command->add_flag("--clear", state->clear, "Clear the Recently Blocked history.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // The flag changes which tool is called, from one that reads to one that clears.
                // Neither gets arguments, so the flag itself isn't sent.
                return makeCall(state->clear ? Tool::clearRecentlyBlocked : Tool::listRecentlyBlocked, {}, state->options);
            });
        }
        {
            struct Bandwidth {
                Text timeframe, app;
                Number limit;
                GlobalOptions options;
            };
            auto state = hold<Bandwidth>();
            CLI::App* command =
                leaf(&root_, "bandwidth", "Show data used in the last five minutes, this hour, today, this week or this month.",
                     "Examples: brenvik-cli bandwidth --timeframe day \u00b7 brenvik-cli bandwidth --timeframe week --app firefox-esr");
            state->timeframe.add(command, "--timeframe", "The period (default hour).");
            // Text has no check of its own, so it is attached here. This has to follow add(),
            // which sets the option pointer.
            state->timeframe.option->check(CLI::IsMember(bandwidthTimeframes()));
            state->app.add(command, "--app", "Only this app: its busiest destinations.");
            state->limit.add(command, "--limit", "How many apps or destinations to list.");
            addGlobalOptions(command, state->options);
            onRun(command, [this, state] {
                Object arguments;
                if (state->timeframe.given()) arguments["timeframe"] = state->timeframe.value;
                // As typed: the app resolves names, bundle IDs and paths for this tool itself.
                if (state->app.given()) arguments["app"] = state->app.value;
                state->limit.addTo(arguments, "limit");
                return makeCall(Tool::getBandwidthUsage, std::move(arguments), state->options);
            });
        }
        {
            // Has no time range, since it asks for the present moment; the limit is the only
            // argument it can send.
            struct Live {
                Number limit;
                GlobalOptions options;
            };
            auto state = hold<Live>();
            CLI::App* command = leaf(&root_, "live", "Show the current download and upload speed and the apps using the network.");
            state->limit.add(command, "--limit", "How many apps to list.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                Object arguments;
                state->limit.addTo(arguments, "limit");
                return makeCall(Tool::getLiveTraffic, std::move(arguments), state->options);
            });
        }
    }

    // `get` is the default, so `settings` alone shows everything. `set` changes one setting per
    // run.
    void addSettings() {
        CLI::App* settings = group("settings", "Show or change settings.", "get");
        {
            auto state = hold<GlobalOptions>();
            CLI::App* command = leaf(settings, "get", "Show every setting.");
            addGlobalOptions(command, *state);
            onRun(command, [state] { return makeCall(Tool::getSettings, {}, *state); });
        }
        {
            // Both words are plain text here and are turned into a key and a bool in the body,
            // which can then accept several spellings and write its own messages.
            struct Change {
                std::string setting, value;
                GlobalOptions options;
            };
            auto state = hold<Change>();
            CLI::App* command = leaf(settings, "set", "Turn a setting on or off.",
                                     "Settings: block-list, system-programs, dns, launch-at-login, hide-taskbar-entry, "
                                     "tray-status, background.\n"
                                     "Example: brenvik-cli settings set dns off");
            command->add_option("setting", state->setting, "The setting.")->required();
            command->add_option("value", state->value, "on or off.")->required();
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // Example: "dns off" gives the key allow_dns_traffic and the value false. The
                // setting is checked before the value, so when both are wrong the message is about
                // the setting.
                const auto key = settingKey(state->setting);
                if (!key) {
                    std::vector<std::string> words;
                    for (const auto& [word, unused] : settingKeys()) words.push_back(word);
                    // Sorts a copy made for the message; the table itself keeps its order. Only
                    // current words are collected, so earlier spellings are not suggested.
                    std::sort(words.begin(), words.end());
                    throw UsageError("Unknown setting '" + state->setting + "'. Use " + joined(words, ", ") + ".");
                }
                const auto value = onOffValue(state->value);
                if (!value) throw UsageError("Use on or off, not '" + state->value + "'.");
                // The key becomes the name of the argument and the value stays a bool, so one call
                // changes exactly one setting and mentions no other.
                return makeCall(Tool::updateSettings, {{*key, *value}}, state->options);
            });
        }
    }

    // Moves rules and settings to and from files. All three commands make their path absolute
    // before sending it, because the file is named relative to the terminal's current directory.
    void addTransfer() {
        {
            struct Export {
                Text path;
                std::vector<std::string> include;
                GlobalOptions options;
            };
            auto state = hold<Export>();
            CLI::App* command = leaf(&root_, "export", "Export the configuration (lists, decisions, settings) to a file.");
            // Not marked required for the parser: --include then takes every word after it, as its help says,
            // and a file argument that went missing that way is reported below.
            state->path.add(command, "path", "The file to write. .config is added when missing.");
            // Takes all the words behind it: in `export --include decisions out.config` both end
            // up in this list and the path stays empty. With the file first, `export out.config
            // --include decisions` works.
            command->add_option("--include", state->include, "Only these: block_list, allow_list, decisions, app_settings.");
            addGlobalOptions(command, state->options);
            onRun(command, [this, state] {
                // Worded like the parser's own message for a missing argument, since to the user
                // it is the same mistake.
                if (!state->path.given()) throw UsageError("path is required");
                Object arguments{{"path", path(state->path.value)}};
                // Without --include the key is left out, so the call names no parts at all instead
                // of an empty choice.
                if (!state->include.empty()) arguments["include"] = strings(state->include);
                return makeCall(Tool::exportConfiguration, std::move(arguments), state->options);
            });
        }
        {
            struct Import {
                std::string path;
                bool replace = false;
                GlobalOptions options;
            };
            auto state = hold<Import>();
            CLI::App* command = leaf(&root_, "import", "Import a configuration file exported by Brenvik.");
            command->add_option("path", state->path, "The .config file.")->required();
            command->add_flag("--replace", state->replace, "Replace the lists the file contains instead of adding to them.");
            addGlobalOptions(command, state->options);
            onRun(command, [this, state] {
                // The mode is always spelled out, "append" unless --replace was typed, so the
                // gentler of the two is what a plain import asks for.
                return makeCall(Tool::importConfiguration,
                                {{"path", path(state->path)}, {"mode", state->replace ? "replace" : "append"}}, state->options);
            });
        }
        {
            struct ImportRules {
                std::string path;
                GlobalOptions options;
            };
            auto state = hold<ImportRules>();
            CLI::App* command = leaf(&root_, "import-little-snitch",
                                     "Add the rules of a Little Snitch rules file to the Block List and the Allow List.",
                                     "Export them in Little Snitch with File \u203a Export Selected Rules\u2026. Rules Brenvik "
                                     "can't match exactly are left out and counted.");
            command->add_option("path", state->path, "The .lsrules file.")->required();
            addGlobalOptions(command, state->options);
            onRun(command, [this, state] {
                // There is no mode here: the command only adds, so the path is the one argument.
                return makeCall(Tool::importLittleSnitchRules, {{"path", path(state->path)}}, state->options);
            });
        }
    }

    void addWindows() {
        {
            struct Open {
                // The default makes `brenvik-cli open` show the main window. It goes through the
                // same check in the body as a typed word.
                std::string window = "main";
                Text search;
                GlobalOptions options;
            };
            auto state = hold<Open>();
            const auto& windows = automation::AutomationToolCatalog::windows();
            CLI::App* command = leaf(&root_, "open", "Show a Brenvik window.", "Windows: " + joined(windows, ", ") + ".");
            command->add_option("window", state->window, "What to show (default main).");
            state->search.add(command, "--search", "For main: filter the list by this text.");
            addGlobalOptions(command, state->options);
            onRun(command, [state, &windows] {
                // Hyphens are accepted in place of the underscores used by the catalogue's names.
                // Unlike the mode and setting words, the case is not changed, so "Main" is
                // refused.
                const std::string window = replacing(state->window, '-', '_');
                if (std::find(windows.begin(), windows.end(), window) == windows.end()) {
                    // Lists the windows from the catalogue, as the help does, so both stay in step
                    // with it.
                    throw UsageError("Unknown window '" + state->window + "'. Use " + joined(windows, ", ") + ".");
                }
                Object arguments{{"window", window}};
                if (state->search.given()) arguments["search"] = state->search.value;
                return makeCall(Tool::openWindow, std::move(arguments), state->options);
            });
        }
        {
            struct Clear {
                bool yes = false;
                GlobalOptions options;
            };
            auto state = hold<Clear>();
            CLI::App* command =
                leaf(&root_, "clear-activity", "Delete all recorded network activity (rules and settings are kept).");
            command->add_flag("--yes", state->yes, "Confirm the deletion.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // The deletion can't be undone, so the command stops here without --yes. No
                // question is asked in the terminal, which lets scripts run it with the flag.
                if (!state->yes) {
                    throw UsageError(
                        "This permanently deletes the activity list, map and bandwidth history. Add --yes to confirm.");
                }
                // The confirmation is passed on as an argument, and this line is reached only
                // after the user gave it.
                return makeCall(Tool::clearNetworkActivity, {{"confirm", true}}, state->options);
            });
        }
    }

    // The two commands that deal with the tools themselves: `tools` lists them without making a
    // call, and `call` passes any of them on with the user's own JSON.
    void addCatalogue() {
        {
            // Declared without leaf() and onRun(), because there is no call to build. It has
            // --json but no --no-launch, as nothing would be launched.
            auto json = hold<bool>();
            CLI::App* command = root_.add_subcommand("tools", "List the tools `call` and the MCP server offer (doesn't start Brenvik).");
            command->footer("");
            command->add_flag("--json", *json, "Print the tools and their input schemas as JSON.");
            // Looks at rootOptions_ directly: the merge at the end of parse() concerns call_
            // alone, so `brenvik-cli --json tools` would otherwise print the plain listing.
            command->callback([this, json] { printed_ = *json || rootOptions_.json ? toolsJSON() : toolsListing(); });
        }
        {
            // The arguments default to an empty object, so tools without parameters can be called
            // by name alone.
            struct Call {
                std::string tool;
                std::string arguments = "{}";
                GlobalOptions options;
            };
            auto state = hold<Call>();
            CLI::App* command = leaf(&root_, "call", "Call any tool with JSON arguments (see `tools`).",
                                     "Example: brenvik-cli call get_app_connections '{\"app\": \"firefox-esr\", \"time_range\": \"1h\"}'");
            command->add_option("tool", state->tool, "The tool's name.")->required();
            command->add_option("arguments", state->arguments, "Its arguments as a JSON object.");
            addGlobalOptions(command, state->options);
            onRun(command, [state] {
                // Checked before the JSON is read, so a wrong tool name is reported first even
                // when the arguments are wrong too.
                if (!automation::AutomationToolCatalog::tool(state->tool)) {
                    throw UsageError("Unknown tool '" + state->tool + "'. Run `brenvik-cli tools`.");
                }
                std::optional<AutomationJSON> decoded;
                try {
                    // A text that isn't JSON leaves decoded empty and falls through to the check
                    // below. There it meets JSON that is valid but no object, such as [1], and
                    // both get the same message.
                    decoded = AutomationJSON::decode(state->arguments);
                } catch (const automation::JSONDecodingError&) {
                }
                if (!decoded || !decoded->objectValue()) {
                    throw UsageError("The arguments must be a JSON object, like '{\"app\": \"firefox-esr\"}'.");
                }
                // A tool that waits needs a client that waits longer. The user's own
                // timeout_seconds is added to the default: 300 gives 420, and without it the limit
                // stays 120. A value that isn't a whole number is ignored here but still sent.
                // makeCall limits the result.
                std::int64_t timeout = static_cast<std::int64_t>(defaultTimeout);
                if (const AutomationJSON* wait = decoded->find("timeout_seconds")) {
                    if (const auto seconds = wait->intValue()) timeout = saturatingAdd(timeout, *seconds);
                }
                // The object goes out as the user wrote it, with no paths made absolute. The field
                // `after` stays at `nothing`, so waiting through `call` doesn't ask for the
                // special exit status of `pending wait`.
                return makeCall(state->tool, *decoded->objectValue(), state->options, static_cast<double>(timeout));
            });
        }
    }

    // A reference to the caller's object, read while the command bodies run.
    const PathContext& paths_;
    CLI::App root_;
    // What insertDefaultSubcommand needs to know about a group word: what to insert, and the words
    // that make inserting unnecessary.
    struct Group {
        std::string defaultSubcommand;
        std::set<std::string, std::less<>> subcommands;
    };
    // Filled by group() and leaf() while the constructor runs and only read afterwards. A group
    // left out of it would get no default subcommand.
    std::map<std::string, Group, std::less<>> groups_;
    // Owns the option states of all commands, whatever their types: a shared_ptr<void> made from a
    // typed one still destroys the object correctly.
    std::vector<std::shared_ptr<void>> held_;
    // Set by the callback that onRun registers. Empty after a parse means that no command with a
    // tool ran.
    std::optional<ToolCall> call_;
    // Set by `tools` alone. An optional, so that a finished answer can be told from none even if
    // its text were empty.
    std::optional<std::string> printed_;
    // --json and --no-launch given before the command.
    GlobalOptions rootOptions_;
};

}  // namespace

// Passes on both starting points, so the result depends on the given context and not on the
// process's actual directory. All commands get here through CommandTree::path.
std::string normalizedPath(std::string_view path, const PathContext& paths) {
    return automation::AutomationAppLocator::normalizedPath(path, paths.currentDirectory, paths.home);
}

ParsedCommand parseCommandLine(const std::vector<std::string>& arguments, const PathContext& paths,
                               const std::function<std::string()>& version) {
    // A new tree for each command line, so no typed value, flag or call is carried over from an
    // earlier one. The tree ends with this function; the result owns its data and doesn't refer
    // back to it.
    CommandTree tree(paths, version);
    return tree.parse(arguments);
}

}  // namespace brenvik::cli

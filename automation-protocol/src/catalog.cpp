/*
 * Holds the list of tools that the automation interface offers, each with its texts, its
 * parameters and two flags for read-only and destructive use. Small builders create the
 * parameters, buildCatalogue() puts the tools together, and tools() keeps the single list that
 * tool() searches. The parameters do double duty: their text tells a client what to send, and
 * their kinds and required marks are what AutomationArguments checks a call against. Default
 * values, and rules that tie several arguments together, are given as text in the descriptions.
 * The value lists at the end feed enumeration parameters, and serverInstructions() gives general
 * guidance.
 */
#include "automation/catalog.h"

namespace automation::AutomationToolCatalog {

namespace {

using Kind = AutomationParameter::Kind;

// Example host used in descriptions; a reserved name that never belongs to anyone.
constexpr const char* exampleDomain = "example.com";

// The last argument of AutomationParameter is the required mark. A parameter built here may be
// left out of a call, and AutomationArguments then skips its kind check.
AutomationParameter optionalParam(std::string name, Kind kind, std::string description) {
    return AutomationParameter(std::move(name), std::move(kind), std::move(description), false);
}

// A call that lacks this parameter, or passes null for it, is refused with "Missing required
// argument"; a blank string or an empty list still passes where the kind allows it, as only
// presence and kind are checked.
AutomationParameter requiredParam(std::string name, Kind kind, std::string description) {
    return AutomationParameter(std::move(name), std::move(kind), std::move(description), true);
}

const std::string& searchText() {
    static const std::string text =
        "Only include apps or destinations whose name, desktop entry id, path, domain or IP contains this text "
        "(case-insensitive).";
    return text;
}

// Shared definitions: built once and placed in every tool that lists them.
const AutomationParameter& timeRangeParameter() {
    // The enumeration makes any other span an error, so "2h" is refused with the five allowed
    // values listed. The 24h default is only named in this text; a call without time_range simply
    // lacks the argument.
    static const AutomationParameter parameter = optionalParam(
        "time_range", Kind::enumeration(timeRanges()),
        "How far back to look: 15m, 1h, 24h (default), 7d or 30d. Brenvik keeps 30 days of activity.");
    return parameter;
}

const AutomationParameter& searchParameter() {
    static const AutomationParameter parameter = optionalParam("search", Kind::string(), searchText());
    return parameter;
}

const AutomationParameter& statusParameter() {
    // The text names all as the default, but an omitted status is absent from AutomationArguments
    // and doesn't read as "all", so both forms have to be treated alike.
    static const AutomationParameter parameter =
        optionalParam("status", Kind::enumeration(ruleStatuses()),
                      "Only include connections Brenvik currently allows, blocks, or would ask about. Default: all.");
    return parameter;
}

const AutomationParameter& pendingIDsParameter() {
    // Any string fits this kind, because an entry can be a request ID, a name, a desktop entry id
    // or a path. Telling them apart, and the rule of exactly one match, can't be expressed as a
    // Kind.
    static const AutomationParameter parameter = optionalParam(
        "ids", Kind::stringArray(),
        "Pending request IDs from list_pending_connections. An app's name, desktop entry id or path works too when it "
        "matches exactly one request.");
    return parameter;
}

const AutomationParameter& pendingDestinationsParameter() {
    // The link to ids, exactly one app, spans two parameters. AutomationArguments looks at each
    // parameter by itself, so a call with destinations and three ids passes its checks.
    static const AutomationParameter parameter = optionalParam(
        "destinations", Kind::stringArray(),
        "Decide only these destinations (domains or IPs from list_pending_connections), for that app only. Its other "
        "connections keep waiting. Needs exactly one app in ids.");
    return parameter;
}

const AutomationParameter& ruleIDsParameter() {
    static const AutomationParameter parameter = optionalParam("ids", Kind::stringArray(), "Rule IDs from the list tool.");
    return parameter;
}

const AutomationParameter& ruleValuesParameter() {
    // Stands next to ids in both rule removal tools, and both are optional because either can name
    // the rules. A call with neither still passes AutomationArguments.
    static const AutomationParameter parameter = optionalParam(
        "values", Kind::stringArray(),
        "Domains, IPs or app paths to remove, matched exactly as listed (case-insensitive for domains).");
    return parameter;
}

const AutomationParameter& ruleDomainsParameter() {
    // exampleDomain is a plain character pointer, so the text before it has to be a std::string
    // for + to join them. The wildcard then reads *.example.com.
    static const AutomationParameter parameter =
        optionalParam("domains", Kind::stringArray(),
                      std::string("Domains or IP addresses. Wildcards such as *.") + exampleDomain +
                          " and URLs (reduced to their host) work too.");
    return parameter;
}

const AutomationParameter& ruleAppsParameter() {
    // A list of plain strings as far as AutomationArguments is concerned: absolute paths are asked
    // for in the text alone, and AutomationValues::isAppPath() would also accept relative forms
    // such as ./tool.
    static const AutomationParameter parameter = optionalParam(
        "apps", Kind::stringArray(),
        "Absolute paths to programs (/usr/bin/firefox-esr, /usr/local/bin/uv). The rule covers every connection of that "
        "program.");
    return parameter;
}

const AutomationParameter& ruleScopeParameter() {
    // Named app like the parameter of appNameParameter(), but narrower: here it means an
    // executable's absolute path, while there a name or desktop entry id works too.
    static const AutomationParameter parameter = optionalParam(
        "app", Kind::string(),
        "Limit the domains to one app: the absolute path of its executable. Other apps aren't affected, and the "
        "app's own rule wins over rules for every app (between its own rules, an exact domain wins over a wildcard).");
    return parameter;
}

const AutomationParameter& removalScopeParameter() {
    // For removal, app narrows what values match, so leaving it out removes more rules and not
    // fewer.
    static const AutomationParameter parameter = optionalParam(
        "app", Kind::string(),
        "With values: remove only the domain rules limited to this app (absolute path of its executable). "
        "Without it, a domain value removes its rules for every app and for single apps.");
    return parameter;
}

// The two variants differ in the required mark alone. Tools that act on named lists take the
// mandatory one, while updateBlocklists, which also has an all flag, takes the optional one, so
// that all can be passed on its own.
const AutomationParameter& blocklistIDsParameter(bool required) {
    static const std::string text = "Blocklist IDs from list_blocklists. A list's exact name or its URL works too.";
    static const AutomationParameter optional = optionalParam("ids", Kind::stringArray(), text);
    static const AutomationParameter mandatory = requiredParam("ids", Kind::stringArray(), text);
    return required ? mandatory : optional;
}

AutomationParameter appNameParameter() {
    // Optional because the tools that use it accept a pid instead; a call with neither passes the
    // argument check.
    return optionalParam("app", Kind::string(), "The app's name, desktop entry id or path.");
}

AutomationParameter pidParameter() {
    return optionalParam("pid", Kind::integer(1, 2147483647), "The process ID of a running process.");
}

// An omitted flag and a false one stay distinct: AutomationArguments::boolean(name) gives nothing
// for the first and false for the second.
AutomationParameter flag(std::string name, std::string description) {
    return optionalParam(std::move(name), Kind::boolean(), std::move(description));
}

// The flags come before the long description here but last in AutomationTool's constructor. They
// are two plain bools side by side, so swapping them still compiles: in the calls below the first
// is read-only and the second destructive.
AutomationTool makeTool(std::string_view name, std::string title, bool readOnly, bool destructive, std::string description,
                        std::vector<AutomationParameter> parameters = {}) {
    return AutomationTool(std::string(name), std::move(title), std::move(description), std::move(parameters), readOnly,
                          destructive);
}

std::vector<AutomationTool> buildCatalogue() {
    namespace N = AutomationToolName;
    std::vector<AutomationTool> list;
    // Matches the number of push_back() calls below, so the vector is filled without moving its
    // elements. A wrong number would cost only a reallocation or some spare room.
    list.reserve(38);

    // Status and settings.
    list.push_back(makeTool(
        N::getStatus, "Get Brenvik Status", true, false,
        "Brenvik's state: version, connection mode (allow_all, block_all or require_approval), whether the filter "
        "service is filtering, Block List and exception settings, rule counts, the subscribed blocklists, and how many "
        "apps wait for approval. Call it first when a connection fails for no clear reason."));
    // Flagged destructive although nothing is deleted: a single argument changes how every
    // connection is handled. mode is required, and a value outside connectionModes() is refused.
    list.push_back(makeTool(
        N::setConnectionMode, "Set Connection Mode", false, true,
        "Switch how Brenvik handles connections. allow_all: everything is allowed except the Block List and the subscribed "
        "blocklists. block_all: everything is blocked except the Allow List and the enabled exceptions. require_approval: "
        "apps that aren't on a list wait for approval (see list_pending_connections) and the Block List still applies. "
        "Switching to allow_all turns off approval prompts: do it only when the user asks.",
        {requiredParam("mode", Kind::enumeration(connectionModes()), "The new mode.")}));
    list.push_back(makeTool(
        N::getSettings, "Get Settings", true, false,
        "Brenvik's settings: the connection mode, the Block List switch, the exceptions for Require Approval and Block All "
        "(programs installed from system packages, DNS traffic), and the General settings (launch at login, taskbar "
        "entry, tray status, running in the background)."));
    // Every flag is optional, so an absent one has to be told apart from false, or passing
    // launch_at_login alone would switch the others off. The argument names are what callers send:
    // renaming one makes existing calls fail with "Unknown argument", while the descriptions can
    // be reworded freely.
    list.push_back(makeTool(
        N::updateSettings, "Update Settings", false, false, "Change one or more settings. Only the arguments you pass change.",
        {
            flag("block_list_enabled",
                 "Turn the Block List on or off. Its rules are kept either way. The subscribed blocklists follow this switch."),
            flag("allow_apple_programs",
                 "In Require Approval and Block All, allow programs installed from system packages without asking."),
            flag("allow_dns_traffic", "In Require Approval and Block All, allow outbound DNS (UDP port 53)."),
            flag("launch_at_login", "Open Brenvik when the user logs in."),
            flag("hide_dock_icon", "Hide Brenvik's taskbar entry (it stays in the tray)."),
            flag("show_status_in_menu_bar", "Show live network speed in the tray."),
            flag("run_in_background", "Keep Brenvik running after its window closes."),
        }));

    // Pending connections and decisions.
    list.push_back(makeTool(
        N::listPendingConnections, "List Pending Connections", true, false,
        "Connections waiting for approval in Require Approval mode: one entry per app (name, desktop entry id, path, pid) "
        "with every destination it tried (domain, IP, port, protocol, country). Their connections are held until someone "
        "allows or blocks the app, so a download or package install that times out may be waiting here."));
    // ids, all and destinations are each optional, and the argument check passes a call with none
    // of them; the conditions between them are in the descriptions. A decision made here can be
    // changed with updateDecisions or taken back with removeDecisions.
    list.push_back(makeTool(
        N::allowPendingConnections, "Allow Pending Connections", false, false,
        "Allow apps that wait for approval. Each app is added to the Allow List, its decision is recorded in the Decisions "
        "list (marked as made by this agent), and its held connections go through. With destinations, only those domains "
        "are allowed, for that app only. Allow only apps the user expects, e.g. the tools of a build the user asked you "
        "to run.",
        {pendingIDsParameter(), flag("all", "Allow every pending app. Only when the user explicitly asked for it."),
         pendingDestinationsParameter()}));
    // Takes the same three arguments as the allow tool plus until_quit. That until_quit can't go
    // with destinations is stated in its text, since a parameter's kind can't refer to another
    // parameter.
    list.push_back(makeTool(
        N::blockPendingConnections, "Block Pending Connections", false, false,
        "Block apps that wait for approval. Each app is added to the Block List and its decision is recorded in the "
        "Decisions list. With destinations, only those domains are blocked, for that app only: block a tracker and decide "
        "the rest of the app later.",
        {pendingIDsParameter(), flag("all", "Block every pending app."), pendingDestinationsParameter(),
         flag("until_quit",
              "Block the apps only until they quit (Block Until Quit): Brenvik asks again the next time they connect. "
              "Only for running apps, not with destinations.")}));
    // Marked read-only, yet a call can last up to 600 seconds. A timeout of 0 is refused by the
    // lower bound, so a look at the list without waiting goes through listPendingConnections.
    list.push_back(makeTool(
        N::waitForPendingConnections, "Wait for Pending Connections", true, false,
        "Wait until an app needs approval, then return the pending list (immediately when one is already waiting). Use it "
        "while unattended work runs, to escalate to the user instead of hanging on a held connection. The result's reason "
        "is found, timed_out, or not_require_approval (Brenvik is in, or switched to, a mode where nothing waits).",
        {optionalParam("timeout_seconds", Kind::integer(1, 600), "How long to wait (default 60)."),
         flag("only_new", "Ignore apps that were already waiting when the call started.")}));
    // limitParameter(200, 1000) puts a default of 200 into the text and makes 1000 the highest
    // accepted limit, so 1001 is refused and not cut down.
    list.push_back(makeTool(
        N::listDecisions, "List Decisions", true, false,
        "The App Connection Decisions made in Require Approval mode, newest first: which apps and destinations were "
        "allowed or blocked, when, and by whom (the user, an agent through MCP, or the command line). A decision about a "
        "destination applies to its app only.",
        {searchParameter(), limitParameter(200, 1000)}));
    list.push_back(makeTool(
        N::updateDecisions, "Update Decisions", false, false,
        "Change decisions to allow or block. Brenvik replaces their Allow List or Block List rules to match.",
        {requiredParam("ids", Kind::stringArray(), "Decision IDs from list_decisions."),
         requiredParam("action", Kind::enumeration({"allow", "block"}), "The new decision.")}));
    // Flagged destructive, unlike updateDecisions, which replaces rules where this tool takes them
    // away.
    list.push_back(makeTool(
        N::removeDecisions, "Remove Decisions", false, true,
        "Remove decisions and their Allow List or Block List rules, so Brenvik asks about those apps again.",
        {requiredParam("ids", Kind::stringArray(), "Decision IDs from list_decisions.")}));

    // Block List and Allow List rules.
    list.push_back(makeTool(
        N::listBlockRules, "List Block Rules", true, false,
        "The Block List's own rules: blocked domains, IPs and apps, and whether the Block List is on. It applies in every "
        "mode. A domain rule either covers every app or is limited to one app (applies_to); an app rule may last only "
        "until the app quits (until_quit). The subscribed blocklists, which block alongside these rules, are in "
        "list_blocklists.",
        {searchParameter()}));
    // domains and apps are both optional, so one call can add either kind or both. app belongs to
    // domains and until_quit to apps; AutomationArguments accepts the other pairings too, as it
    // checks no combinations.
    list.push_back(makeTool(
        N::addBlockRules, "Add Block Rules", false, false,
        "Block domains, IPs or apps. With app, the domains are blocked for that app only. Adding a rule turns the Block "
        "List on. Existing rules are skipped; blocking an app that is blocked until it quits makes the block permanent.",
        {ruleDomainsParameter(), ruleAppsParameter(), ruleScopeParameter(),
         flag("until_quit",
              "Block the apps only until they quit (Block Until Quit). The apps must be running. Not for domains.")}));
    list.push_back(makeTool(N::removeBlockRules, "Remove Block Rules", false, true,
                            "Remove rules from the Block List, by ID or by value.",
                            {ruleIDsParameter(), ruleValuesParameter(), removalScopeParameter()}));
    list.push_back(makeTool(
        N::listAllowRules, "List Allow Rules", true, false,
        "The Allow List: domains, IPs and apps allowed in Block All and Require Approval modes. In every mode, including "
        "allow_all, its domain and IP rules are also the exceptions to the subscribed blocklists; a rule for a whole app "
        "isn't. A domain rule either covers every app or is limited to one app (applies_to).",
        {searchParameter()}));
    // Takes the block tool's parameters without until_quit: passing until_quit here is refused as
    // an unknown argument.
    list.push_back(makeTool(
        N::addAllowRules, "Add Allow Rules", false, false,
        "Allow domains, IPs or apps in Block All and Require Approval modes. In every mode, including allow_all, an Allow "
        "rule for a domain or IP also lets it through the subscribed blocklists: it is how one entry of a blocklist is "
        "unblocked. A rule for a whole app doesn't exempt the app from blocklists. With app, the domains are allowed for "
        "that app only, which also lets it through an app-wide or wildcard block. Existing rules are skipped. Otherwise "
        "the Block List still wins in Require Approval mode.",
        {ruleDomainsParameter(), ruleAppsParameter(), ruleScopeParameter()}));
    list.push_back(makeTool(N::removeAllowRules, "Remove Allow Rules", false, true,
                            "Remove rules from the Allow List, by ID or by value.",
                            {ruleIDsParameter(), ruleValuesParameter(), removalScopeParameter()}));

    // Blocklists.
    list.push_back(makeTool(
        N::listBlocklists, "List Blocklists", true, false,
        "The blocklists of the Block List: ready-made lists of ad, tracker, malware and scam servers, kept by their "
        "publishers, that block their entries for every app in every mode. Returns the lists the user added (on or off, "
        "entries, the list's date, download state) and the built-in lists Brenvik offers that aren't added yet "
        "(available). An entry is a domain, which in most lists also covers its subdomains, or an IP address. Blocklists "
        "follow the Block List switch."));
    // No parameter is required: built-in lists come by ids, a custom one by url. name and
    // match_subdomains only have meaning with url, which their texts say and the argument check
    // doesn't enforce. Because the default of match_subdomains depends on the file, leaving it out
    // isn't the same as passing false.
    list.push_back(makeTool(
        N::addBlocklists, "Add Blocklists", false, false,
        std::string("Add blocklists and download them: built-in lists by ID (see available in list_blocklists), or a list "
                    "at a URL of the user's own. A URL must point to a hosts file (0.0.0.0 ads.") +
            exampleDomain +
            ") or a file with one domain or IP address per line. Brenvik reads the start of the file first and says why "
            "when it can't use it: Adblock filter lists, dnsmasq files and web pages aren't supported. The call returns "
            "when the downloads finish. Adding a list turns the Block List on. A list can block a site the user needs: "
            "then add an Allow rule for that domain rather than removing the list.",
        {optionalParam("ids", Kind::stringArray(), "IDs of built-in lists, such as quorel-pro."),
         optionalParam("url", Kind::string(),
                       "The https address of a custom list's file. A link to a file's page on GitHub (github.com/…/blob/…) "
                       "is turned into the link to the file itself."),
         optionalParam("name", Kind::string(),
                       "With url: the list's name. Default: the title the file gives itself, else its file name."),
         flag("match_subdomains",
              std::string("With url: each entry also blocks its subdomains (") + exampleDomain + " also blocks ads." +
                  exampleDomain +
                  "). Default: what the file says about itself, else false, as hosts files list every host.")}));
    // ids and enabled are both required, so this is no toggle: a missing enabled is an error and
    // not a default. The destructive flag covers the whole tool, including calls that only turn
    // lists on.
    list.push_back(makeTool(
        N::setBlocklistsEnabled, "Turn Blocklists On or Off", false, true,
        "Turn blocklists on or off without removing them. A list that is off blocks nothing and stays downloaded. Turning "
        "one off allows everything only that list blocked: do it when the user asks, and prefer an Allow rule when one "
        "domain is the problem.",
        {blocklistIDsParameter(true),
         requiredParam("enabled", Kind::boolean(), "true turns the lists on, false turns them off.")}));
    list.push_back(makeTool(
        N::updateBlocklists, "Update Blocklists", false, false,
        "Download blocklists again: a custom list's current contents from its URL, or a list whose download failed. "
        "Built-in lists get newer builds with Brenvik updates, so a built-in list that is already downloaded is left as it "
        "is. The call returns when the downloads finish.",
        {blocklistIDsParameter(false), flag("all", "Update every list that can be updated.")}));
    list.push_back(makeTool(
        N::removeBlocklists, "Remove Blocklists", false, true,
        "Remove blocklists and delete their downloaded files. Everything only those lists blocked is allowed again. To "
        "stop a list for a while, turn it off with set_blocklists_enabled instead.",
        {blocklistIDsParameter(true)}));

    // Activity.
    list.push_back(makeTool(
        N::listApps, "List Apps", true, false,
        "Apps and processes that used the network, most recent first, as in Brenvik's main window: name, desktop entry "
        "id, paths, whether Brenvik allows or blocks them, whether they're still running (the main window shows an app that "
        "quit as Closed), how many domains and IPs they reached, their countries and bytes sent and received.",
        {timeRangeParameter(), searchParameter(), statusParameter(),
         optionalParam("country", Kind::string(), "Only apps that reached this country (ISO code such as US or DE)."),
         flag("include_system", "Include system processes (default true)."), limitParameter(50, 500)}));
    // app and pid are alternatives, so both are optional. A pid has to be a JSON number from 1 up;
    // "123" in quotes is refused, as its JSON kind is string.
    list.push_back(makeTool(
        N::getAppDetails, "Get App Details", true, false,
        "Everything Brenvik knows about one app or process: name, desktop entry id, version, paths, package (name, "
        "maintainer, whether it is installed from system packages and unmodified), its declared Internet Access Policy, whether Brenvik allows or blocks it and "
        "which rule or decision causes that, whether it waits for approval, its activity (domains, IPs, countries, first "
        "and last seen, busiest destinations) and bandwidth (now, this hour, today, this week, this month). Name the app, "
        "or pass the pid of a running process.",
        {appNameParameter(), pidParameter(), timeRangeParameter()}));
    list.push_back(makeTool(
        N::getAppConnections, "Get App Connections", true, false,
        "The domains and IP addresses one app or process connected to: protocol, direction, country, bytes, when it was "
        "last seen, and whether Brenvik allows or blocks it. Name the app, or pass the pid of a running process.",
        {appNameParameter(), pidParameter(), timeRangeParameter(), searchParameter(), statusParameter(),
         limitParameter(200, 2000)}));
    // The required mark ensures that domain is present and a string, not that it is a well-formed
    // name; AutomationArguments::requiredString() is the accessor that also refuses blank text.
    list.push_back(makeTool(
        N::getDomainDetails, "Get Domain Details", true, false,
        "One domain: the apps that connected to it (protocol, direction, bytes, when they were last seen, and whether each "
        "is allowed or blocked), the IP addresses it resolved to, its country, the Block List or Allow List rules that "
        "match it, the subscribed blocklist that has it (blocklist), and its bandwidth per app.",
        {requiredParam("domain", Kind::string(), std::string("The domain, e.g. api.") + exampleDomain + "."),
         flag("include_subdomains", "Also include its subdomains (*.domain)."), timeRangeParameter()}));
    list.push_back(makeTool(
        N::getIPDetails, "Get IP Details", true, false,
        "One IP address: the apps that connected to it, the domains that resolved to it (from DNS answers Brenvik saw), its "
        "country, the rules that match it, and its bandwidth per app.",
        {requiredParam("ip", Kind::string(), "The IPv4 or IPv6 address."), timeRangeParameter()}));
    // limit_per_app can't use limitParameter(), which fixes the name limit and its text. With both
    // in one tool the two names must differ, because arguments are looked up by name.
    list.push_back(makeTool(
        N::getActivityTree, "Get Activity Tree", true, false,
        "The tree in Brenvik's main window as text: the System group and each app, with the domains and IP addresses "
        "under them and whether each is allowed or blocked.",
        {timeRangeParameter(), searchParameter(), statusParameter(),
         flag("include_system", "Include the System group (default true)."),
         optionalParam("limit_per_app", Kind::integer(1, 500), "Destinations to show under each app (default 10)."),
         limitParameter(100, 1000)}));
    list.push_back(makeTool(N::listCountries, "List Countries", true, false,
                            "The countries apps connected to, as on Brenvik's map, with how many connections and apps each.",
                            {timeRangeParameter()}));
    // The parameter list is left empty, so any argument that isn't null, even limit, is refused
    // with "it takes no arguments".
    list.push_back(makeTool(
        N::listRecentlyBlocked, "List Recently Blocked", true, false,
        "The latest connections Brenvik blocked (up to 20, as in the tray menu's Recently Blocked menu): app, destination, "
        "why (Block List app or domain rule, a subscribed blocklist and its name, or Block All) and how often."));
    list.push_back(makeTool(N::clearRecentlyBlocked, "Clear Recently Blocked", false, true,
                            "Clear the Recently Blocked history. Rules don't change."));
    // confirm makes the caller state the intent. The boolean kind accepts false as well, so the
    // argument check proves that confirm is there, not that it is true.
    list.push_back(makeTool(
        N::clearNetworkActivity, "Clear Network Activity", false, true,
        "Permanently delete all recorded network activity: the main window's list, the map and the bandwidth history. "
        "Rules and settings are kept. Only when the user asked for it.",
        {requiredParam("confirm", Kind::boolean(), "Must be true.")}));

    // Bandwidth.
    list.push_back(makeTool(
        N::getBandwidthUsage, "Get Bandwidth Usage", true, false,
        "Data downloaded and uploaded in the last five minutes, this hour, today, this week or this month: the total and "
        "the busiest apps, or one app's busiest destinations.",
        {optionalParam("timeframe", Kind::enumeration(bandwidthTimeframes()), "The period (default hour)."),
         optionalParam("app", Kind::string(), "Only this app: its name, desktop entry id or path."),
         limitParameter(10, 100)}));
    list.push_back(makeTool(N::getLiveTraffic, "Get Live Traffic", true, false,
                            "The current download and upload speed and the apps using the network right now.",
                            {limitParameter(10, 100)}));

    // Configuration files and windows.
    list.push_back(makeTool(
        N::exportConfiguration, "Export Configuration", false, false,
        "Save Brenvik's configuration to a file that import_configuration (or Tools › Import Settings…) reads on this or "
        "another computer.",
        {requiredParam("path", Kind::string(), "Absolute path of the file to write. A .config extension is added when missing."),
         optionalParam("include", Kind::enumerationArray(configurationSections()), "What to export (default everything).")}));
    // Both append and replace carry the destructive flag, since it belongs to the tool and not to
    // the mode. The modes are written in place, while the sections of exportConfiguration come
    // from configurationSections().
    list.push_back(makeTool(
        N::importConfiguration, "Import Configuration", false, true,
        "Load a configuration file exported by Brenvik. append adds its rules to the current lists; replace replaces the "
        "lists it contains. Its settings, such as the connection mode, are applied too.",
        {requiredParam("path", Kind::string(), "Absolute path of the .config file."),
         optionalParam("mode", Kind::enumeration({"append", "replace"}), "How to merge lists (default append).")}));
    // By its description this tool only adds rules, yet it is flagged destructive: the allow rules
    // among them let apps through.
    list.push_back(makeTool(
        N::importLittleSnitchRules, "Import Little Snitch Rules", false, true,
        "Add the rules of a Little Snitch rules file (an .lsrules file from Little Snitch's File › Export Selected "
        "Rules…): deny rules go to the Block List, allow rules to the Allow List, and a rule for one app applies to that "
        "app only. Domains include their subdomains, as in Little Snitch. Rules Brenvik can't match exactly (ports, "
        "protocols, incoming connections, IP ranges, Ask rules, apps that aren't installed…) are left out and counted by "
        "reason. Rules already listed are skipped. Only when the user asked for it: allow rules let apps through.",
        {requiredParam("path", Kind::string(), "Absolute path of the .lsrules file.")}));
    // search is meant for the main window, but passing it with another window isn't an argument
    // error. Neither flag is set: the tool changes what is on screen, so it isn't marked
    // read-only, and it deletes nothing.
    list.push_back(makeTool(
        N::openWindow, "Open Window", false, false,
        "Show part of Brenvik on screen: the main window (optionally filtered by search), the map, the Block List, Allow "
        "List or Decisions, the approval prompt, Settings or the About window. Use it when the user wants to see "
        "something in the app.",
        {requiredParam("window", Kind::enumeration(windows()), "What to show."),
         optionalParam("search", Kind::string(), "For main: type this into the main window's filter field.")}));

    return list;
}

}  // namespace

// The default is only written into the description; AutomationParameter isn't given it as a value.
// The code that runs a tool has to use the same number, for example through
// AutomationArguments::integer("limit", 200), or text and behaviour drift apart.
// limitParameter(200, 1000) accepts 1 to 1000 and ends its text with "(default 200)."
AutomationParameter limitParameter(std::int64_t defaultValue, std::int64_t maximum) {
    return optionalParam("limit", Kind::integer(1, maximum),
                         "Maximum number of entries to return (default " + std::to_string(defaultValue) + ").");
}

// The list is built on the first call and stays unchanged until the program ends, so references
// and pointers into it stay valid. C++ makes the set-up of a static local thread-safe.
const std::vector<AutomationTool>& tools() {
    static const std::vector<AutomationTool> catalogue = buildCatalogue();
    return catalogue;
}

// Walks the list in order and compares names exactly, so case matters and the first of two equal
// names would win. An unknown name gives null, which has to be checked before building
// AutomationArguments, as that takes a reference.
const AutomationTool* tool(std::string_view named) {
    for (const auto& candidate : tools()) {
        if (candidate.name() == named) return &candidate;
    }
    return nullptr;
}

// Tool and mode names are typed into this text and not taken from AutomationToolName or
// connectionModes(), so a renamed tool or value has to be changed here by hand. The string pieces
// join without a separator: a piece that runs on into the next needs its own trailing space.
const std::string& serverInstructions() {
    static const std::string text =
        "Brenvik is a network monitor and firewall for Linux. These tools show which apps connect where, and control "
        "what's allowed: the connection mode (allow_all, block_all, require_approval), the Block List, the Allow List, "
        "connections waiting for approval, and the decisions made about them.\n"
        "\n"
        "- In Require Approval mode, Brenvik holds a new app's connections until someone allows or blocks it. When a "
        "download, package install or build fails with a connection timeout, call list_pending_connections (or "
        "get_status): the request may be waiting for approval.\n"
        "- Brenvik protects the user's computer. Before allowing unknown apps, switching to allow_all, removing rules, "
        "importing a configuration or clearing data, make sure the user asked for it. Prefer allowing a specific app over "
        "changing the mode.\n"
        "- Decisions you make are recorded with your name in Brenvik's Decisions list.\n"
        "- Rules can be limited to one app: a domain rule with an app (applies_to: app) blocks or allows that domain for "
        "that app only, and wins over rules for every app. Prefer it to blocking a domain for every app when only one app "
        "should lose access.\n"
        "- Blocklists (list_blocklists) are lists of ad, tracker, malware and scam servers that the user subscribed to, "
        "some with more than a million entries. They block their domains, usually with all subdomains, and IP addresses "
        "for every app in every mode, alongside the Block List's own rules, while the Block List is on. A connection one "
        "of them blocks has the status blocked_by_blocklist; list_recently_blocked and get_domain_details name the list.\n"
        "- When a website, download or API call fails and a blocklist is the reason, add an Allow rule for that domain "
        "(add_allow_rules, with app to limit it to one app). Allow rules for a domain or IP override blocklists in every "
        "mode, including allow_all; a rule that allows a whole app doesn't. Don't turn off or remove a whole blocklist to "
        "let one domain through, unless the user asks.\n"
        "- Paths are absolute. Activity covers up to 30 days; bandwidth totals use the computer's local time.";
    return text;
}

// The order here is the order in the error text: "one of 15m, 1h, 24h, 7d, 30d".
// timeRangeParameter() spells the same values out in its description, which has to be kept in
// step.
const std::vector<std::string>& timeRanges() {
    static const std::vector<std::string> values{"15m", "1h", "24h", "7d", "30d"};
    return values;
}

// These spellings also occur in the descriptions of getStatus and setConnectionMode and in
// serverInstructions(), where nothing links them to this list.
const std::vector<std::string>& connectionModes() {
    static const std::vector<std::string> values{"allow_all", "block_all", "require_approval"};
    return values;
}

const std::vector<std::string>& ruleStatuses() {
    static const std::vector<std::string> values{"all", "allowed", "blocked", "needs_approval"};
    return values;
}

// The text of timeframe names hour as the default, so hour must stay one of these values. Words
// from the tool's description such as "today" aren't accepted; the value for that is day.
const std::vector<std::string>& bandwidthTimeframes() {
    static const std::vector<std::string> values{"five_minutes", "hour", "day", "week", "month"};
    return values;
}

// Used with an enumerationArray, so each entry of include has to be one of these. An empty include
// passes the check as well and is distinct from leaving it out, which by its text means
// everything.
const std::vector<std::string>& configurationSections() {
    static const std::vector<std::string> values{"block_list", "allow_list", "decisions", "app_settings"};
    return values;
}

// window accepts exactly these words, so a title as a user would say it, such as "Block List", is
// refused; the value is block_list.
const std::vector<std::string>& windows() {
    static const std::vector<std::string> values{"main",     "map",         "block_list",
                                                 "allow_list", "decisions", "pending_approvals",
                                                 "settings", "connection_mode_settings", "mcp_settings",
                                                 "about"};
    return values;
}

}  // namespace automation::AutomationToolCatalog

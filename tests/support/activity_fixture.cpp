/*
 * Builds a repeatable activity database for tests, together with an in-memory ActivityFixture that
 * describes what was written. writeActivityDatabase chooses programs from two fixed catalogues,
 * generates connections from a seeded generator, sorts them by time, inserts them, and then
 * derives the rules and recently blocked entries from the stored ids. ActivityRecorder later opens
 * the same file in the filter host's role and changes the database and the fixture together. A
 * program's place in the programs vector links it to its connections through programIndex, and a
 * databaseID of 0 marks a program that has no row. The random draws happen in a fixed order, so
 * adding or moving one changes the data that follows it for the same seed.
 */
#include "activity_fixture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "database/database_pool.h"
#include "flow/database_row.h"
#include "traffic/calendar.h"
#include "traffic/history_store.h"
#include "traffic/traffic_model.h"

namespace cg::fixture {

namespace {

// splitmix64: the same numbers on every platform and library (std distributions are not).
class Rng {
public:
    // Equal seeds give equal sequences. Each call of next() or unit(), and below() with a nonzero
    // bound, takes exactly one step.
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        // The state only moves on by the constant; the lines below scramble a copy, so the mixing
        // does not feed back into later numbers.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // A bound of 0 gives 0 without taking a draw, which also avoids a division by zero.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the power 53.
    // The result can be 0 but stays below 1.
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // Log-uniform between lo and hi.
    std::int64_t logUniform(double lo, double hi) { return static_cast<std::int64_t>(std::exp(std::log(lo) + unit() * (std::log(hi) - std::log(lo)))); }

private:
    std::uint64_t state_;
};

// At least one of name and ip must be set, because a missing address is computed from the name.
// With both set, as for localhost, the given address is used.
struct Host {
    const char* name;    // nullptr: address only
    const char* ip;      // nullptr: derived from the name
    const char* region;  // nullptr: none (local and private addresses)
    Flow::SocketProtocol protocol = Flow::SocketProtocol::tcp;
};

// The pointers refer to string literals and the entries sit in static vectors, so pointers to
// entries stay valid for the whole run. A null bundleID becomes an empty optional in the fixture.
struct CatalogueProgram {
    const char* name;
    const char* path;
    const char* bundleID;
    bool system;
    // Sets both the program's share of the connections and the size of its traffic history. Since
    // shares are divided by the sum of the weights, that sum must be positive.
    int weight;
    // Used in list order before any host is generated: a program that gets three connections shows
    // exactly its first three hosts, if it lists that many.
    std::vector<Host> hosts;
    // Registrable domains for generated hosts.
    std::vector<const char*> domains;
};

constexpr auto udp = Flow::SocketProtocol::udp;

// Desktop apps and user programs, most interesting first.
const std::vector<CatalogueProgram>& appCatalogue() {
    // The order matters, because appCount takes a prefix of this list. Discord is the ninth entry,
    // so its scoped rule appears only with an appCount of at least 9. The first entry also
    // receives the connections left over from rounding and the most recent activity.
    static const std::vector<CatalogueProgram> apps = {
        {"Firefox", "/opt/firefox/firefox", "org.mozilla.firefox", false, 26,
         {{"www.mozilla.org", nullptr, "US-CA"}, {"push.services.mozilla.com", nullptr, "US-OR"},
          {"firefox.settings.services.mozilla.com", nullptr, "US-OR"}, {"en.wikipedia.org", nullptr, "NL"},
          {"www.google.com", nullptr, "US"}, {"fonts.gstatic.com", nullptr, "US"}, {"duckduckgo.com", nullptr, "US-PA"},
          {"github.com", nullptr, "US-VA"}, {"www.bbc.co.uk", nullptr, "GB"}, {"www.spiegel.de", nullptr, "DE"},
          {"www.lemonde.fr", nullptr, "FR"}, {"news.ycombinator.com", nullptr, "US-CA"},
          {"securepubads.g.doubleclick.net", nullptr, "US"}, {"stats.g.doubleclick.net", nullptr, "US"},
          {"connect.facebook.net", nullptr, "IE"}, {"www.youtube.com", nullptr, "US"}},
         {"mozilla.net", "wikimedia.org", "gstatic.com", "googlevideo.com", "akamaized.net", "cloudfront.net", "fastly.net"}},
        {"Chromium", "/opt/chromium/chrome", "org.chromium.Chromium", false, 16,
         {{"clients2.google.com", nullptr, "US"}, {"update.googleapis.com", nullptr, "US"},
          {"safebrowsing.googleapis.com", nullptr, "US"}, {"www.yandex.ru", nullptr, "RU"}, {"www.baidu.com", nullptr, "CN"},
          {"www.naver.com", nullptr, "KR"}, {"www.rakuten.co.jp", nullptr, "JP"}, {"www.flipkart.com", nullptr, "IN"},
          {"www.mercadolivre.com.br", nullptr, "BR"}, {"www.abc.net.au", nullptr, "AU"}, {"www.cbc.ca", nullptr, "CA"},
          {"www.news24.com", nullptr, "ZA"}, {"www.nzherald.co.nz", nullptr, "NZ"}, {"www.srf.ch", nullptr, "CH"},
          {"www.elpais.com", nullptr, "ES"}, {"www.corriere.it", nullptr, "IT"}},
         {"googleusercontent.com", "ggpht.com", "akamaihd.net", "edgekey.net", "cdn77.org"}},
        {"Thunderbird", "/opt/thunderbird/thunderbird", "org.mozilla.Thunderbird", false, 6,
         {{"imap.gmail.com", nullptr, "US"}, {"smtp.gmail.com", nullptr, "US"}, {"outlook.office365.com", nullptr, "IE"},
          {"imap.gmx.net", nullptr, "DE"}, {"imap.mail.yahoo.com", nullptr, "US-NY"}, {"mail.proton.me", nullptr, "CH"},
          {"live.thunderbird.net", nullptr, "US-OR"}},
         {"mail-provider.net", "mx-relay.org"}},
        {"Slack", "/opt/Slack/slack", "com.slack.Slack", false, 8,
         {{"slack.com", nullptr, "US-VA"}, {"edgeapi.slack.com", nullptr, "US-VA"}, {"wss-primary.slack.com", nullptr, "US-VA"},
          {"a.slack-edge.com", nullptr, "US"}, {"files.slack.com", nullptr, "US-VA"}, {"slack.global.ssl.fastly.net", nullptr, "DE"}},
         {"slack-edge.com", "slack-imgs.com"}},
        {"Spotify", "/opt/spotify/spotify", "com.spotify.Client", false, 7,
         {{"apresolve.spotify.com", nullptr, "SE"}, {"spclient.wg.spotify.com", nullptr, "SE"},
          {"audio-ak.spotifycdn.com", nullptr, "NL"}, {"i.scdn.co", nullptr, "GB"}, {"dealer.spotify.com", nullptr, "SE"}},
         {"spotifycdn.com", "scdn.co"}},
        {"Telegram Desktop", "/opt/Telegram/Telegram", "org.telegram.desktop", false, 3,
         {{nullptr, "149.154.167.51", "NL"}, {nullptr, "149.154.175.53", "US-FL"}, {nullptr, "91.108.56.130", "SG"},
          {nullptr, "2001:67c:4e8:f004::a", "NL"}},
         {}},
        {"Visual Studio Code", "/opt/VSCode/code", "com.visualstudio.code", false, 6,
         {{"update.code.visualstudio.com", nullptr, "US-WA"}, {"marketplace.visualstudio.com", nullptr, "US-WA"},
          {"dc.services.visualstudio.com", nullptr, "US-WA"}, {"vscode.blob.core.windows.net", nullptr, "IE"},
          {"api.github.com", nullptr, "US-VA"}, {"default.exp-tas.com", nullptr, "US-WA"}},
         {"vo.msecnd.net", "azureedge.net"}},
        {"Signal", "/opt/Signal/signal-desktop", "org.signal.Signal", false, 3,
         {{"chat.signal.org", nullptr, "US"}, {"cdn.signal.org", nullptr, "US"}, {"storage.signal.org", nullptr, "US"},
          {"sfu.voip.signal.org", nullptr, "DE"}},
         {}},
        {"Discord", "/opt/discord/Discord", "com.discordapp.Discord", false, 5,
         {{"discord.com", nullptr, "US"}, {"gateway.discord.gg", nullptr, "US"}, {"cdn.discordapp.com", nullptr, "US"},
          {"media.discordapp.net", nullptr, "US"}, {"sentry.io", nullptr, "US-CA"}, {"frankfurt1234.discord.media", nullptr, "DE"}},
         {"discordapp.net", "discord.media"}},
        {"syncthing", "/home/user/.local/bin/syncthing", nullptr, false, 3,
         {{"relays.syncthing.net", nullptr, "DE"}, {"discovery.syncthing.net", nullptr, "DE"},
          {nullptr, "203.0.113.44", nullptr}, {nullptr, "198.51.100.7", nullptr}, {nullptr, "192.168.1.31", nullptr}},
         {}},
        {"Zoom", "/opt/zoom/zoom", "us.zoom.Zoom", false, 4,
         {{"zoom.us", nullptr, "US-CA"}, {"us05web.zoom.us", nullptr, "US-CA"}, {"zoomfr.cloud.zoom.us", nullptr, "FR"},
          {nullptr, "170.114.52.2", "US-CA", udp}},
         {"zoom.us"}},
        {"Steam", "/home/user/.local/share/Steam/ubuntu12_32/steam", "com.valvesoftware.Steam", false, 5,
         {{"store.steampowered.com", nullptr, "US-WA"}, {"api.steampowered.com", nullptr, "US-WA"},
          {"cm1-fra1.cm.steampowered.com", nullptr, "DE"}, {"steamcdn-a.akamaihd.net", nullptr, "JP"},
          {"cdn.cloudflare.steamstatic.com", nullptr, "US"}},
         {"steamcontent.com", "steamstatic.com"}},
        {"node", "/home/user/.nvm/versions/node/v20.11.0/bin/node", nullptr, false, 3,
         {{"registry.npmjs.org", nullptr, "US"}, {"nodejs.org", nullptr, "US"}, {"localhost", "127.0.0.1", nullptr}},
         {"npmjs.org"}},
        {"Dropbox", "/home/user/.dropbox-dist/dropbox-lnx.x86_64-196.4.6232/dropbox", "com.dropbox.Client", false, 3,
         {{"client.dropbox.com", nullptr, "US-CA"}, {"bolt.dropbox.com", nullptr, "US-CA"}, {"d.dropbox.com", nullptr, "US-CA"}},
         {"dropbox-dns.com"}},
        {"Obsidian", "/opt/Obsidian/obsidian", "md.obsidian", false, 1,
         {{"releases.obsidian.md", nullptr, "US"}, {"sync-12.obsidian.md", nullptr, "CA"}},
         {}},
    };
    return apps;
}

const std::vector<CatalogueProgram>& systemCatalogue() {
    // Appended after the desktop apps, again as a prefix of the list. Entries may share an address
    // such as the router's, because addresses are kept distinct only within one program.
    static const std::vector<CatalogueProgram> programs = {
        {"systemd-resolved", "/usr/lib/systemd/systemd-resolved", nullptr, true, 4,
         {{nullptr, "1.1.1.1", "AU", udp}, {nullptr, "9.9.9.9", "CH", udp}, {nullptr, "8.8.8.8", "US", udp},
          {nullptr, "192.168.1.1", nullptr, udp}},
         {}},
        {"http", "/usr/lib/apt/methods/http", nullptr, true, 3,
         {{"deb.debian.org", nullptr, "US"}, {"security.debian.org", nullptr, "DE"}, {"ftp.de.debian.org", nullptr, "DE"},
          {"ftp.fr.debian.org", nullptr, "FR"}, {"ftp.uk.debian.org", nullptr, "GB"}, {"ftp.jp.debian.org", nullptr, "JP"},
          {"ftp.au.debian.org", nullptr, "AU"}},
         {"debian.org"}},
        {"System Network Process", "", nullptr, true, 2,
         {{nullptr, "192.168.1.1", nullptr}, {nullptr, "fe80::1", nullptr, udp}, {nullptr, "224.0.0.251", nullptr, udp}},
         {}},
        {"NetworkManager", "/usr/sbin/NetworkManager", nullptr, true, 1,
         {{"network-test.debian.org", nullptr, "NL"}, {nullptr, "192.168.1.1", nullptr, udp}},
         {}},
        {"systemd-timesyncd", "/usr/lib/systemd/systemd-timesyncd", nullptr, true, 1,
         {{"0.debian.pool.ntp.org", nullptr, "DE", udp}, {"1.debian.pool.ntp.org", nullptr, "FI", udp},
          {"2.debian.pool.ntp.org", nullptr, "PL", udp}, {"3.debian.pool.ntp.org", nullptr, "US-TX", udp}},
         {}},
        {"curl", "/usr/bin/curl", nullptr, true, 2,
         {{"example.com", nullptr, "US"}, {"ifconfig.me", nullptr, "US-UT"}, {"raw.githubusercontent.com", nullptr, "US"},
          {"api.github.com", nullptr, "US-VA"}},
         {"githubusercontent.com"}},
        {"ssh", "/usr/bin/ssh", nullptr, true, 2,
         {{"github.com", nullptr, "US-VA"}, {"git.sr.ht", nullptr, "NL"}, {"codeberg.org", nullptr, "DE"},
          {nullptr, "203.0.113.10", nullptr}},
         {}},
        {"Software", "/usr/bin/gnome-software", "org.gnome.Software", true, 2,
         {{"flathub.org", nullptr, "US"}, {"dl.flathub.org", nullptr, "US"}, {"odrs.gnome.org", nullptr, "GB"},
          {"fwupd.org", nullptr, "US"}},
         {"flathub.org"}},
        {"cupsd", "/usr/sbin/cupsd", nullptr, true, 1, {{nullptr, "192.168.1.20", nullptr}}, {}},
        {"fwupd", "/usr/libexec/fwupd/fwupd", nullptr, true, 1, {{"cdn.fwupd.org", nullptr, "US"}}, {}},
        {"avahi-daemon", "/usr/sbin/avahi-daemon", nullptr, true, 1,
         {{nullptr, "224.0.0.251", nullptr, udp}, {nullptr, "ff02::fb", nullptr, udp}},
         {}},
    };
    return programs;
}

// Regions of generated hosts: US states and countries, weighted like real traffic.
const std::vector<std::pair<const char*, int>>& regionWeights() {
    // The weights are relative and need no particular sum; they add up to 113 now, so US is picked
    // 14 times in 113. Changing the table changes the regions an existing seed produces.
    static const std::vector<std::pair<const char*, int>> weights = {
        {"US", 14}, {"US-CA", 8}, {"US-VA", 8}, {"US-WA", 5}, {"US-OR", 3}, {"US-NY", 3}, {"US-TX", 3}, {"US-IL", 2},
        {"US-GA", 2}, {"US-NJ", 2}, {"US-UT", 1}, {"US-DE", 1}, {"DE", 8}, {"NL", 6}, {"GB", 5}, {"IE", 5}, {"FR", 4},
        {"SE", 2}, {"FI", 2}, {"CH", 2}, {"PL", 1}, {"ES", 1}, {"IT", 1}, {"AT", 1}, {"JP", 3}, {"SG", 3}, {"HK", 2},
        {"KR", 1}, {"IN", 2}, {"AU", 2}, {"CA", 3}, {"BR", 2}, {"ZA", 1}, {"AE", 1}, {"TW", 1}, {"MX", 1}, {"CL", 1}};
    return weights;
}

const char* pickRegion(Rng& rng) {
    // Summed from the table once, so an edited weight cannot leave the total out of step.
    static const int total = [] {
        int sum = 0;
        for (const auto& [code, weight] : regionWeights()) sum += weight;
        return sum;
    }();
    // Walks the table, taking off each weight until the number falls inside one. A pick of 20 is
    // past US (14), leaves 6, and lands in US-CA (8); a pick of 22 leaves 8, then 0, and lands in
    // US-VA.
    int pick = static_cast<int>(rng.below(static_cast<std::uint64_t>(total)));
    for (const auto& [code, weight] : regionWeights()) {
        if (pick < weight) return code;
        pick -= weight;
    }
    return "US";
}

std::uint64_t hashText(std::string_view text) {
    // Written out here because std::hash may differ between libraries, and the addresses must not.
    // The bytes are read as unsigned, so text outside ASCII gives the same result whether or not
    // plain char is signed. The multiplication wraps at 64 bits by design of unsigned arithmetic.
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// A public-looking IPv4 (or, for one host in eight, IPv6) address derived from the host name.
std::string addressFor(std::string_view host) {
    // The address depends on the name alone. Callers rely on this: the DNS entries written later
    // compute the address again and get the one stored with the connection. Two names can still
    // share an address.
    const std::uint64_t h = hashText(host);
    if (h % 8 == 0) {
        char buffer[64];
        // The top four bits give 0 to 15, which the remainder and the addition turn into a digit
        // from 1 to 9: 15 % 9 + 1 is 7, so the address starts with 2a07. The other groups take 16,
        // 16 and 12 bits from further down the hash.
        std::snprintf(buffer, sizeof buffer, "2a0%u:%x:%x::%x", static_cast<unsigned>(h >> 60) % 9 + 1,
                      static_cast<unsigned>(h >> 8) & 0xffff, static_cast<unsigned>(h >> 24) & 0xffff,
                      static_cast<unsigned>(h >> 40) & 0xfff);
        return buffer;
    }
    static const int firstOctets[] = {13, 23, 31, 34, 35, 45, 52, 54, 64, 81, 93, 104, 142, 151, 157, 172, 185, 199, 209};
    const int first = firstOctets[h % (sizeof firstOctets / sizeof firstOctets[0])];
    // The middle octets may be anything from 0 to 255. The last is 1 plus a remainder of 254, so
    // it lies between 1 and 254 and avoids the network and broadcast ends.
    return std::to_string(first) + "." + std::to_string((h >> 8) & 0xff) + "." + std::to_string((h >> 16) & 0xff) + "." +
           std::to_string(1 + ((h >> 24) % 254));
}

// Shared by generatedHost and recordNewFlows. Entries are chosen by remainder over the array's
// size, so even an added entry changes the names made from an existing seed.
const char* kPrefixes[] = {"cdn", "edge", "img", "static", "api", "media", "assets", "s", "telemetry", "ws", "content", "dl"};

// Joins a prefix, the index and a domain, such as cdn5.mozilla.net. A program with domains of its
// own uses one of them about two times in three; otherwise the shared list serves. Without own
// domains the first draw is skipped, so such a program takes two draws per name instead of three.
std::string generatedHost(const CatalogueProgram& program, std::size_t index, Rng& rng) {
    static const char* globalDomains[] = {"cloudfront.net", "akamaiedge.net", "fastly.net", "azureedge.net",
                                          "cloudflare.net", "b-cdn.net", "edgesuite.net", "amazonaws.com"};
    const char* domain = !program.domains.empty() && rng.below(3) != 0
                             ? program.domains[rng.below(program.domains.size())]
                             : globalDomains[rng.below(sizeof globalDomains / sizeof globalDomains[0])];
    const char* prefix = kPrefixes[rng.below(sizeof kPrefixes / sizeof kPrefixes[0])];
    return std::string(prefix) + std::to_string(index) + "." + domain;
}

std::string protocolName(Flow::SocketProtocol protocol) { return std::string(rawValue(protocol)); }

// Opens the database through the same DatabaseService for both the initial fill and the recorder.
// Time stands still unless the caller moves it, and the main and maintenance work share one manual
// queue, so delayed work waits until the caller advances that queue.
std::shared_ptr<DatabaseService> makeWriter(const std::filesystem::path& path, std::shared_ptr<platform::ManualWallClock> wall,
                                            std::shared_ptr<platform::ManualQueue> queue,
                                            std::function<void(std::string_view, const nlohmann::json&)> post) {
    DatabaseService::Environment environment;
    environment.databaseURL = path;
    environment.wallClock = std::move(wall);
    // The service measures time by the queue's own clock, so advancing the queue moves the clock
    // and the waiting work together.
    environment.clock = queue->clock();
    environment.mainQueue = queue;
    environment.maintenanceQueue = queue;
    environment.localCenter = NotificationCenter::create();
    environment.postDistributed = std::move(post);
    // Fixed values stand in for user settings here, so that the stored data does not depend on the
    // machine's configuration.
    environment.maxInMemoryFlowsPerProcess = [] { return std::int64_t{2000}; };
    environment.selectedTimeInterval = [] { return RecentFlowsTimeInterval::last15Minutes; };
    environment.dnsCacheTTLSeconds = [] { return std::int64_t{3600}; };
    auto service = DatabaseService::create(std::move(environment));
    service->openDatabase(DatabaseService::DatabaseMode::networkExtension);
    // A failed open shows only in the connection state. Throwing here names the path at once,
    // before a later write fails with less to go on.
    if (!service->isConnected()) throw std::runtime_error("activity fixture: cannot open " + path.string());
    return service;
}

// A minute's traffic of a program, in bytes: a daily swell, bursts and quiet minutes.
TrafficCounter minuteTraffic(std::size_t programIndex, int weight, std::int64_t minute, std::uint64_t seed) {
    // The generator is made afresh from the seed, the minute and the program, so a minute's value
    // does not depend on which others were asked for, or in what order. It takes nothing from the
    // caller's generator.
    Rng rng(seed ^ (static_cast<std::uint64_t>(minute) * 0x9E3779B97F4A7C15ULL) ^ (programIndex * 0xC2B2AE3D27D4EB4FULL));
    // About a quarter of the minutes are empty. Callers test for zero and store nothing for them.
    if (rng.below(4) == 0) return {};
    // The factor moves between 0.4 and 1.6, and one full wave takes 2π times 47, about 295
    // minutes. The program's index shifts the wave, so the programs do not peak together.
    const double swell = 1.0 + 0.6 * std::sin(static_cast<double>(minute) / 47.0 + static_cast<double>(programIndex));
    const double burst = rng.below(25) == 0 ? 20.0 : 1.0;
    const double base = 4000.0 * weight * swell * burst;
    // With weight 26, a swell of 1 and no burst, the base is 104000: 10400 to 41600 bytes go out
    // and 52000 to 260000 come in. The braces fix the evaluation order, so the outgoing value
    // takes the first draw.
    return {static_cast<std::uint64_t>(base * (0.1 + 0.3 * rng.unit())), static_cast<std::uint64_t>(base * (0.5 + 2.0 * rng.unit()))};
}

}  // namespace

// The stored history and the live batches both take their key from here, so they agree on which
// program they mean.
std::string FixtureProgram::trafficProcessKey() const { return TrafficSubject::processKeyFor(bundleID, executablePath); }

// Goes through a database row, so the Process is built by the same path as one that is read back.
// An absent bundle ID is left out of the row. The id is 0 as long as the program has not been
// stored.
std::shared_ptr<Process> FixtureProgram::makeProcess(double createdAt) const {
    DatabaseRow row{{"id", databaseID},
                    {"name", name},
                    {"executablePath", executablePath},
                    {"uid", std::int64_t{1000}},
                    {"createdAt", createdAt}};
    if (bundleID) row.set("bundleID", *bundleID);
    return Process::initFromRow(row, createdAt);
}

// Returns null when the program is not among those chosen for this fixture, which happens with
// small counts. The pointer refers into the programs vector and lasts only as long as that is not
// resized.
const FixtureProgram* ActivityFixture::program(std::string_view name) const {
    for (const auto& p : programs) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// The pointers refer into the connections vector, so recording, deleting or clearing through
// ActivityRecorder can invalidate them; ask again after such a call.
std::vector<const FixtureConnection*> ActivityFixture::connectionsOf(std::string_view programName) const {
    std::vector<const FixtureConnection*> out;
    for (const auto& c : connections) {
        if (programs[c.programIndex].name == programName) out.push_back(&c);
    }
    return out;
}

// Looks at the block rules only and does not weigh them against allowRules. The first rule that
// matches decides.
bool ActivityFixture::isBlockedByFixtureRules(const FixtureConnection& connection) const {
    const FixtureProgram& p = programs[connection.programIndex];
    const std::string destination = connection.hostname ? *connection.hostname : connection.ip;
    for (const auto& rule : blockRules) {
        if (!rule.domain) {
            // A rule without a domain covers a whole program and is compared by executable path.
            // It has nothing to match a destination with, so the loop moves on if the path
            // differs.
            if (rule.executablePath() && *rule.executablePath() == p.executablePath) return true;
            continue;
        }
        // A scoped rule is passed over for other programs: sentry.io is blocked for Discord alone,
        // although another program might contact it too.
        if (rule.appScope() && rule.appScope()->executablePath != p.executablePath) continue;
        const std::string d(*rule.domain);
        if (d.rfind("*.", 0) == 0) {
            // The suffix keeps its dot. For *.doubleclick.net it is .doubleclick.net, which
            // matches stats.g.doubleclick.net but not the bare doubleclick.net, nor a name that
            // merely ends in the same letters. A rule without the wildcard must equal the host
            // name or the address.
            const std::string suffix = d.substr(1);
            if (destination.size() > suffix.size() && destination.compare(destination.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        } else if (d == destination || d == connection.ip) {
            return true;
        }
    }
    return false;
}

// Computes the batch from the options' seed and the second alone, apart from what the fixture
// holds, so asking twice for the same second gives the same batch as long as the fixture is
// unchanged.
TrafficLiveBatch ActivityFixture::liveBatch(std::int64_t second) const {
    TrafficLiveBatch batch;
    batch.second = second;
    TrafficCounter total;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const FixtureProgram& p = programs[i];
        // Programs without a database row, including those removed by the recorder, produce no
        // live traffic.
        if (p.databaseID == 0) continue;
        // The second takes the place of the minute here, so neighbouring seconds differ as minutes
        // do in the history. The weight is 4 for each program, and the result is divided by 60:
        // 6000 bytes become 100, and anything under 60 becomes 0.
        TrafficCounter minute = minuteTraffic(i, 4, second, options.seed);
        TrafficCounter perSecond{minute.bytesOut / 60, minute.bytesIn / 60};
        if (perSecond.isZero()) continue;
        const std::string key = p.trafficProcessKey();
        batch.counters[TrafficSubject::app(key)] = perSecond;
        // Only the program counters are summed. The destination entry below is a part of its
        // program's traffic and would be counted twice if added.
        total += perSecond;
        // The busiest destination of the program takes half of it.
        for (const auto& c : connections) {
            if (c.programIndex != i) continue;
            // Takes the first connection listed for the program; the loop then stops, so one
            // destination per program appears in the batch.
            batch.counters[TrafficSubject::destinationFor(key, c.hostname, c.ip)] = {perSecond.bytesOut / 2, perSecond.bytesIn / 2};
            break;
        }
    }
    if (!total.isZero()) batch.counters[TrafficSubject::total()] = total;
    return batch;
}

ActivityFixture writeActivityDatabase(const std::filesystem::path& databasePath, const ActivityFixtureOptions& options) {
    // The write-ahead log and shared memory files go as well, since SQLite could otherwise find a
    // leftover log beside the new database. Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(databasePath.string() + suffix);
    std::filesystem::create_directories(databasePath.parent_path());

    ActivityFixture fixture;
    fixture.databasePath = databasePath;
    fixture.options = options;
    fixture.now = options.now;
    // This one generator serves the activity times and then all the rows, in that order. The
    // traffic history has generators of its own.
    Rng rng(options.seed);

    // Programs: desktop apps and user programs, then system programs.
    std::vector<const CatalogueProgram*> catalogue;
    // Negative counts become 0 and counts beyond the catalogue mean the whole of it.
    const int apps = std::clamp(options.appCount, 0, static_cast<int>(appCatalogue().size()));
    const int systems = std::clamp(options.systemProgramCount, 0, static_cast<int>(systemCatalogue().size()));
    for (int i = 0; i < apps; ++i) catalogue.push_back(&appCatalogue()[static_cast<std::size_t>(i)]);
    for (int i = 0; i < systems; ++i) catalogue.push_back(&systemCatalogue()[static_cast<std::size_t>(i)]);
    for (const auto* c : catalogue) {
        // Pushed in catalogue order, so index i means the same program in catalogue, counts,
        // lastActivity and fixture.programs. The final 0 is the id, filled in once the program has
        // been inserted.
        fixture.programs.push_back({c->name, c->path, c->bundleID ? std::optional<std::string>(c->bundleID) : std::nullopt, c->system, 0});
    }

    // Flows per program by weight, each program at least one while there are enough.
    const std::int64_t total = std::max<std::int64_t>(0, options.flowCount);
    std::vector<std::int64_t> counts(catalogue.size(), 0);
    if (!catalogue.empty()) {
        int weightSum = 0;
        for (const auto* c : catalogue) weightSum += c->weight;
        // With fewer connections than programs, only the first ones get a connection and nothing
        // is left to share out.
        const std::int64_t guaranteed = std::min<std::int64_t>(total, static_cast<std::int64_t>(catalogue.size()));
        for (std::int64_t i = 0; i < guaranteed; ++i) counts[static_cast<std::size_t>(i)] = 1;
        std::int64_t rest = total - guaranteed;
        std::int64_t assigned = 0;
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
            // Whole-number division rounds down. Take 100 connections and two programs of weight
            // 26 and 16: each gets 1, the remaining 98 split into 60 and 37, and 1 is left over.
            const std::int64_t share = rest * catalogue[i]->weight / weightSum;
            counts[i] += share;
            assigned += share;
        }
        // The first program takes what rounding left, so the counts add up to the total exactly:
        // 62 and 38 in the example above.
        counts[0] += rest - assigned;
    }

    // Each program's last activity: the busiest programs most recently.
    std::vector<double> lastActivity(catalogue.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        // The first program is active exactly at now and takes no draw. The others lie at most
        // half the span back, and the product of two draws pulls them towards now: 0.5 and 0.4
        // give a tenth of the span.
        lastActivity[i] = i == 0 ? options.now : options.now - options.spanSeconds * 0.5 * rng.unit() * rng.unit();
    }

    std::vector<FixtureConnection> rows;
    rows.reserve(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const CatalogueProgram& c = *catalogue[i];
        // Names and bare addresses are kept apart and start empty for each program, so two
        // programs may contact the same host while one program does not get the same generated
        // host twice.
        std::unordered_set<std::string> namedSeen;
        std::unordered_set<std::string> addressSeen;
        std::size_t generatedIndex = 0;
        for (std::int64_t k = 0; k < counts[i]; ++k) {
            FixtureConnection row;
            row.programIndex = i;
            if (static_cast<std::size_t>(k) < c.hosts.size()) {
                const Host& h = c.hosts[static_cast<std::size_t>(k)];
                if (h.name) row.hostname = h.name;
                row.ip = h.ip ? h.ip : addressFor(h.name);
                if (h.region) row.regionCode = h.region;
                row.socketProtocol = h.protocol;
            } else if (rng.unit() < options.addressOnlyShare) {
                // A hash can repeat an address this program already has. The index grows on each
                // attempt, so the next one hashes a different text. Both branches share the index.
                do {
                    row.ip = addressFor("address-" + std::to_string(i) + "-" + std::to_string(generatedIndex++));
                } while (!addressSeen.insert(row.ip).second);
                row.regionCode = pickRegion(rng);
                row.socketProtocol = rng.below(5) == 0 ? udp : Flow::SocketProtocol::tcp;
            } else {
                std::string host;
                do {
                    host = generatedHost(c, generatedIndex++, rng);
                } while (!namedSeen.insert(host).second);
                // The address has to be computed before the name is moved into the row.
                row.ip = addressFor(host);
                row.hostname = std::move(host);
                row.regionCode = pickRegion(rng);
            }
            if (row.hostname) {
                // This matters for the catalogue's own hosts, which have not been entered yet; it
                // keeps a generated host from repeating one of them.
                namedSeen.insert(*row.hostname);
            } else {
                addressSeen.insert(row.ip);
            }
            // The first row of a program is its last activity; the rest lean towards it.
            const double u = rng.unit();
            // Squaring the draw leans the times towards the last activity. The lower bound keeps
            // rows inside the span: with a span of 1000 seconds, a last activity 400 seconds ago
            // and a draw of 0.9, the result would be 1210 seconds back and is held at 1000.
            row.createdAt = k == 0 ? lastActivity[i] : std::max(options.now - options.spanSeconds, lastActivity[i] - options.spanSeconds * u * u);
            // On a logarithmic scale small transfers are as common as large ones: about half of
            // the sent sizes lie below 2700 bytes, although the range reaches 60000.
            row.bytesSent = rng.logUniform(120, 60000);
            row.bytesReceived = rng.logUniform(400, 8e6);
            rows.push_back(std::move(row));
        }
    }
    // Ids grow with time, as the filter host assigns them.
    std::stable_sort(rows.begin(), rows.end(), [](const FixtureConnection& a, const FixtureConnection& b) { return a.createdAt < b.createdAt; });

    auto wall = std::make_shared<platform::ManualWallClock>(options.now);
    auto queue = std::make_shared<platform::ManualQueue>("activity-fixture");
    auto service = makeWriter(databasePath, wall, queue, [](std::string_view, const nlohmann::json&) {});
    auto pool = service->pool();

    pool->write([&](DatabaseConnection& db) {
        // The process row repeats what its connections say: the time of the newest one and the
        // sums of their bytes. These must be gathered before the programs are inserted.
        std::vector<double> newest(catalogue.size(), 0);
        std::vector<std::int64_t> sent(catalogue.size(), 0);
        std::vector<std::int64_t> received(catalogue.size(), 0);
        for (const auto& r : rows) {
            newest[r.programIndex] = std::max(newest[r.programIndex], r.createdAt);
            sent[r.programIndex] += r.bytesSent;
            received[r.programIndex] += r.bytesReceived;
        }
        auto& insertProcess = db.statement(
            "INSERT INTO process (name, bundleID, executablePath, uid, bytesSent, bytesReceived, createdAt) "
            "VALUES (?, ?, ?, 1000, ?, ?, ?)");
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
            // A program without connections gets no row and keeps the id 0, which the rules and
            // live batches below read as not present.
            if (counts[i] == 0) continue;
            FixtureProgram& p = fixture.programs[i];
            insertProcess.reset();
            // SQLite keeps bound values across a reset. Without clearing them, a program that has
            // no bundle ID would be stored with the previous program's.
            insertProcess.clearBindings();
            insertProcess.bind(1, p.name);
            if (p.bundleID) insertProcess.bind(2, *p.bundleID);
            insertProcess.bind(3, p.executablePath);
            insertProcess.bind(4, static_cast<double>(sent[i]));
            insertProcess.bind(5, static_cast<double>(received[i]));
            insertProcess.bind(6, newest[i]);
            insertProcess.exec();
            // The connections refer to this id as their parent, so the programs have to be
            // inserted first.
            p.databaseID = db.lastInsertRowID();
        }
        auto& insertFlow = db.statement(
            "INSERT INTO flow (hostname, hostnameSource, ip, socketProtocol, direction, bytesSent, bytesReceived, "
            "parentProcessID, createdAt, regionCode) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?)");
        // The rows are in time order by now, so the ids handed out rise with createdAt. Equal
        // times keep the order in which they were generated, because the sort is stable.
        for (auto& r : rows) {
            insertFlow.reset();
            insertFlow.clearBindings();
            if (r.hostname) {
                insertFlow.bind(1, *r.hostname);
                // A name without a dot, such as localhost, is marked as coming from the endpoint,
                // one with a dot as read from the TLS server name. Address-only rows leave both
                // columns null.
                insertFlow.bind(2, std::string(rawValue(r.hostname->find('.') == std::string::npos ? Flow::HostnameSource::endpoint
                                                                                                   : Flow::HostnameSource::sni)));
            }
            insertFlow.bind(3, r.ip);
            insertFlow.bind(4, protocolName(r.socketProtocol));
            insertFlow.bind(5, static_cast<double>(r.bytesSent));
            insertFlow.bind(6, static_cast<double>(r.bytesReceived));
            insertFlow.bind(7, fixture.programs[r.programIndex].databaseID);
            insertFlow.bind(8, r.createdAt);
            if (r.regionCode) insertFlow.bind(9, *r.regionCode);
            insertFlow.exec();
            // Written back into the row, since the fixture's connections are these same rows.
            r.databaseID = db.lastInsertRowID();
        }

        if (options.trafficHistoryMinutes > 0) {
            TrafficMinuteMap minutes;
            // The minute that now falls in is the last one written. The loop below covers exactly
            // the number of minutes asked for: with 3 minutes and a last minute of 100, it writes
            // 98, 99 and 100.
            const std::int64_t lastMinute = static_cast<std::int64_t>(std::floor(options.now / 60.0));
            for (std::size_t i = 0; i < catalogue.size(); ++i) {
                if (counts[i] == 0) continue;
                const std::string key = fixture.programs[i].trafficProcessKey();
                // The program's first three destinations carry half, a fifth and a tenth of it.
                std::vector<TrafficSubject> destinations;
                for (const auto& r : rows) {
                    if (r.programIndex != i) continue;
                    TrafficSubject s = TrafficSubject::destinationFor(key, r.hostname, r.ip);
                    // Several connections can come down to the same destination, so only distinct
                    // ones count. The rows are in time order, which makes these the program's
                    // three oldest destinations.
                    if (std::find(destinations.begin(), destinations.end(), s) == destinations.end()) destinations.push_back(s);
                    if (destinations.size() == 3) break;
                }
                // The shares add up to 0.8, so a fifth of the program's traffic belongs to no
                // listed destination. With fewer than three destinations the later shares go
                // unused.
                static const double shares[] = {0.5, 0.2, 0.1};
                for (std::int64_t m = lastMinute - options.trafficHistoryMinutes + 1; m <= lastMinute; ++m) {
                    const TrafficCounter counter = minuteTraffic(i, catalogue[i]->weight, m, options.seed);
                    if (counter.isZero()) continue;
                    const std::int64_t start = m * 60;
                    minutes[{TrafficSubject::app(key), start}] += counter;
                    // The total gathers the minutes of all programs under one subject, so it has
                    // to be added to, not assigned.
                    minutes[{TrafficSubject::total(), start}] += counter;
                    for (std::size_t d = 0; d < destinations.size(); ++d) {
                        minutes[{destinations[d], start}] += TrafficCounter{static_cast<std::uint64_t>(counter.bytesOut * shares[d]),
                                                                            static_cast<std::uint64_t>(counter.bytesIn * shares[d])};
                    }
                }
            }
            // A fixed time zone and locale keep the stored history the same wherever the tests
            // run.
            TrafficHistoryStore::persist(minutes, Calendar("UTC", "en_US_POSIX"), db);
        }
    });

    // Covers each named host of the chosen programs, also those that got no connection because the
    // count was small. Generated hosts get no entry here.
    if (options.dnsEntries) {
        for (const auto* c : catalogue) {
            for (const Host& h : c->hosts) {
                if (h.name) service->storeDNSEntries(h.name, {h.ip ? h.ip : addressFor(h.name)});
            }
        }
    }
    // Closed before the fixture is handed back, so that a test or an ActivityRecorder can open the
    // file afterwards.
    service->closeDatabase();

    fixture.connections = std::move(rows);
    std::sort(fixture.connections.begin(), fixture.connections.end(),
              [](const FixtureConnection& a, const FixtureConnection& b) { return a.databaseID < b.databaseID; });
    // The sort by id above puts the largest id last. An empty fixture reports 0.
    fixture.largestFlowID = fixture.connections.empty() ? 0 : fixture.connections.back().databaseID;
    // The set removes repeats and leaves the codes in alphabetical order.
    std::set<std::string> regions;
    for (const auto& c : fixture.connections) {
        if (c.regionCode) regions.insert(*c.regionCode);
    }
    fixture.regionCodes.assign(regions.begin(), regions.end());

    // Rules: trackers and telemetry blocked, one domain only for one app, one address, and the
    // last desktop app that has rows blocked as a whole.
    fixture.blockRules.emplace_back(std::string("*.doubleclick.net"));
    fixture.blockRules.emplace_back(std::string("connect.facebook.net"));
    fixture.blockRules.emplace_back(std::string("dc.services.visualstudio.com"));
    fixture.blockRules.emplace_back(std::string("91.108.56.130"));
    // The rule needs the program's path for its scope, so it is left out when Discord is not part
    // of the fixture.
    if (const FixtureProgram* discord = fixture.program("Discord")) {
        fixture.blockRules.emplace_back(std::string("sentry.io"), std::nullopt, std::nullopt, RuleAppScope(discord->executablePath, std::nullopt));
    }
    for (auto it = fixture.programs.rbegin(); it != fixture.programs.rend(); ++it) {
        // Walking backwards passes the system programs first, then desktop entries without a row
        // or a bundle ID. With ten apps the last is syncthing, which has no bundle ID, so Discord
        // is blocked instead. Fixtures of three programs or fewer get no such rule.
        if (!it->isSystem && it->databaseID != 0 && it->bundleID && fixture.programs.size() > 3) {
            fixture.blockRules.emplace_back(std::nullopt, it->executablePath);
            break;
        }
    }
    for (const char* approved : {"Firefox", "Signal", "Thunderbird"}) {
        if (const FixtureProgram* p = fixture.program(approved)) fixture.allowRules.emplace_back(std::nullopt, p->executablePath);
    }
    fixture.allowRules.emplace_back(std::string("api.github.com"));

    // Goes through the connections from the largest id down, so the list starts with the newest
    // blocked connection and stops after eight.
    for (auto it = fixture.connections.rbegin(); it != fixture.connections.rend() && fixture.recentBlocked.size() < 8; ++it) {
        if (!fixture.isBlockedByFixtureRules(*it)) continue;
        const FixtureProgram& p = fixture.programs[it->programIndex];
        auto process = p.makeProcess(it->createdAt);
        Flow flow(it->databaseID, p.databaseID, it->createdAt, it->hostname, std::nullopt, it->ip, it->socketProtocol,
                  Flow::Direction::outbound, 0, 0, it->regionCode);
        const bool wholeApp = std::any_of(fixture.blockRules.begin(), fixture.blockRules.end(), [&](const BlockRule& rule) {
            return !rule.domain && rule.executablePath() == p.executablePath;
        });
        // A rule for the whole program decides the scope even if a domain rule matches the same
        // connection as well.
        const auto scope = wholeApp ? RecentBlockedScope::application : RecentBlockedScope::domain;
        fixture.recentBlocked.push_back(
            RecentBlockedEntry::fromBlockedFlow(flow, *process, scope, std::nullopt, 443, 4200 + static_cast<std::int64_t>(it->programIndex),
                                                it->createdAt + 1));
    }
    return fixture;
}

// ---- the filter host's side ----

ActivityRecorder::ActivityRecorder(ActivityFixture& fixture)
    : fixture_(fixture),
      wallClock_(std::make_shared<platform::ManualWallClock>(fixture.now)),
      queue_(std::make_shared<platform::ManualQueue>("activity-recorder")) {
    // The callback holds a pointer to this recorder, so the recorder must stay in place while the
    // service lives. Of the announcements the service makes, only the answer to a clear request is
    // kept, for clearAll to return.
    service_ = makeWriter(fixture.databasePath, wallClock_, queue_, [this](std::string_view name, const nlohmann::json& userInfo) {
        if (name == "ClearAllNetworkActivityCompletedNotification") lastCompletion_ = userInfo;
    });
}

ActivityRecorder::~ActivityRecorder() {
    // The service is closed and this reference dropped before the queue moves on, so the work
    // still waiting runs after the database has been closed.
    service_->closeDatabase();
    service_.reset();
    // Throttled announcements and maintenance hold the queue until they run.
    queue_->advance(std::chrono::hours(2));
}

// Stores one connection the way the filter host does, then reads back which row it ended in and
// brings the fixture into line. An index outside the programs throws before anything is written.
std::int64_t ActivityRecorder::record(std::size_t programIndex, std::optional<std::string> hostname, std::string ip,
                                      std::optional<std::string> regionCode, double at) {
    FixtureProgram& program = fixture_.programs.at(programIndex);
    // The service takes its time from this clock, so it is set to the connection's own time before
    // the insert.
    wallClock_->set(at);
    auto process = program.makeProcess(at);
    Flow flow(0, 0, at, hostname, hostname ? std::optional(Flow::HostnameSource::sni) : std::nullopt, ip, Flow::SocketProtocol::tcp,
              Flow::Direction::outbound, 0, 0, regionCode);
    service_->insertRecords(flow, *process);

    std::int64_t flowID = 0;
    service_->pool()->read([&](DatabaseConnection& db) {
        // The two queries take their parameters in the same places. A connection without a host
        // name is found by its address, and only among rows that have no name either. The largest
        // id wins if several match.
        auto& find = db.statement(hostname ? "SELECT f.id, p.id FROM flow f JOIN process p ON p.id = f.parentProcessID "
                                             "WHERE f.hostname = ? AND p.executablePath = ? ORDER BY f.id DESC LIMIT 1"
                                           : "SELECT f.id, p.id FROM flow f JOIN process p ON p.id = f.parentProcessID "
                                             "WHERE f.hostname IS NULL AND f.ip = ? AND p.executablePath = ? ORDER BY f.id DESC LIMIT 1");
        find.bind(1, hostname ? *hostname : ip);
        find.bind(2, program.executablePath);
        if (find.executeStep()) {
            flowID = find.getColumn(0).getInt64();
            // A program that had no row, or lost it through deletion or clearing, gets its new id
            // here.
            program.databaseID = find.getColumn(1).getInt64();
        }
        // A statement that stopped on a row keeps its read open until it is reset.
        find.reset();
    });
    // Failing here keeps the fixture from describing a connection that the database does not hold.
    if (flowID == 0) throw std::runtime_error("activity fixture: the recorder did not store the connection");

    auto existing = std::find_if(fixture_.connections.begin(), fixture_.connections.end(),
                                 [&](const FixtureConnection& c) { return c.databaseID == flowID; });
    // When the service reused an existing row, only its time changes in the fixture. The id is
    // then returned as before and no second entry is added.
    if (existing != fixture_.connections.end()) {
        existing->createdAt = at;
    } else {
        FixtureConnection c;
        c.databaseID = flowID;
        c.programIndex = programIndex;
        c.hostname = std::move(hostname);
        c.ip = std::move(ip);
        c.regionCode = std::move(regionCode);
        c.createdAt = at;
        fixture_.connections.push_back(std::move(c));
        fixture_.largestFlowID = std::max(fixture_.largestFlowID, flowID);
    }
    return flowID;
}

std::vector<std::int64_t> ActivityRecorder::recordNewFlows(std::size_t count, double at, std::uint64_t seed) {
    // Mixing in the fixture's seed lets the same argument give different flows in differently
    // seeded fixtures.
    Rng rng(seed ^ fixture_.options.seed);
    std::vector<std::int64_t> ids;
    ids.reserve(count);
    if (fixture_.programs.empty()) return ids;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t program = rng.below(fixture_.programs.size());
        // The running number outlives the call, so a second call with the same seed still makes
        // new names, such as cdn-new7-0.example.net and then a higher number. The program may be
        // one that has no row yet.
        const std::string host = std::string(kPrefixes[rng.below(sizeof kPrefixes / sizeof kPrefixes[0])]) + "-new" +
                                 std::to_string(seed) + "-" + std::to_string(generated_++) + ".example.net";
        ids.push_back(record(program, host, addressFor(host), pickRegion(rng), at));
    }
    return ids;
}

void ActivityRecorder::deleteProcessesAndFlows(const std::vector<std::int64_t>& processIDs, const std::vector<std::int64_t>& flowIDs) {
    service_->deleteProcessesAndFlows(processIDs, flowIDs);
    // This has to come before the loop below sets the ids to 0, because a connection is matched to
    // a deleted process through its program's current id.
    std::erase_if(fixture_.connections, [&](const FixtureConnection& c) {
        const std::int64_t parent = fixture_.programs[c.programIndex].databaseID;
        return std::find(flowIDs.begin(), flowIDs.end(), c.databaseID) != flowIDs.end() ||
               std::find(processIDs.begin(), processIDs.end(), parent) != processIDs.end();
    });
    for (auto& p : fixture_.programs) {
        // The program stays in the list, so the indexes held by the remaining connections keep
        // their meaning.
        if (std::find(processIDs.begin(), processIDs.end(), p.databaseID) != processIDs.end()) p.databaseID = 0;
    }
}

nlohmann::json ActivityRecorder::clearAll(const std::string& requestID) {
    // Cleared first, so that an earlier request's answer cannot be taken for this one.
    lastCompletion_ = nullptr;
    Notification request;
    request.name = "ClearAllNetworkActivityNotification";
    request.userInfo = nlohmann::json{{"requestID", requestID}};
    service_->handleClearAllNetworkActivityNotification(request);
    // The answer is read directly after the call and so has to arrive during it. If none came, the
    // value is still null and value() throws. A refused or failed clear leaves the fixture as it
    // was.
    if (lastCompletion_.value("succeeded", false)) {
        fixture_.connections.clear();
        for (auto& p : fixture_.programs) p.databaseID = 0;
    }
    return lastCompletion_;
}

}  // namespace cg::fixture

/*
 * Sets up a small network in which a real filter host can run: two network namespaces joined by a
 * virtual cable, a private message bus and a set of folders with chosen owners. setUp must return
 * an empty string before startHost is called; after that, servers run in one namespace, while
 * clients and the host run in the other. The test process acts as the app: it writes settings into
 * the host's folder and hears the host's posts through Listener. Child processes go through spawn
 * and wait, or through Peer when their output is read while they run.
 */
#include "filter_host_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <thread>

#include "filter_configuration.h"
#include "filter_manager.h"
#include "flow/app_setting_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/file_service.h"
#include "platform/defaults.h"

extern char** environ;

namespace brenvik::extension::testing {

using namespace std::chrono_literals;

namespace {
// A safety net for a broken run, never a measurement: every wait ends on an event.
constexpr auto kFailsafe = 60s;
}  // namespace

// Starts a program without waiting and gives its pid, or -1. args needs at least the program's
// name. An empty env means the caller's environment is inherited, not that the child gets none.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    // The pointers refer to the strings in args, which stay alive through the call. The const_cast
    // merely satisfies the C signature, as posix_spawnp does not write to them.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The actions run in the child in this order, so descriptor 1 has to be the log before it is
    // copied to 2. O_APPEND lets several commands share one log.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.empty() ? environ : envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, and death by
// SIGTERM (15) gives 128 + 15 = 143.
int wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handled in this process can interrupt the wait; the child is then still
        // running, so the wait starts again.
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const std::vector<std::string>& args, const fs::path& log) { return wait(spawn(args, {}, log)); }

bool onPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    // Administration tools often live in the sbin folders, which an ordinary PATH may leave out.
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    std::size_t start = 0;
    // The last part has no colon after it, so end becomes the length. For "/bin:/sbin", of 10
    // characters, the parts start at 0 and 5, and then start is 11 and the loop ends.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        auto candidate = fs::path(dirs.substr(start, end - start)) / tool;
        // The first half skips empty parts, as between two colons in a row.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A file that cannot be opened reads as an empty string, so callers see no difference between
// missing and empty.
std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads words of the form key=number and skips the rest: "sent=12 mode=fast got=3" gives got 3 and
// sent 12. If a key comes twice, the later value stays.
std::map<std::string, long> keyValues(const std::string& line) {
    std::map<std::string, long> out;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos) continue;
        try {
            // The right side is evaluated before the map is touched, so a value that is not a
            // number leaves no zero entry behind.
            out[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
        } catch (const std::exception&) {
        }
    }
    return out;
}

// setns moves just the calling thread, so the work is done on a short-lived one and the test's own
// thread keeps its network. The join lets fn use the caller's locals by reference. If the
// namespace cannot be entered, fn is not called, and the caller must tell that from its result.
void inNetns(const std::string& name, const std::function<void()>& fn) {
    std::thread thread([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
        ::close(fd);
        fn();
    });
    thread.join();
}

// ---- Peer ----

Peer::Peer(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other children. The copy made onto descriptor 1
    // does not inherit that flag, so the peer keeps its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is already closed here. While it was open, reading would never reach
    // the end of the file, even after the peer had exited.
    in_ = ::fdopen(fds[0], "r");
}

Peer::~Peer() { stop(); }

// Blocks until the peer prints. The newline is kept, so a blank line is "\n", and an empty result
// means the end of the output. Lines over 511 characters arrive in pieces.
std::string Peer::line() {
    char buffer[512];
    if (!in_ || !std::fgets(buffer, sizeof buffer, in_)) return {};
    return buffer;
}

// Asks the peer to end and returns the last line it printed, newline included, which lets a peer
// report its totals on the way out. A second call returns an empty string.
std::string Peer::stop() {
    // Also keeps -1 away from kill, where it would mean every process this one may signal.
    if (pid_ <= 0) return {};
    ::kill(pid_, SIGTERM);
    // The output is read to its end before the wait, because a peer stuck writing to a full pipe
    // could not exit.
    std::string last, next;
    while (!(next = line()).empty()) last = next;
    wait(pid_);
    pid_ = -1;
    if (in_) std::fclose(in_);
    in_ = nullptr;
    return last;
}

// ---- Listener ----

void Listener::listen(std::string_view name) {
    // The handler copies the name, since a string_view need not outlive the call, and records the
    // post under the lock before it wakes a waiter.
    subscriptions_.push_back(
        bus_->observe(name, [this](std::string_view n, const nlohmann::json& info, const cg::platform::BusSender& sender) {
            std::lock_guard lock(mutex_);
            heard_.push_back({std::string(n), info, sender});
            cv_.notify_all();
        }));
}

// Looks at posts already heard as well as new ones, starting at index from, so a post that arrives
// before the wait is not lost. Gives nullopt when the failsafe time runs out. fits is called with
// the lock held, so it should be short and not call back into the listener.
std::optional<Listener::Heard> Listener::waitFor(std::string_view name, const std::function<bool(const Heard&)>& fits,
                                                 std::size_t from) {
    std::unique_lock lock(mutex_);
    std::optional<Heard> found;
    cv_.wait_for(lock, kFailsafe, [&] {
        for (std::size_t i = from; i < heard_.size(); ++i) {
            if (heard_[i].name == name && (!fits || fits(heard_[i]))) {
                found = heard_[i];
                // Set on the returned copy alone. A caller can pass index + 1 as the next from to
                // find the following post.
                found->index = i;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Taken before an action, this is the from value that hides all earlier posts from waitFor.
std::size_t Listener::count() {
    std::lock_guard lock(mutex_);
    return heard_.size();
}

// ---- the sandbox ----

FilterHostSandbox::FilterHostSandbox(Options options) : options_(std::move(options)) {}

FilterHostSandbox::~FilterHostSandbox() { tearDown(); }

// Returns an empty string when all is ready, or else the first reason why not. It leaves a
// half-built sandbox as it is, and tearDown clears away whatever had been made.
std::string FilterHostSandbox::setUp() {
    if (::geteuid() != 0) return "needs root for network namespaces and netfilter";
    for (const char* tool : {"ip", "iptables", "iptables-save", "ip6tables-save", "dbus-daemon"}) {
        if (!onPath(tool)) return std::string(tool) + " is not installed";
    }
    base_ = fs::canonical(temp_.path());
    ::chmod(base_.c_str(), 0755);
    log_ = base_ / "commands.log";
    // The process id in the names keeps test programs that run at the same time out of each
    // other's namespaces.
    const auto tag = std::to_string(::getpid());
    client_ = "bvk-c-" + tag;
    server_ = "bvk-s-" + tag;
    if (run({"ip", "netns", "add", client_}, log_) != 0) return "network namespaces are not available";
    // Noted only after the command succeeded, so tearDown never deletes a namespace that this
    // object did not add.
    namespaces_.push_back(client_);
    if (run({"ip", "netns", "add", server_}, log_) != 0) return "cannot add a network namespace: " + readAll(log_);
    namespaces_.push_back(server_);
    // Linux allows 15 characters for an interface name, so the prefix is short: 4 letters and a
    // seven-digit process id make 11.
    const std::string vc = "bvkc" + tag, vs = "bvks" + tag;
    // The order matters, as addresses need the link and the link needs both namespaces. nodad
    // skips the IPv6 check for duplicate addresses, during which a new address is not yet usable.
    const std::vector<std::vector<std::string>> network = {
        {"ip", "link", "add", vc, "netns", client_, "type", "veth", "peer", "name", vs, "netns", server_},
        {"ip", "-n", client_, "addr", "add", std::string(kClientAddress) + "/24", "dev", vc},
        {"ip", "-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", vs},
        {"ip", "-n", client_, "-6", "addr", "add", std::string(kClientAddress6) + "/64", "dev", vc, "nodad"},
        {"ip", "-n", server_, "-6", "addr", "add", std::string(kServerAddress6) + "/64", "dev", vs, "nodad"},
        {"ip", "-n", client_, "link", "set", vc, "up"},
        {"ip", "-n", server_, "link", "set", vs, "up"},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", server_, "link", "set", "lo", "up"},
    };
    for (const auto& command : network) {
        if (run(command, log_) != 0) return "cannot build the test network: " + readAll(log_);
    }
    if (run({"ip", "netns", "exec", client_, "iptables", "-t", "filter", "-L", "-n"}, log_) != 0) {
        return "iptables does not work in a network namespace here";
    }

    try {
        // Comes before the connection below, which has to find this bus. A failed start is thrown,
        // and the catch turns it into a reason like the others.
        bus_ = std::make_unique<cg::testing::PrivateBus>();
    } catch (const std::exception& e) {
        return std::string("no private bus: ") + e.what();
    }
    std::string error;
    testBus_ = cg::platform::connectSystemBus(false, &error);
    if (!testBus_) return "cannot reach the private bus: " + error;
    listener_ = std::make_unique<Listener>(testBus_);
    // Always listened for, because startHost waits for this post.
    listener_->listen("RequestExchangeDataFromNetworkExtensionNotification");
    for (const auto& name : options_.listenTo) listener_->listen(name);

    // The host's folders: the shared one, and its own settings folder, which belongs to the
    // stand-in user so that user's posts are believed.
    shared_ = base_ / "shared";
    home_ = base_ / "home";
    fs::create_directories(shared_);
    ownFolder_ = home_ / ".local/share/com.corvane.CorvaneGuard.NetworkExtension";
    fs::create_directories(ownFolder_);
    if (::chown(ownFolder_.c_str(), kUser, kUser) != 0) return "cannot hand the host's folder to the stand-in user";
    ::chmod(ownFolder_.c_str(), 0700);
    appHome_ = base_ / "app-home";
    if (!options_.seatedUserHelper.empty()) {
        if (!fs::is_directory("/run/systemd/seats")) return "no /run/systemd/seats to stand a console user in";
        fs::create_directories(appFolder());
        // Hands over each folder from the app's own up to the one just below base_. appFolder()
        // has to lie below base_, or the walk would never meet its end.
        for (auto folder = appFolder(); folder != base_; folder = folder.parent_path()) {
            if (::chown(folder.c_str(), kUser, kUser) != 0) return "cannot hand the app's folder to the stand-in user";
        }
        ::chmod(appFolder().c_str(), 0700);
    }
    FilterConfiguration enabled;
    enabled.enabled = true;
    if (!FilterConfigurationStore(shared_ / FilterConfigurationStore::kFileName).save(enabled)) return "cannot save the configuration";

    // This process writes the settings the way the app does, into the host's folder.
    cg::DistributedNotificationCenter::setDefaultCenter(
        std::make_shared<cg::DistributedNotificationCenter>(nullptr, cg::DistributedNotificationCenter::Options{}));
    cg::FileService::Configuration files;
    files.bundleIdentifier = std::string(cg::FileService::kNetworkExtensionBundleIdentifier);
    files.sharedFolder = shared_;
    // The same folder the host finds through its HOME, which startHost sets to home_. The defaults
    // file, by contrast, is this process's own.
    files.applicationSupportBase = home_ / ".local/share";
    files.defaults = std::make_shared<cg::platform::DefaultsStore>(base_ / "test-defaults.json");
    cg::FileService::setShared(std::make_shared<cg::FileService>(files));
    fileServiceSet_ = true;
    // Comes last because the file service above decides where the settings are written.
    if (!setSettings(false, {}, cg::ConnectionHandlingMode::allowAll)) return "cannot write the settings";
    return {};
}

// The host goes first, since a namespace lives on while a process is in it. The listener then goes
// before its connection, and the connection before the bus. Every step copes with things that were
// never set up, and a second call finds nothing left to do.
void FilterHostSandbox::tearDown() {
    if (hostPid_ > 0) stopHost(SIGTERM);
    for (const auto& ns : namespaces_) run({"ip", "netns", "del", ns}, log_);
    namespaces_.clear();
    listener_.reset();
    testBus_.reset();
    bus_.reset();
    if (fileServiceSet_) cg::FileService::setShared(nullptr);
    fileServiceSet_ = false;
}

bool FilterHostSandbox::startHost(const std::vector<std::string>& moreEnvironment) {
    // Read before the start, so a request left over from an earlier host is not taken for this
    // one's.
    auto from = listener_->count();
    // Because this list is not empty, spawn passes it alone and the host inherits nothing from the
    // test's environment.
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                            "HOME=" + home_.string(),
                                            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                            "CORVANEGUARD_SHARED_DIR=" + shared_.string(),
                                            "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(),
                                            "BRENVIK_LOG_STDERR=1"};
    environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
    std::vector<std::string> command = {"ip", "netns", "exec", client_, options_.hostProgram};
    if (!options_.seatedUserHelper.empty()) {
        // Position 4 is just after the namespace, so the command becomes ip netns exec, namespace,
        // helper, uid, home, host program. The helper thus runs inside the namespace and gets the
        // host as its last argument.
        command.insert(command.begin() + 4, {options_.seatedUserHelper, std::to_string(kUser), appHome_.string()});
    }
    // ip netns exec replaces itself with its command, so this pid belongs to the program named
    // after the namespace, and signals reach it directly.
    hostPid_ = spawn(command, environment, hostLog());
    if (hostPid_ <= 0) return false;
    // The host asks for the app's folder once its rules and queue are in place.
    return static_cast<bool>(listener_->waitFor("RequestExchangeDataFromNetworkExtensionNotification", nullptr, from));
}

// Returns what wait gives, so an exit code and an end by signal can be told apart: SIGKILL shows
// as 137. Returns -1 if no host is running.
int FilterHostSandbox::stopHost(int signal) {
    if (hostPid_ <= 0) return -1;
    ::kill(hostPid_, signal);
    const int status = wait(hostPid_);
    hostPid_ = -1;
    return status;
}

bool FilterHostSandbox::setSettings(bool blockListOn, const std::vector<cg::BlockRule>& rules, cg::ConnectionHandlingMode mode) {
    // The chain stops at the first setting that fails, and those after it are then not written.
    auto& settings = cg::AppSettingService::shared();
    // Programs from the distribution's packages (curl) would otherwise pass without asking.
    return settings.setIsBlockListEnabled(blockListOn) && settings.setBlockRules(rules) &&
           settings.setConnectionHandlingMode(mode) && settings.setAllowApplePrograms(false);
}

// Builds the command line without running it. setpriv stands after ip netns exec because entering
// the namespace needs root, which is given up afterwards; clearing the groups drops root's extra
// ones too.
std::vector<std::string> FilterHostSandbox::inClient(std::vector<std::string> args, bool asNobody) const {
    std::vector<std::string> out = {"ip", "netns", "exec", client_};
    if (asNobody) out.insert(out.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::unique_ptr<Peer> FilterHostSandbox::startServer(std::vector<std::string> args) {
    std::vector<std::string> full = {"ip", "netns", "exec", server_, options_.peerProgram};
    full.insert(full.end(), args.begin(), args.end());
    auto peer = std::make_unique<Peer>(full);
    // Waits for the server's own word that it is listening, so a client started next cannot be too
    // early. Any other output, or an early exit, gives nullptr, and the peer is stopped as it goes
    // out of scope.
    if (peer->line() != "listening\n") return nullptr;
    return peer;
}

std::unique_ptr<Peer> FilterHostSandbox::startInClient(std::vector<std::string> args) {
    args.insert(args.begin(), options_.peerProgram);
    auto peer = std::make_unique<Peer>(inClient(args));
    // The same handshake as in startServer, for a peer on the client's side.
    if (peer->line() != "listening\n") return nullptr;
    return peer;
}

// Runs the peer to its end and parses the last line it printed: "try=1" followed by "sent=5 got=5"
// gives sent and got. An exit code other than 0 gives an empty map.
std::map<std::string, long> FilterHostSandbox::client(std::vector<std::string> args, bool asNobody) {
    args.insert(args.begin(), options_.peerProgram);
    auto out = base_ / "peer.out";
    std::error_code ec;
    // spawn appends to the file, so an earlier run's output has to go first.
    fs::remove(out, ec);
    if (run(inClient(args, asNobody), out) != 0) return {};
    std::string text = readAll(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Standard error goes to the same file, so the result must be the last line of both streams
    // together.
    const auto lastLine = text.find_last_of('\n');
    return keyValues(lastLine == std::string::npos ? text : text.substr(lastLine + 1));
}

std::string FilterHostSandbox::conntrackAccounting() {
    std::string value;
    inNetns(client_, [&] {
        // These settings are shown for the network namespace of the reading thread, so the file is
        // opened inside the function passed to inNetns. The value stays empty if it cannot be
        // read.
        std::ifstream in("/proc/sys/net/netfilter/nf_conntrack_acct");
        std::getline(in, value);
    });
    return value;
}

std::size_t FilterHostSandbox::hostLogLines(const std::string& text) {
    std::istringstream log(readAll(hostLog()));
    std::size_t n = 0;
    // Adds one for each line that contains the text, however often it occurs there. The log is
    // appended to, so lines from earlier starts of the host count as well.
    for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos;
    return n;
}

std::string FilterHostSandbox::rulesInClientNamespace() {
    auto out = base_ / "rules.txt";
    std::error_code ec;
    // Both dumps below are appended to one file, IPv4 before IPv6, so the old file is removed to
    // leave just the present rules.
    fs::remove(out, ec);
    run({"ip", "netns", "exec", client_, "iptables-save"}, out);
    run({"ip", "netns", "exec", client_, "ip6tables-save"}, out);
    return readAll(out);
}

std::vector<std::string> FilterHostSandbox::statusNotes() {
    // Opens a connection of its own for each call. It is declared before the proxy that uses it
    // and so outlives it. sdbus throws if the host does not answer.
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, "com.corvane.CorvaneGuard.NetworkExtension", kFilterManagerPath);
    return proxy->getProperty("StatusNotes").onInterface(kFilterManagerInterface).get<std::vector<std::string>>();
}

}  // namespace brenvik::extension::testing

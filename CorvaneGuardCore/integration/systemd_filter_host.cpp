/*
 * Drives the filter host and its systemd unit over the system D-Bus, from one thread that owns the
 * connection. Callers post tasks to that thread; a task sends asynchronous calls whose reply
 * handlers carry the work on until a result reaches a delegate's queue or a completion. Signals
 * about name owners, jobs, unit state and configuration arrive on the same thread, update state
 * guarded by stateMutex and notify observers on their own queues. A task that finds no connection
 * causes one to be opened. Where systemd is absent, a host started by hand is looked for instead.
 */
#include "integration/systemd_filter_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <variant>

#include "foundation/logger.h"

namespace cg {

namespace {

constexpr const char* kSystemdName = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// Our own name for a failed connection. isSystemdAbsent() tests for it, so a machine without a
// system bus takes the same path as one without systemd.
constexpr const char* kNoSystemBus = "com.corvane.CorvaneGuard.Error.NoSystemBus";
// systemd also announces the end of jobs that nobody here waits for, and finishedJobs remembers
// those. The cap keeps that map from growing without end.
constexpr std::size_t kMaxRememberedJobs = 64;
// How long a host that owns its name is waited for to put its object on the bus, and how often
// it is asked meanwhile.
constexpr auto kStartingWait = std::chrono::seconds(10);
// With a wait of 10 s and a pause of 200 ms, a starting host is asked about 50 times at the most.
constexpr auto kStartingRetry = std::chrono::milliseconds(200);

struct BusError {
    std::string name;
    std::string message;
    // An error without a message shows its name instead, so the delegate has some text to display.
    PlatformError platform() const { return PlatformError{name, message.empty() ? name : message}; }
};

// Takes an errno value with either sign, since sd-bus returns it negated: -13 and 13 both end in
// "Permission denied". The name is the general Failed, which isSystemdAbsent() does not match;
// connect() therefore keeps just the message and sets a name of its own.
BusError errnoError(int r, const char* what) {
    return BusError{"org.freedesktop.DBus.Error.Failed", std::string(what) + ": " + std::strerror(r < 0 ? -r : r)};
}

using BusValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
using VarDict = std::map<std::string, BusValue>;

// A missing key and a value of another type both give none, so callers handle the two cases with a
// single value_or.
std::optional<std::string> stringValue(const VarDict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
    return std::get<std::string>(it->second);
}

std::optional<bool> boolValue(const VarDict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
    return std::get<bool>(it->second);
}

// Accepts a signed value that is not negative: a signed 5 gives 5, while -1 gives none instead of
// wrapping to a huge number.
std::optional<std::uint64_t> unsignedValue(const BusValue& value) {
    if (std::holds_alternative<std::uint64_t>(value)) return std::get<std::uint64_t>(value);
    if (std::holds_alternative<std::int64_t>(value) && std::get<std::int64_t>(value) >= 0) {
        return static_cast<std::uint64_t>(std::get<std::int64_t>(value));
    }
    return std::nullopt;
}

// Reads one variant at the current position.
int readVariant(sd_bus_message* m, BusValue& out) {
    // The signature inside the variant has to be known before the variant can be entered, hence
    // the peek. It points into the message. Reaching the end of the enclosing container (0), or a
    // type with no contents, counts as a malformed message.
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r <= 0 || !contents) return r < 0 ? r : -EBADMSG;
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents);
    if (r < 0) return r;
    // Stays in place when the contents are skipped below: the key is then present in a dictionary,
    // but the typed lookups find no value for it.
    out = std::monostate{};
    // A signature of one character is a basic type. Longer ones, such as "as" or "a{sv}", are
    // containers and are skipped whole.
    if (std::strlen(contents) == 1) {
        switch (contents[0]) {
            case 'b': {
                // sd-bus stores a D-Bus boolean into an int, not a bool, so the variable must have
                // that size.
                int v = 0;
                r = sd_bus_message_read_basic(m, 'b', &v);
                out = v != 0;
                break;
            }
            case 's':
            case 'o':
            case 'g': {
                const char* v = nullptr;
                r = sd_bus_message_read_basic(m, contents[0], &v);
                // The text belongs to the message and goes with it, so it is copied.
                out = std::string(v ? v : "");
                break;
            }
            case 'y': {
                // sd-bus writes exactly the width of the wire type, so each integer is read into a
                // variable of its own size and then widened. Unsigned types end as uint64 and
                // signed ones as int64, which unsignedValue() accepts alike.
                std::uint8_t v = 0;
                r = sd_bus_message_read_basic(m, 'y', &v);
                out = static_cast<std::uint64_t>(v);
                break;
            }
            case 'q': {
                std::uint16_t v = 0;
                r = sd_bus_message_read_basic(m, 'q', &v);
                out = static_cast<std::uint64_t>(v);
                break;
            }
            case 'u': {
                std::uint32_t v = 0;
                r = sd_bus_message_read_basic(m, 'u', &v);
                out = static_cast<std::uint64_t>(v);
                break;
            }
            case 't': {
                std::uint64_t v = 0;
                r = sd_bus_message_read_basic(m, 't', &v);
                out = v;
                break;
            }
            case 'n': {
                std::int16_t v = 0;
                r = sd_bus_message_read_basic(m, 'n', &v);
                out = static_cast<std::int64_t>(v);
                break;
            }
            case 'i': {
                std::int32_t v = 0;
                r = sd_bus_message_read_basic(m, 'i', &v);
                out = static_cast<std::int64_t>(v);
                break;
            }
            case 'x': {
                std::int64_t v = 0;
                r = sd_bus_message_read_basic(m, 'x', &v);
                out = v;
                break;
            }
            case 'd': {
                double v = 0;
                r = sd_bus_message_read_basic(m, 'd', &v);
                out = v;
                break;
            }
            default:
                // Skipping moves the read position past the value. Without it the container could
                // not be left and the entries after this one would be lost.
                r = sd_bus_message_skip(m, contents);
                break;
        }
    } else {
        r = sd_bus_message_skip(m, contents);
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Reads an a{sv} array, the form in which D-Bus passes properties. An error part way through is
// returned with the entries read so far still in out, so callers must look at the result before
// using them.
int readVarDict(sd_bus_message* m, VarDict& out) {
    int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    if (r < 0) return r;
    // Returns 0 at the end of the array, which ends the loop without an error; a negative value
    // ends it too and is returned below.
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read_basic(m, 's', &key);
        if (r < 0) return r;
        BusValue value;
        r = readVariant(m, value);
        if (r < 0) return r;
        // A key that occurs twice keeps its later value.
        out[key ? key : ""] = std::move(value);
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

std::string quoteMatch(const std::string& value) { return "'" + value + "'"; }

// A snapshot of the unit's properties as systemd spells them. A property missing from the reply is
// an empty string, which the tests below treat as not active and not enabled.
struct UnitState {
    std::string path;
    std::string loadState;
    std::string activeState;
    std::string subState;
    std::string unitFileState;
    // A unit that is reloading still has its process running, so it counts as active.
    bool isActive() const { return activeState == "active" || activeState == "reloading"; }
    bool isEnabledAtBoot() const { return unitFileState == "enabled" || unitFileState == "enabled-runtime"; }
    // Installed means enabled, or on its way up or down; a stopped, disabled unit is not.
    bool isInstalled() const {
        // A unit without a file is not installed, whatever else is reported. Otherwise "disabled"
        // with "active" or "activating" is installed, "enabled" with "inactive" is installed, and
        // "disabled" with "failed" is not.
        if (loadState == "not-found") return false;
        return isEnabledAtBoot() || !(activeState.empty() || activeState == "inactive" || activeState == "failed");
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct SystemdFilterHost::Impl {
    using ReplyHandler = std::function<void(sd_bus_message* reply, const std::optional<BusError>& error)>;
    using Appender = std::function<int(sd_bus_message*)>;
    using SignalHandler = std::function<void(sd_bus_message*)>;

    // A signal subscription kept apart from the connection it was installed on, so that a later
    // connection can be given the same one.
    struct Match {
        std::string rule;
        SignalHandler handler;
    };
    // The raw pointer serves for comparison alone. An observer that removes itself while being
    // destroyed can no longer be found through its weak pointer, but its address still matches.
    struct WorkspaceObserver {
        std::weak_ptr<ExtensionWorkspaceObserver> observer;
        const ExtensionWorkspaceObserver* identity;
        std::shared_ptr<platform::Queue> queue;
    };
    // Used for both kinds of plain callback: changes to the configuration and changes in the
    // host's presence.
    struct ConfigurationObserver {
        std::function<void()> callback;
        std::shared_ptr<platform::Queue> queue;
    };

    explicit Impl(Options o) : options(std::move(o)) {
        // Non-blocking, so that neither the write in wake() nor the read in run() can hold up its
        // thread.
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Started in the body, when every member has been initialised, because run() uses them at
        // once.
        thread = std::thread([this] { run(); });
    }

    // Joining before the members go is what lets bus-thread tasks hold a plain Impl pointer. The
    // last reference to the host must not be dropped on the bus thread, which cannot join itself;
    // load and save completions run there.
    ~Impl() {
        {
            std::lock_guard lock(taskMutex);
            stopping = true;
        }
        wake();
        if (thread.joinable()) thread.join();
        if (wakeFd >= 0) ::close(wakeFd);
    }

    // ---- the bus thread ----

    void wake() {
        // The eventfd adds up what is written, so several wakes before the thread gets to read
        // become one.
        std::uint64_t one = 1;
        if (wakeFd >= 0) [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // Runs task on the bus thread once delay has passed (bus-thread only).
    void postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
        // Does not wake the thread: the caller is on it, and run() works out its sleep from this
        // list after the tasks and handlers have returned.
        delayed.emplace_back(std::chrono::steady_clock::now() + delay, std::move(task));
    }

    // Can be called from any thread, including the bus thread. Posted tasks run in the order they
    // came, with taskMutex released, so a task may post another; that one waits for the next
    // round.
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(taskMutex);
            tasks.push_back(std::move(task));
        }
        wake();
    }

    // One round takes the posted tasks and the delayed ones that are due, connects if there is
    // work and no bus, runs the tasks, lets sd-bus handle its messages, and then sleeps until a
    // wake, bus traffic or the nearest deadline. A lost connection is not reopened until there is
    // a task to run.
    void run() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            bool stop;
            {
                std::lock_guard lock(taskMutex);
                batch.swap(tasks);
                stop = stopping;
            }
            // Tasks still queued at this point are dropped without running, so their callers get
            // no answer.
            if (stop) break;
            const auto now = std::chrono::steady_clock::now();
            // Due tasks are moved into the batch before any of them runs: a task may call
            // postAfter(), which can reallocate this vector and would break the loop.
            for (auto it = delayed.begin(); it != delayed.end();) {
                if (it->first <= now) {
                    batch.push_back(std::move(it->second));
                    it = delayed.erase(it);
                } else {
                    ++it;
                }
            }
            // The tasks run even if connecting fails. call() then hands them the connection error,
            // so a request is answered instead of waiting for a bus.
            if (!batch.empty() && !bus) connect();
            for (auto& task : batch) task();
            if (bus) {
                int r;
                // A positive result means that something was handled and more may be waiting. The
                // loop goes on to 0 because messages already read from the socket would not make
                // poll return.
                while ((r = sd_bus_process(bus, nullptr)) > 0) {
                }
                if (r < 0) disconnect();
            }
            struct pollfd fds[2] = {};
            fds[0].fd = wakeFd;
            fds[0].events = POLLIN;
            int count = 1;
            // Stands for no deadline; poll then sleeps until a descriptor is ready.
            int timeout = -1;
            if (bus) {
                fds[1].fd = sd_bus_get_fd(bus);
                int events = sd_bus_get_events(bus);
                // sd-bus asks for POLLOUT too while it has messages left to send, so its answer is
                // used in place of a fixed POLLIN.
                fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
                count = fds[1].fd >= 0 ? 2 : 1;
                std::uint64_t until = 0;
                // The deadline for pending calls is an absolute time in microseconds on
                // CLOCK_MONOTONIC, and UINT64_MAX means that there is none.
                if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    struct timespec now {};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
                    // Rounded up to whole milliseconds, so 1500 µs left gives 2 ms; rounding down
                    // would wake the thread too early and make it spin. The cap of 60000 ms keeps
                    // the value within an int and costs at most an extra round.
                    timeout = until <= nowUsec ? 0 : static_cast<int>(std::min<std::uint64_t>((until - nowUsec + 999) / 1000, 60000));
                }
            }
            for (const auto& [due, task] : delayed) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
                const int ms = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
                // The shortest wait wins: with 5000 ms from sd-bus and a retry due in 200 ms, poll
                // sleeps for 200 ms.
                if (timeout < 0 || ms < timeout) timeout = ms;
            }
            {
                std::lock_guard lock(taskMutex);
                // Work posted since the batch was taken, for instance by one of its own tasks,
                // must not wait for the next event.
                if (!tasks.empty() || stopping) timeout = 0;
            }
            ::poll(fds, count, timeout);
            if (fds[0].revents & POLLIN) {
                std::uint64_t value;
                // Reading sets the counter back to zero. Left unread, it would make every later
                // poll return at once.
                [[maybe_unused]] auto n = ::read(wakeFd, &value, sizeof value);
            }
        }
        if (bus) {
            // Closing on this thread sends what is still queued and releases the floating slots,
            // which frees the reply and signal handlers they own.
            bus = sd_bus_flush_close_unref(bus);
        }
    }

    void connect() {
        sd_bus* opened = nullptr;
        // On failure the bus stays null and connectError holds the reason; the next round that has
        // a task tries again.
        int r = sd_bus_open_system(&opened);
        if (r < 0) {
            connectError = BusError{kNoSystemBus, errnoError(r, "Failed to connect to the system bus").message};
            return;
        }
        // Lets the system ask the person for authorisation while a privileged call, such as
        // starting the unit, waits for its reply.
        sd_bus_set_allow_interactive_authorization(opened, 1);
        // Set before the steps below, because install() and call() look at it.
        bus = opened;
        connectError.reset();
        // Empty at the first connection, as setUpMatches() has not run yet. After a reconnect this
        // puts back the subscriptions that went with the old bus.
        for (const auto& match : matches) install(match);
        // Signals from systemd need a subscription on a real system manager.
        call(kSystemdName, kSystemdPath, kManagerInterface, "Subscribe", nullptr, [](sd_bus_message*, const auto&) {});
        // Change signals tell nothing about owners that were there already, so the present ones
        // are asked for.
        trackOwner(kSystemdName);
        trackOwner(SystemdFilterHost::kHostBusName);
    }

    // What was learned about owners ends with the connection, as another one may give out
    // different unique names. Clearing hostNameUnowned as well makes the state unknown rather than
    // unowned, and runningHostPid() can then fall back on the unit's main process.
    void disconnect() {
        if (bus) bus = sd_bus_flush_close_unref(bus);
        std::lock_guard lock(stateMutex);
        owners.clear();
        ownerPid.reset();
        hostNameUnowned = false;
    }

    // Turns an error reply into a BusError, so handlers test one optional for remote and local
    // failures alike. The message is borrowed, and a handler must copy what it needs later.
    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* handler = static_cast<ReplyHandler*>(userdata);
        const sd_bus_error* error = sd_bus_message_get_error(m);
        if (error) {
            (*handler)(m, BusError{error->name ? error->name : "", error->message ? error->message : ""});
        } else {
            (*handler)(m, std::nullopt);
        }
        return 0;
    }

    // Runs when sd-bus releases the slot, whether or not a reply came, and is what frees the
    // handler of a call that was sent.
    static void destroyReply(void* userdata) { delete static_cast<ReplyHandler*>(userdata); }

    // Sends a method call without waiting. The handler normally runs later, from sd_bus_process,
    // but it runs inside this function when there is no bus or the message cannot be built or
    // sent; the reply is then null. Callers must be ready for either and must look at the error
    // first. A timeout of 0 leaves the choice to sd-bus.
    void call(const char* destination, const char* path, const char* interface, const char* member, const Appender& append,
              ReplyHandler handler, std::uint64_t timeoutUsec = 0) {
        if (!bus) {
            handler(nullptr, connectError.value_or(BusError{"org.freedesktop.DBus.Error.Disconnected", "Not connected to the system bus"}));
            return;
        }
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(bus, &message, destination, path, interface, member);
        if (r >= 0 && append) r = append(message);
        if (r < 0) {
            sd_bus_message_unref(message);
            handler(nullptr, errnoError(r, "Failed to build a bus call"));
            return;
        }
        // The reply comes after this function has returned, so the handler has to live on the
        // heap.
        auto* userdata = new ReplyHandler(std::move(handler));
        sd_bus_slot* slot = nullptr;
        r = sd_bus_call_async(bus, &slot, message, onReply, userdata, timeoutUsec);
        sd_bus_message_unref(message);
        // No slot exists to free the handler yet, so it is freed here. It is moved out first so
        // that it can still report the failure.
        if (r < 0) {
            ReplyHandler failed = std::move(*userdata);
            delete userdata;
            failed(nullptr, errnoError(r, "Failed to send a bus call"));
            return;
        }
        // From here the slot frees the handler; calling delete for it anywhere else would free it
        // twice.
        sd_bus_slot_set_destroy_callback(slot, destroyReply);
        // Owned by the bus from here on; our own reference goes.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    }

    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        (*static_cast<SignalHandler*>(userdata))(m);
        return 0;
    }

    static void destroySignal(void* userdata) { delete static_cast<SignalHandler*>(userdata); }

    // Without a bus there is nothing to do, since the match is already in the list that connect()
    // goes through.
    void install(const Match& match) {
        if (!bus) return;
        // A copy, because the slot's handler dies with the connection while the one in the list
        // serves the next.
        auto* userdata = new SignalHandler(match.handler);
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_add_match_async(bus, &slot, match.rule.c_str(), onSignal, nullptr, userdata);
        if (r < 0) {
            // The destroy callback is not set yet, so a failed subscription frees its handler
            // here.
            delete userdata;
            return;
        }
        sd_bus_slot_set_destroy_callback(slot, destroySignal);
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    }

    void addMatch(std::string rule, SignalHandler handler) {
        // Recorded before it is installed, so a match added while the bus is down is not lost.
        matches.push_back(Match{std::move(rule), std::move(handler)});
        install(matches.back());
    }

    // The unique name that owns a well-known name, as last learned.
    std::optional<std::string> ownerOf(const std::string& name) {
        std::lock_guard lock(stateMutex);
        auto it = owners.find(name);
        if (it == owners.end()) return std::nullopt;
        return it->second;
    }

    // Signals carry the sender's unique name, such as :1.42, and not the well-known one, so it is
    // compared with the recorded owner. As long as the owner is unknown the answer is no, and the
    // signal is ignored.
    bool isFrom(sd_bus_message* m, const std::string& name) {
        const char* sender = sd_bus_message_get_sender(m);
        auto owner = ownerOf(name);
        return sender && owner && *owner == sender;
    }

    // Records who owns a name; an empty owner means nobody. For the host's name it also drops the
    // old process id, tells the presence observers and asks for the new owner's process id. An
    // arriving host can thus cause two callbacks: one for the name and one when the process id is
    // known.
    void setOwner(const std::string& name, const std::string& owner) {
        const bool host = name == SystemdFilterHost::kHostBusName;
        bool changed = false;
        std::vector<ConfigurationObserver> watchers;
        {
            std::lock_guard lock(stateMutex);
            auto it = owners.find(name);
            // The first news that nobody owns the host's name counts as a change, because until
            // then the state was unknown. With owners empty and hostNameUnowned false, an empty
            // owner gives true; the same news again gives false.
            changed = owner.empty() ? it != owners.end() || !hostNameUnowned : it == owners.end() || it->second != owner;
            if (owner.empty()) {
                owners.erase(name);
            } else {
                owners[name] = owner;
            }
            if (host) {
                // The process id belonged to the previous owner and would point at the wrong
                // process until the new one is known.
                ownerPid.reset();
                hostNameUnowned = owner.empty();
                if (changed) {
                    for (const auto& [id, watcher] : presenceObservers) watchers.push_back(watcher);
                }
            }
        }
        // The list was copied under the lock and is used after its release, so observers can be
        // added or removed meanwhile. A callback that is already queued can still run after its
        // subscription has been cancelled.
        for (const auto& watcher : watchers) watcher.queue->async(watcher.callback);
        if (name == SystemdFilterHost::kHostBusName && !owner.empty()) {
            call(kBusName, kBusPath, kBusName, "GetConnectionUnixProcessID",
                 [owner](sd_bus_message* m) { return sd_bus_message_append(m, "s", owner.c_str()); },
                 [this, owner](sd_bus_message* reply, const std::optional<BusError>& error) {
                     std::uint32_t pid = 0;
                     if (error || sd_bus_message_read(reply, "u", &pid) < 0 || pid == 0) return;
                     std::vector<ConfigurationObserver> watchers;
                     {
                         std::lock_guard lock(stateMutex);
                         auto it = owners.find(SystemdFilterHost::kHostBusName);
                         // The owner may have changed while the question was under way. If :1.10
                         // was asked about and :1.12 owns the name now, the answer is about the
                         // old process and is dropped.
                         if (it == owners.end() || it->second != owner) return;
                         ownerPid = static_cast<pid_t>(pid);
                         for (const auto& [id, watcher] : presenceObservers) watchers.push_back(watcher);
                     }
                     for (const auto& watcher : watchers) watcher.queue->async(watcher.callback);
                 });
        }
    }

    // Asks the bus daemon for the present owner. Apart from a reply that names an owner, only
    // NameHasNoOwner changes the state; a timeout or a missing connection says nothing about the
    // name and leaves it as it was.
    void refreshOwner(const std::string& name) {
        call(kBusName, kBusPath, kBusName, "GetNameOwner",
             [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name.c_str()); },
             [this, name](sd_bus_message* reply, const std::optional<BusError>& error) {
                 const char* owner = nullptr;
                 if (error || sd_bus_message_read(reply, "s", &owner) < 0 || !owner) {
                     if (error && error->name == "org.freedesktop.DBus.Error.NameHasNoOwner") setOwner(name, "");
                     return;
                 }
                 // Skipped when nothing changed: setOwner() would clear the known process id and
                 // ask for it again.
                 if (ownerOf(name) != std::optional<std::string>(owner)) setOwner(name, owner);
             });
    }

    void trackOwner(const std::string& name) { refreshOwner(name); }

    // Fills the list of matches once. Later connections install from the list, so calling this
    // again would make each signal arrive twice.
    void setUpMatches() {
        // Owners of the two names whose signals are trusted.
        for (std::string name : {std::string(kSystemdName), std::string(SystemdFilterHost::kHostBusName)}) {
            addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0=" + quoteMatch(name),
                     [this, name](sd_bus_message* m) {
                         const char* changed = nullptr;
                         const char* oldOwner = nullptr;
                         const char* newOwner = nullptr;
                         if (sd_bus_message_read(m, "sss", &changed, &oldOwner, &newOwner) < 0 || !changed) return;
                         const char* sender = sd_bus_message_get_sender(m);
                         // This signal comes from the bus daemon, whose sender field is its
                         // well-known name, so it is compared directly and not through isFrom().
                         // The name in the signal must also be the one this match is for.
                         if (!sender || std::strcmp(sender, kBusName) != 0 || name != changed) return;
                         // An empty new owner means that the name was given up.
                         const bool owned = newOwner && *newOwner;
                         setOwner(name, owned ? newOwner : "");
                         // Without systemd no unit tells when a host started by hand comes back. One
                         // that goes is a stopped host, not a removed one: the name's watchers (the
                         // health banner) say so, and the app keeps its window.
                         if (name == SystemdFilterHost::kHostBusName && owned && !ownerOf(kSystemdName)) {
                             unitActiveStateChanged("active");
                         }
                     });
        }
        addMatch(std::string("type='signal',sender='") + kSystemdName + "',path='" + kSystemdPath + "',interface='" +
                     kManagerInterface + "',member='JobRemoved'",
                 [this](sd_bus_message* m) {
                     // The rule names systemd, but the sender is still compared with the owner on
                     // record before the content is used.
                     if (!isFrom(m, kSystemdName)) return;
                     std::uint32_t id = 0;
                     const char* job = nullptr;
                     const char* unit = nullptr;
                     const char* result = nullptr;
                     if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0 || !job) return;
                     // The signal comes for other units' jobs as well; jobFinished() sorts them by
                     // the job's object path.
                     jobFinished(job, result ? result : "");
                 });
        addMatch(std::string("type='signal',sender='") + kSystemdName + "',path=" + quoteMatch(unitPath()) +
                     ",interface='" + kPropertiesInterface + "',member='PropertiesChanged'",
                 [this](sd_bus_message* m) {
                     if (!isFrom(m, kSystemdName)) return;
                     const char* interface = nullptr;
                     if (sd_bus_message_read(m, "s", &interface) < 0 || !interface) return;
                     VarDict changed;
                     // The interface name read above comes first in the signal and the changed
                     // properties second, so the read position now stands at the dictionary.
                     if (readVarDict(m, changed) < 0) return;
                     if (std::strcmp(interface, kServiceInterface) == 0) {
                         auto it = changed.find("MainPID");
                         if (it != changed.end()) {
                             auto pid = unsignedValue(it->second);
                             std::lock_guard lock(stateMutex);
                             // systemd gives 0 when the unit has no main process; a value that is
                             // not a number is treated the same way.
                             mainPid = pid ? static_cast<pid_t>(*pid) : 0;
                         }
                     }
                     if (std::strcmp(interface, kUnitInterface) == 0) {
                         // The signal lists just the properties that changed. Without ActiveState
                         // in it, the observers are not told anything.
                         if (auto active = stringValue(changed, "ActiveState")) unitActiveStateChanged(*active);
                     }
                 });
        addMatch(std::string("type='signal',sender='") + SystemdFilterHost::kHostBusName + "',path='" +
                     SystemdFilterHost::kFilterManagerPath + "',interface='" + SystemdFilterHost::kFilterManagerInterface +
                     "',member='ConfigurationDidChange'",
                 [this](sd_bus_message* m) {
                     if (!isFrom(m, SystemdFilterHost::kHostBusName)) return;
                     std::vector<ConfigurationObserver> observers;
                     {
                         std::lock_guard lock(stateMutex);
                         // Someone saved: what the host holds is known again after the next load
                         // (or after our own save's reply, which follows its signal).
                         stored.reset();
                         for (const auto& [id, observer] : configurationObservers) observers.push_back(observer);
                     }
                     // Observers are told that something changed, not what. They have to load to
                     // learn the new configuration.
                     for (const auto& observer : observers) observer.queue->async(observer.callback);
                 });
    }

    std::string unitPath() const {
        char* path = nullptr;
        // Object paths allow few characters, so systemd escapes the rest as hexadecimal:
        // a-b.service becomes a_2db_2eservice. The fallback is still a valid path, which keeps the
        // match rule well formed.
        if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", options.unitName.c_str(), &path) < 0 || !path) {
            return "/org/freedesktop/systemd1/unit";
        }
        std::string out(path);
        // sd-bus allocated the string and leaves it to the caller to free.
        std::free(path);
        return out;
    }

    // Translates a systemd state into one of three observer calls: "active" to enabled,
    // "deactivating" to disabled, "inactive" and "failed" to inactive. Others, such as
    // "activating" and "reloading", are passing states and are not reported.
    void unitActiveStateChanged(const std::string& state) {
        std::string information = options.unitName + " (ActiveState: " + state + ")";
        void (ExtensionWorkspaceObserver::*callback)(const std::string&) = nullptr;
        if (state == "active") {
            callback = &ExtensionWorkspaceObserver::systemExtensionWillBecomeEnabled;
        } else if (state == "deactivating") {
            callback = &ExtensionWorkspaceObserver::systemExtensionWillBecomeDisabled;
        } else if (state == "inactive" || state == "failed") {
            callback = &ExtensionWorkspaceObserver::systemExtensionWillBecomeInactive;
        } else {
            return;
        }
        std::vector<WorkspaceObserver> observers;
        {
            std::lock_guard lock(stateMutex);
            // Copied so that the lock is not held while the callbacks are queued.
            observers = workspaceObservers;
        }
        for (const auto& entry : observers) {
            entry.queue->async([weak = entry.observer, callback, information] {
                // Whether the observer still exists is settled on its own queue, at the moment of
                // the call.
                if (auto observer = weak.lock()) ((*observer).*callback)(information);
            });
        }
    }

    // ---- jobs ----

    void awaitJob(const std::string& job, std::function<void(const std::string& result)> done) {
        // The signal that ends a job can be handled before the reply that names it. The result is
        // then waiting here, and done runs at once, inside this call.
        auto finished = finishedJobs.find(job);
        if (finished != finishedJobs.end()) {
            std::string result = finished->second;
            finishedJobs.erase(finished);
            done(result);
            return;
        }
        jobs[job] = std::move(done);
    }

    // The counterpart of awaitJob(): the two meet by the job's path, whichever comes first. A
    // result that nobody waits for yet is stored.
    void jobFinished(const std::string& job, const std::string& result) {
        auto waiting = jobs.find(job);
        if (waiting != jobs.end()) {
            // Moved out and erased before the call, because done may start another job and so
            // change this map.
            auto done = std::move(waiting->second);
            jobs.erase(waiting);
            done(result);
            return;
        }
        // Makes room before adding, so the map holds at most 64 results.
        if (finishedJobs.size() >= kMaxRememberedJobs) finishedJobs.erase(finishedJobs.begin());
        finishedJobs[job] = result;
    }

    // ---- systemd steps ----

    void readUnitState(std::function<void(std::optional<UnitState>, std::optional<BusError>)> done) {
        // Three calls in a row: LoadUnit for the object path, GetAll for the unit's properties and
        // Get for its main process id. LoadUnit also reads a unit that systemd does not have in
        // memory. An error in the first two ends the chain, and done runs once in every case.
        std::string unit = options.unitName;
        call(kSystemdName, kSystemdPath, kManagerInterface, "LoadUnit",
             [unit](sd_bus_message* m) { return sd_bus_message_append(m, "s", unit.c_str()); },
             [this, done](sd_bus_message* reply, const std::optional<BusError>& error) {
                 const char* path = nullptr;
                 if (error) return done(std::nullopt, error);
                 if (sd_bus_message_read(reply, "o", &path) < 0 || !path) {
                     return done(std::nullopt, BusError{"org.freedesktop.DBus.Error.InvalidArgs", "Bad reply to LoadUnit"});
                 }
                 // The path points into the reply, which is gone by the time the next handlers
                 // run, so it is copied.
                 std::string unitObject = path;
                 call(kSystemdName, unitObject.c_str(), kPropertiesInterface, "GetAll",
                      [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kUnitInterface); },
                      [this, done, unitObject](sd_bus_message* reply, const std::optional<BusError>& error) {
                          if (error) return done(std::nullopt, error);
                          VarDict properties;
                          if (readVarDict(reply, properties) < 0) {
                              return done(std::nullopt, BusError{"org.freedesktop.DBus.Error.InvalidArgs", "Bad unit properties"});
                          }
                          UnitState state;
                          state.path = unitObject;
                          state.loadState = stringValue(properties, "LoadState").value_or("");
                          state.activeState = stringValue(properties, "ActiveState").value_or("");
                          state.subState = stringValue(properties, "SubState").value_or("");
                          state.unitFileState = stringValue(properties, "UnitFileState").value_or("");
                          call(kSystemdName, unitObject.c_str(), kPropertiesInterface, "Get",
                               [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", kServiceInterface, "MainPID"); },
                               [this, done, state](sd_bus_message* reply, const std::optional<BusError>& error) {
                                   BusValue value;
                                   pid_t pid = 0;
                                   // A failure here is not passed on: the unit's state is known by
                                   // now, and only the process id is missing.
                                   if (!error && readVariant(reply, value) >= 0) {
                                       if (auto v = unsignedValue(value)) pid = static_cast<pid_t>(*v);
                                   }
                                   {
                                       std::lock_guard lock(stateMutex);
                                       // A unit that is not active counts as having no process, so
                                       // a host on its way down is not taken for the running one.
                                       mainPid = state.isActive() ? pid : 0;
                                   }
                                   done(state, std::nullopt);
                               });
                      });
             });
    }

    // The record of the installed filter host; the running host reports its own build.
    void describeUnit(const UnitState& state, std::function<void(ExtensionProperties)> done) {
        ExtensionProperties record;
        record.bundleIdentifier = kNetworkExtensionIdentifier;
        record.isEnabled = state.isActive();
        record.isAwaitingUserApproval = false;
        // Being stopped alone is not a removal. A unit going down while still enabled may be
        // restarting; one that is also not enabled at boot counts as being removed.
        record.isUninstalling = state.activeState == "deactivating" && !state.isEnabledAtBoot();
        // These versions stay in the record only if the unit is not active. For an active one the
        // reply below replaces them, because the running process may be from another build than
        // the bundle on disk.
        if (auto versions = readExtensionBundleVersions(options.embeddedExtensionBundlePath)) {
            record.bundleVersion = versions->bundleVersion.value_or("");
            record.bundleShortVersion = versions->bundleShortVersion.value_or("");
        }
        // There is no host to ask, so done runs straight away, before this function returns.
        if (!record.isEnabled) return done(record);
        call(SystemdFilterHost::kHostBusName, SystemdFilterHost::kFilterManagerPath, kPropertiesInterface, "GetAll",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "s", SystemdFilterHost::kFilterManagerInterface); },
             [done, record](sd_bus_message* reply, const std::optional<BusError>& error) mutable {
                 VarDict properties;
                 // A host that does not answer has no build to report.
                 record.bundleVersion.clear();
                 record.bundleShortVersion.clear();
                 if (!error && readVarDict(reply, properties) >= 0) {
                     record.bundleVersion = stringValue(properties, "BuildNumber").value_or("");
                     record.bundleShortVersion = stringValue(properties, "ShortVersion").value_or("");
                 }
                 done(record);
             },
             options.hostReadTimeoutMicroseconds);
    }

    // Calls a systemd method that queues a job and waits for the job's end.
    void runJob(const char* member, std::function<void(std::optional<BusError>)> done) {
        // The method's reply only says that a job was queued, so success is not reported until the
        // job has ended. The mode "replace" lets this job take the place of a conflicting one in
        // systemd's queue.
        std::string unit = options.unitName;
        call(kSystemdName, kSystemdPath, kManagerInterface, member,
             [unit](sd_bus_message* m) { return sd_bus_message_append(m, "ss", unit.c_str(), "replace"); },
             [this, done](sd_bus_message* reply, const std::optional<BusError>& error) {
                 if (error) return done(error);
                 const char* job = nullptr;
                 if (sd_bus_message_read(reply, "o", &job) < 0 || !job) {
                     return done(BusError{"org.freedesktop.DBus.Error.InvalidArgs", "Bad job reply"});
                 }
                 awaitJob(job, [done](const std::string& result) {
                     // "done" is the one good result. Others, such as "failed", "canceled" or
                     // "timeout", become an error that quotes them.
                     if (result == "done") return done(std::nullopt);
                     done(BusError{"org.freedesktop.systemd1.JobFailed", "its job ended with the result \"" + result + "\""});
                 });
             },
             options.authorizedCallTimeoutMicroseconds);
    }

    // Changes whether the unit starts at boot, not whether it runs now; enableAndRun() and
    // deactivate() pair it with a job for that.
    void setUnitFileEnabled(bool enable, std::function<void(std::optional<BusError>)> done) {
        std::string unit = options.unitName;
        auto afterChange = [this, done](sd_bus_message*, const std::optional<BusError>& error) {
            if (error) return done(error);
            // systemd reads the changed unit files only after a reload.
            call(kSystemdName, kSystemdPath, kManagerInterface, "Reload", nullptr,
                 [done](sd_bus_message*, const std::optional<BusError>& error) { done(error); },
                 options.authorizedCallTimeoutMicroseconds);
        };
        if (enable) {
            // The arguments are an array of one name, then runtime off, so the change outlasts a
            // reboot, and force on, so links that stand in the way are replaced.
            call(kSystemdName, kSystemdPath, kManagerInterface, "EnableUnitFiles",
                 [unit](sd_bus_message* m) { return sd_bus_message_append(m, "asbb", 1, unit.c_str(), 0, 1); },
                 afterChange, options.authorizedCallTimeoutMicroseconds);
        } else {
            // Takes no force flag; the single 0 again means the lasting setting and not the
            // runtime one.
            call(kSystemdName, kSystemdPath, kManagerInterface, "DisableUnitFiles",
                 [unit](sd_bus_message* m) { return sd_bus_message_append(m, "asb", 1, unit.c_str(), 0); },
                 afterChange, options.authorizedCallTimeoutMicroseconds);
        }
    }

    // ---- requests ----

    struct Request {
        // Groups a request with the place its answers go. It is copied into the handlers of the
        // chain and so lives as long as any of them does.
        ExtensionRequestPtr request;
        std::shared_ptr<platform::Queue> queue;
        std::weak_ptr<ExtensionRequestDelegate> delegate;

        // The way by which results reach the delegate. It is held weakly until the call, so a
        // delegate that has gone by then misses the answer and is not kept alive for it.
        void deliver(std::function<void(ExtensionRequestDelegate&, const ExtensionRequestPtr&)> fn) const {
            queue->async([delegate = delegate, request = request, fn = std::move(fn)] {
                if (auto d = delegate.lock()) fn(*d, request);
            });
        }
        void finish() const {
            deliver([](ExtensionRequestDelegate& d, const ExtensionRequestPtr& r) {
                d.requestDidFinish(r, ExtensionRequestResult::completed);
            });
        }
        // An authorisation that needs an agent nobody runs is a failure, not a wait: on Linux the
        // person approves while the call waits, or never.
        void fail(const BusError& error) const {
            deliver([platform = error.platform()](ExtensionRequestDelegate& d, const ExtensionRequestPtr& r) {
                d.requestDidFail(r, platform);
            });
        }
    };

    // Runs on the bus thread. Activation alone needs the owner, because it leaves this thread to
    // ask the delegate and must find its way back.
    void startRequest(const Request& request, std::weak_ptr<SystemdFilterHost> owner) {
        switch (request.request->kind()) {
            case ExtensionRequestKind::properties: return properties(request);
            case ExtensionRequestKind::activation: return activate(request, std::move(owner));
            case ExtensionRequestKind::deactivation: return deactivate(request);
            case ExtensionRequestKind::restart: return restart(request);
        }
    }

    // systemd's bus API is absent, as when the filter host was started by hand in the foreground.
    // So is it where systemd is installed but not running (the bus fails to start it) and where
    // there is no system bus at all.
    static bool isSystemdAbsent(const BusError& error) {
        // Names starting with Error.Spawn. cover the ways in which the bus can fail to start a
        // service, for instance Spawn.ChildExited.
        return error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
               error.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
               error.name.starts_with("org.freedesktop.DBus.Error.Spawn.") || error.name == kNoSystemBus;
    }

    // The answer of a process that owns the host's name but has not put its object on the bus yet.
    static bool isStarting(const BusError& error) {
        return error.name == "org.freedesktop.DBus.Error.UnknownObject" ||
               error.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
               error.name == "org.freedesktop.DBus.Error.UnknownInterface";
    }

    // The bus's own answer when a call's owner never replied.
    static bool isNoAnswer(const BusError& error) {
        return error.name == "org.freedesktop.DBus.Error.NoReply" || error.name == "org.freedesktop.DBus.Error.Timeout" ||
               error.name == "org.freedesktop.DBus.Error.TimedOut";
    }

    // What stands in for systemd's own "not provided by any .service files" when no host runs
    // either: the person needs to know what is missing and how to start the host without it.
    static BusError systemdNotRunning() {
        return BusError{"com.corvane.CorvaneGuard.Error.SystemdNotRunning",
                        "The filter service could not be started because systemd is not running on this "
                        "computer. Start it by hand in a terminal as root with \"brenvik-extension\" (it runs "
                        "until you stop it with Ctrl-C)."};
    }

    // Then a host that owns its bus name and answers LoadConfiguration runs; none otherwise. One
    // that owns its name and does not answer runs too, stuck: the app's switch-on finds that out
    // and says so, where "start it by hand" would send the person after a host that is running.
    // A host that owns its name before its object is there is starting: it is asked again for a
    // while. A host seen in this run that is gone has stopped: it is still the installed one, and
    // the health monitor tells it is not running; only one never seen is missing.
    void probeHostWithoutSystemd(std::function<void(std::optional<ExtensionProperties>)> done,
                                 std::chrono::steady_clock::time_point startingUntil = {}) {
        // The default time point marks the first attempt, which sets the deadline. Retries pass
        // that deadline on, so ten seconds is the limit for them together and not for each one.
        if (startingUntil == std::chrono::steady_clock::time_point{}) startingUntil = std::chrono::steady_clock::now() + kStartingWait;
        call(SystemdFilterHost::kHostBusName, SystemdFilterHost::kFilterManagerPath,
             SystemdFilterHost::kFilterManagerInterface, "LoadConfiguration", nullptr,
             [this, done, startingUntil](sd_bus_message*, const std::optional<BusError>& error) {
                 // Asks again only while the name has a known owner and time is left. A starting
                 // answer past the deadline goes on to the branches below, where the host counts
                 // as running but stuck.
                 if (error && isStarting(*error) && ownerOf(SystemdFilterHost::kHostBusName) &&
                     std::chrono::steady_clock::now() < startingUntil) {
                     Logger::debug("The filter service owns its bus name and is still starting: asking it again");
                     // Goes through the delayed list rather than sleeping, since a sleep would
                     // stop replies and signals for everybody.
                     return postAfter(kStartingRetry, [this, done, startingUntil] { probeHostWithoutSystemd(done, startingUntil); });
                 }
                 // What is left after no answer and starting means that there is no host, for
                 // example an unowned name or a missing bus.
                 if (error && !isNoAnswer(*error) && !isStarting(*error)) {
                     if (!hostSeenWithoutSystemd) return done(std::nullopt);
                     ExtensionProperties stopped;
                     stopped.bundleIdentifier = kNetworkExtensionIdentifier;
                     // Reported as enabled, with its versions left empty, so that it still passes
                     // for the installed one.
                     stopped.isEnabled = true;
                     return done(stopped);
                 }
                 hostSeenWithoutSystemd = true;
                 UnitState running;
                 running.loadState = "loaded";
                 running.activeState = "active";
                 // The host exists but cannot tell its build, so describeUnit(), which would ask
                 // it again and wait once more, is passed over.
                 if (error) {
                     ExtensionProperties record;
                     record.bundleIdentifier = kNetworkExtensionIdentifier;
                     record.isEnabled = true;
                     return done(record);
                 }
                 // The unit state made up above counts as active, so describeUnit() asks the host
                 // for its build instead of taking the bundle's.
                 describeUnit(running, [done](ExtensionProperties record) { done(record); });
             },
             options.hostReadTimeoutMicroseconds);
    }

    void properties(const Request& request) {
        readUnitState([this, request](std::optional<UnitState> state, std::optional<BusError> error) {
            if (error && isSystemdAbsent(*error)) {
                return probeHostWithoutSystemd([request](std::optional<ExtensionProperties> record) {
                    if (!record) return request.fail(systemdNotRunning());
                    request.deliver([record = *record](ExtensionRequestDelegate& d, const ExtensionRequestPtr& r) {
                        d.requestFoundProperties(r, {record});
                    });
                });
            }
            if (error) return request.fail(*error);
            if (!state->isInstalled()) {
                // An empty list is a good answer that means not installed; a failure is kept for
                // when the state could not be learned.
                request.deliver([](ExtensionRequestDelegate& d, const ExtensionRequestPtr& r) { d.requestFoundProperties(r, {}); });
                return;
            }
            describeUnit(*state, [request](ExtensionProperties record) {
                request.deliver([record](ExtensionRequestDelegate& d, const ExtensionRequestPtr& r) {
                    d.requestFoundProperties(r, {record});
                });
            });
        });
    }

    BusError notFound() const {
        return BusError{"org.freedesktop.systemd1.NoSuchUnit", "Unit " + options.unitName + " not found."};
    }

    // Installs or updates the filter host. A unit that is not active is enabled and started; an
    // active one is replaced only if the delegate agrees. The question takes the work from the bus
    // thread to the delegate's queue and back.
    void activate(const Request& request, std::weak_ptr<SystemdFilterHost> owner) {
        readUnitState([this, request, owner](std::optional<UnitState> state, std::optional<BusError> error) {
            if (error && isSystemdAbsent(*error)) {
                // Nothing can start or replace a host run by hand; one that runs is what there is.
                return probeHostWithoutSystemd([request](std::optional<ExtensionProperties> record) {
                    if (!record) return request.fail(systemdNotRunning());
                    request.finish();
                });
            }
            if (error) return request.fail(*error);
            if (state->loadState == "not-found") return request.fail(notFound());
            if (!state->isActive()) return enableAndRun(request, "StartUnit");
            // A filter host runs already: its delegate decides whether this build replaces it.
            describeUnit(*state, [this, request, owner](ExtensionProperties existing) {
                // Starts as a copy of the running host's record and differs in the versions, so
                // the delegate can compare builds: say 41 running and 42 in the bundle. If the
                // bundle cannot be read, the new versions are empty.
                ExtensionProperties replacement = existing;
                replacement.bundleVersion.clear();
                replacement.bundleShortVersion.clear();
                if (auto versions = readExtensionBundleVersions(options.embeddedExtensionBundlePath)) {
                    replacement.bundleVersion = versions->bundleVersion.value_or("");
                    replacement.bundleShortVersion = versions->bundleShortVersion.value_or("");
                }
                // The delegate must be called on its own queue, and its answer is needed before
                // going on, so the rest of the work moves there as well.
                request.queue->async([request, owner, existing, replacement] {
                    auto delegate = request.delegate.lock();
                    if (!delegate) return;
                    ReplacementAction action = delegate->actionForReplacingExtension(request.request, existing, replacement);
                    // The host may have been destroyed while the question waited on the queue.
                    // Holding it here keeps the Impl alive during the post.
                    auto host = owner.lock();
                    if (!host) return;
                    // Back on the bus thread, where the connection and the job maps may be used.
                    host->impl_->post([impl = host->impl_.get(), request, action] {
                        if (action == ReplacementAction::cancel) {
                            request.fail(BusError{"com.corvane.CorvaneGuard.Error.ReplacementCancelled",
                                                  "The running filter service was kept."});
                        } else {
                            impl->enableAndRun(request, "RestartUnit");
                        }
                    });
                });
            });
        });
    }

    // Enabling comes first, so a unit that cannot be enabled is not started either. The request
    // finishes when the job has ended well; if the job fails, the unit stays enabled.
    void enableAndRun(const Request& request, const char* member) {
        setUnitFileEnabled(true, [this, request, member](std::optional<BusError> error) {
            if (error) return request.fail(*error);
            runJob(member, [request](std::optional<BusError> error) {
                if (error) return request.fail(*error);
                request.finish();
            });
        });
    }

    // Restarting starts a stopped or failed unit and replaces a host that no longer answers.
    void restart(const Request& request) {
        readUnitState([this, request](std::optional<UnitState> state, std::optional<BusError> error) {
            if (error && isSystemdAbsent(*error)) {
                // A host that stopped is started by hand as it was the first time.
                if (!ownerOf(SystemdFilterHost::kHostBusName)) return request.fail(systemdNotRunning());
                // A host run by hand may be the one that stopped answering: starting another is no help.
                return request.fail(BusError{"com.corvane.CorvaneGuard.Error.SystemdNotRunning",
                                             "Brenvik cannot restart the filter service because systemd is not running "
                                             "on this computer. Stop \"brenvik-extension\" where it runs and start it "
                                             "again in a terminal as root."});
            }
            if (error) return request.fail(*error);
            if (state->loadState == "not-found") return request.fail(notFound());
            // Also enables the unit, so a restarted host comes up at the next boot too.
            enableAndRun(request, "RestartUnit");
        });
    }

    // Stops the unit first and then disables it. If the stop fails, the request ends there and the
    // unit stays enabled as it was.
    void deactivate(const Request& request) {
        readUnitState([this, request](std::optional<UnitState> state, std::optional<BusError> error) {
            if (error) return request.fail(*error);
            if (state->loadState == "not-found") return request.fail(notFound());
            runJob("StopUnit", [this, request](std::optional<BusError> error) {
                if (error) return request.fail(*error);
                setUnitFileEnabled(false, [request](std::optional<BusError> error) {
                    if (error) return request.fail(*error);
                    request.finish();
                });
            });
        });
    }

    // ---- filter manager ----

    void load(Completion completion) {
        // Goes to the host itself and not to systemd, so it works equally for a host that was
        // started by hand.
        call(SystemdFilterHost::kHostBusName, SystemdFilterHost::kFilterManagerPath,
             SystemdFilterHost::kFilterManagerInterface, "LoadConfiguration", nullptr,
             [this, completion](sd_bus_message* reply, const std::optional<BusError>& error) {
                 if (error) return completion(error->platform());
                 VarDict values;
                 if (readVarDict(reply, values) < 0) {
                     return completion(PlatformError{"org.freedesktop.DBus.Error.InvalidArgs", "Bad filter configuration"});
                 }
                 FilterConfiguration loaded;
                 // A key that is missing or of another type reads as off or empty, and the load
                 // still succeeds.
                 loaded.isEnabled = boolValue(values, "Enabled").value_or(false);
                 loaded.localizedDescription = stringValue(values, "LocalizedDescription").value_or("");
                 loaded.disableEncryptedDNSSettings = boolValue(values, "DisableEncryptedDNSSettings").value_or(false);
                 auto sockets = boolValue(values, "FilterSockets");
                 auto packets = boolValue(values, "FilterPackets");
                 // The two flags together stand for an optional part. If neither is present there
                 // is no provider configuration; if just one is, the other counts as false.
                 if (sockets || packets) loaded.providerConfiguration = FilterProviderConfiguration{sockets.value_or(false), packets.value_or(false)};
                 {
                     std::lock_guard lock(stateMutex);
                     // Replaces the copy in memory, including changes set there that have not been
                     // saved.
                     configuration = loaded;
                     stored = loaded;
                 }
                 completion(std::nullopt);
             },
             options.hostReadTimeoutMicroseconds);
    }

    // Sends the configuration as it stood when the caller asked to save it. One the host already
    // holds is not sent again: each change asks the user for permission.
    void save(const FilterConfiguration& current, Completion completion) {
        {
            std::lock_guard lock(stateMutex);
            // An empty stored equals no configuration, so as long as nothing is known about the
            // host the save is sent.
            if (stored == current) return completion(std::nullopt);
        }
        call(SystemdFilterHost::kHostBusName, SystemdFilterHost::kFilterManagerPath,
             SystemdFilterHost::kFilterManagerInterface, "SaveConfiguration",
             [current](sd_bus_message* m) {
                 // The result is carried through all the steps: after a first failure the later
                 // ones are skipped, and the negative value makes call() report an error instead
                 // of sending half a message.
                 int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
                 auto entryBool = [&](const char* key, bool value) {
                     if (r >= 0) r = sd_bus_message_append(m, "{sv}", key, "b", value ? 1 : 0);
                 };
                 entryBool("Enabled", current.isEnabled);
                 if (r >= 0) r = sd_bus_message_append(m, "{sv}", "LocalizedDescription", "s", current.localizedDescription.c_str());
                 entryBool("DisableEncryptedDNSSettings", current.disableEncryptedDNSSettings);
                 // Leaving both keys out is how the absence of a provider configuration is passed
                 // on, and load() reads it back the same way.
                 if (current.providerConfiguration) {
                     entryBool("FilterSockets", current.providerConfiguration->filterSockets);
                     entryBool("FilterPackets", current.providerConfiguration->filterPackets);
                 }
                 if (r >= 0) r = sd_bus_message_close_container(m);
                 return r;
             },
             [this, current, completion](sd_bus_message*, const std::optional<BusError>& error) {
                 if (error) return completion(error->platform());
                 {
                     std::lock_guard lock(stateMutex);
                     // Set only after the host has accepted the save, so a refused one is sent
                     // again at the next try.
                     stored = current;
                 }
                 completion(std::nullopt);
             },
             options.authorizedCallTimeoutMicroseconds);
    }

    Options options;

    // Bus-thread state.
    sd_bus* bus = nullptr;
    // Why the last attempt to connect failed; empty while connected.
    std::optional<BusError> connectError;
    std::vector<Match> matches;
    std::map<std::string, std::function<void(const std::string&)>> jobs;
    // Results of jobs that ended before anyone waited for them, by job path.
    std::map<std::string, std::string> finishedJobs;
    // Due time and task, in no particular order; run() looks through the whole list in each round.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> delayed;
    // Without systemd: a host answered in this run, so one that is gone has stopped.
    bool hostSeenWithoutSystemd = false;

    // Shared with callers' threads, under stateMutex.
    mutable std::mutex stateMutex;
    std::map<std::string, std::string> owners;  // well-known name → unique name
    std::optional<pid_t> ownerPid;              // of the filter host's bus name
    // 0 stands for none. It is the fallback for when the owner of the bus name has no known
    // process id.
    pid_t mainPid = 0;                          // of the unit, while active
    FilterConfiguration configuration;
    // What the host was last seen to hold (by a load or a save); unknown at first.
    std::optional<FilterConfiguration> stored;
    std::vector<WorkspaceObserver> workspaceObservers;
    std::map<std::uint64_t, ConfigurationObserver> configurationObservers;
    std::map<std::uint64_t, ConfigurationObserver> presenceObservers;  // of the host's bus name
    // False covers two cases: somebody owns the name, or it is not known yet. The owners map tells
    // them apart.
    bool hostNameUnowned = false;  // the bus said nobody owns the host's name
    // One counter for both observer maps, so an id is not used twice between them.
    std::uint64_t nextObserverID = 1;

    // Guards tasks and stopping. It is separate from stateMutex, so posting does not wait for
    // readers of the state.
    std::mutex taskMutex;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    int wakeFd = -1;
    std::thread thread;
};

// ---------------------------------------------------------------------------------------------

SystemdFilterHost::SystemdFilterHost(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here because the unique_ptr can delete an Impl only where its full type is known. It
// waits for the bus thread to end.
SystemdFilterHost::~SystemdFilterHost() = default;

std::shared_ptr<SystemdFilterHost> SystemdFilterHost::create(Options options) {
    std::shared_ptr<SystemdFilterHost> host(new SystemdFilterHost(std::move(options)));
    // Posted before the caller gets the host, so the matches are set up ahead of any request. They
    // belong to the bus thread and cannot be added from this one.
    host->impl_->post([impl = host->impl_.get()] {
        impl->setUpMatches();
    });
    return host;
}

std::shared_ptr<SystemdFilterHost> SystemdFilterHost::shared() {
    // Created at the first call, by one thread even if several come at once, and kept until the
    // program ends.
    static std::shared_ptr<SystemdFilterHost> instance = create();
    return instance;
}

void SystemdFilterHost::submitRequest(ExtensionRequestPtr request, std::shared_ptr<platform::Queue> deliveryQueue,
                                      std::weak_ptr<ExtensionRequestDelegate> delegate) {
    Impl::Request entry{std::move(request), std::move(deliveryQueue), std::move(delegate)};
    // Weak, so that a request under way does not keep the host alive.
    std::weak_ptr<SystemdFilterHost> owner = weak_from_this();
    impl_->post([impl = impl_.get(), entry, owner] { impl->startRequest(entry, owner); });
}

std::optional<PlatformError> SystemdFilterHost::addWorkspaceObserver(std::weak_ptr<ExtensionWorkspaceObserver> observer,
                                                                     std::shared_ptr<platform::Queue> deliveryQueue) {
    std::optional<PlatformError> error;
    // Posting a task makes the bus thread connect if it has no bus, so this sees the outcome of a
    // fresh attempt. It blocks the caller until then.
    sync([&] {
        if (!impl_->bus) error = impl_->connectError.value_or(BusError{"org.freedesktop.DBus.Error.Disconnected", "Not connected to the system bus"}).platform();
    });
    if (error) return error;
    // Locked just to learn the address that removeWorkspaceObserver() will compare.
    auto locked = observer.lock();
    std::lock_guard lock(impl_->stateMutex);
    impl_->workspaceObservers.push_back(Impl::WorkspaceObserver{observer, locked.get(), std::move(deliveryQueue)});
    return std::nullopt;
}

// Notices already on an observer's queue are not withdrawn; they still run if the observer is
// alive then.
void SystemdFilterHost::removeWorkspaceObserver(const ExtensionWorkspaceObserver* observer) {
    std::lock_guard lock(impl_->stateMutex);
    auto& list = impl_->workspaceObservers;
    list.erase(std::remove_if(list.begin(), list.end(), [observer](const auto& e) { return e.identity == observer; }), list.end());
}

void SystemdFilterHost::loadFromPreferences(Completion completion) {
    impl_->post([impl = impl_.get(), completion = std::move(completion)] { impl->load(completion); });
}

void SystemdFilterHost::saveToPreferences(Completion completion) {
    // Taken now: a load that completes before the bus thread sends the save must not replace it.
    auto current = configuration();
    impl_->post([impl = impl_.get(), current, completion = std::move(completion)] { impl->save(current, completion); });
}

// Returns a copy of what is held in memory, without asking the host. It is the default
// configuration until a load completes or one is set.
FilterConfiguration SystemdFilterHost::configuration() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->configuration;
}

// Changes memory only. The host learns of it through saveToPreferences(), and a load that
// completes before that overwrites it.
void SystemdFilterHost::setConfiguration(const FilterConfiguration& configuration) {
    std::lock_guard lock(impl_->stateMutex);
    impl_->configuration = configuration;
}

Subscription SystemdFilterHost::observeConfigurationChanges(std::function<void()> callback,
                                                           std::shared_ptr<platform::Queue> deliveryQueue) {
    return observe(false, std::move(callback), std::move(deliveryQueue));
}

Subscription SystemdFilterHost::observe(bool presence, std::function<void()> callback,
                                        std::shared_ptr<platform::Queue> deliveryQueue) {
    // A pointer to a member picks the map, so adding and cancelling share one piece of code for
    // both kinds of observer.
    const auto list = presence ? &Impl::presenceObservers : &Impl::configurationObservers;
    std::uint64_t id;
    {
        std::lock_guard lock(impl_->stateMutex);
        id = impl_->nextObserverID++;
        (impl_.get()->*list)[id] = Impl::ConfigurationObserver{std::move(callback), std::move(deliveryQueue)};
    }
    // A subscription may outlive the host. Cancelling it then does nothing, because the map has
    // gone with the host.
    std::weak_ptr<SystemdFilterHost> weak = weak_from_this();
    return Subscription([weak, id, list] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->impl_->stateMutex);
            (self->impl_.get()->*list).erase(id);
        }
    });
}

std::optional<pid_t> SystemdFilterHost::runningHostPid() const {
    std::lock_guard lock(impl_->stateMutex);
    // The process that owns the bus name is the best answer, as it is the one the app talks to.
    // The unit's main process is used only while the name's state or its owner's process id is not
    // known.
    if (impl_->ownerPid) return impl_->ownerPid;
    // A process without the host's bus name neither hears the app nor is heard by it.
    if (impl_->hostNameUnowned) return std::nullopt;
    if (impl_->mainPid > 0) return impl_->mainPid;
    return std::nullopt;
}

Subscription SystemdFilterHost::observeChanges(std::function<void()> callback, std::shared_ptr<platform::Queue> deliveryQueue) {
    return observe(true, std::move(callback), std::move(deliveryQueue));
}

void SystemdFilterHost::refresh() {
    impl_->post([impl = impl_.get()] {
        impl->refreshOwner(kHostBusName);
        // The result is not needed: readUnitState() stores the main process id on its way, and
        // runningHostPid() reads it from there.
        impl->readUnitState([](std::optional<UnitState>, std::optional<BusError>) {});
    });
}

// Runs fn on the bus thread and waits for it, which is why fn may refer to the caller's locals.
// Calling this on the bus thread would wait forever, since the task could not start.
void SystemdFilterHost::sync(std::function<void()> fn) {
    std::promise<void> done;
    impl_->post([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace cg

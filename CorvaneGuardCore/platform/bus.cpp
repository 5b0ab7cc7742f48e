#include "platform/bus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/bundles.h"
#include "platform/dispatch.h"
#include "platform/log.h"

namespace cg::platform {

namespace {

using VariantMap = std::map<std::string, sdbus::Variant>;

// Gives false for values D-Bus cannot carry (null), which the caller leaves out.
bool toVariant(const nlohmann::json& value, sdbus::Variant& out);

VariantMap toVariantMap(const nlohmann::json& object) {
    VariantMap map;
    for (const auto& [key, value] : object.items()) {
        sdbus::Variant variant;
        if (toVariant(value, variant)) map.emplace(key, std::move(variant));
    }
    return map;
}

bool toVariant(const nlohmann::json& value, sdbus::Variant& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: out = sdbus::Variant(value.get<std::string>()); return true;
        case nlohmann::json::value_t::boolean: out = sdbus::Variant(value.get<bool>()); return true;
        case nlohmann::json::value_t::number_integer: out = sdbus::Variant(value.get<std::int64_t>()); return true;
        case nlohmann::json::value_t::number_unsigned: out = sdbus::Variant(value.get<std::uint64_t>()); return true;
        case nlohmann::json::value_t::number_float: out = sdbus::Variant(value.get<double>()); return true;
        case nlohmann::json::value_t::object: out = sdbus::Variant(toVariantMap(value)); return true;
        case nlohmann::json::value_t::array: {
            std::vector<sdbus::Variant> items;
            for (const auto& element : value) {
                sdbus::Variant item;
                if (toVariant(element, item)) items.push_back(std::move(item));
            }
            out = sdbus::Variant(std::move(items));
            return true;
        }
        default: return false;
    }
}

nlohmann::json fromVariantMap(const VariantMap& map);

// Values of a type we never send are left out rather than guessed at.
std::optional<nlohmann::json> fromVariant(const sdbus::Variant& variant) {
    const std::string type = variant.peekValueType();
    if (type == "s" || type == "o" || type == "g") return variant.get<std::string>();
    if (type == "b") return variant.get<bool>();
    if (type == "x") return variant.get<std::int64_t>();
    if (type == "t") return variant.get<std::uint64_t>();
    if (type == "i") return variant.get<std::int32_t>();
    if (type == "u") return variant.get<std::uint32_t>();
    if (type == "n") return variant.get<std::int16_t>();
    if (type == "q") return variant.get<std::uint16_t>();
    if (type == "y") return variant.get<std::uint8_t>();
    if (type == "d") return variant.get<double>();
    if (type == "as") return variant.get<std::vector<std::string>>();
    if (type == "a{sv}") return fromVariantMap(variant.get<VariantMap>());
    if (type == "av") {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : variant.get<std::vector<sdbus::Variant>>()) {
            if (auto value = fromVariant(item)) array.push_back(std::move(*value));
        }
        return array;
    }
    return std::nullopt;
}

nlohmann::json fromVariantMap(const VariantMap& map) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, variant] : map) {
        if (auto value = fromVariant(variant)) object[key] = std::move(*value);
    }
    return object;
}

std::string matchRule(std::string_view name) {
    std::string rule = "type='signal',path='";
    rule += kNotificationObjectPath;
    rule += "',interface='";
    rule += kNotificationInterface;
    rule += "',member='";
    rule += name;  // validated: no quote can reach the rule
    rule += "'";
    return rule;
}

// The callback of one observation; alive goes false when its subscription is reset.
struct ObserverState {
    BusCallback callback;
    BusSenderCheck check;
    std::atomic<bool> alive{true};
};

// Connections the daemon has identified; unique names are never reused while it runs.
constexpr std::size_t kMaxKnownSenders = 4096;
constexpr auto kDropLogInterval = std::chrono::seconds(10);

const std::string kDaemonName = "org.freedesktop.DBus";

class SdbusBus;
class RunningLoops;
RunningLoops& loops();

std::atomic<bool> gExiting{false};
// From the exit handler on, messages are let go unread: the loop then drains what keeps
// coming fast enough to see its end.
bool exiting() { return gExiting.load(std::memory_order_relaxed); }

// Every bus whose loop runs. At exit the loops end before any static goes: a bus held in a
// static outlives the library's own state, and a loop still handling a message then called
// through it and crashed the process on its way out.
class RunningLoops {
public:
    RunningLoops() {
        // The library's state (made by its first value) is made now, so that it goes after the
        // exit handler has run.
        (void)sdbus::Variant();
        std::atexit([] { loops().stopAll(); });
    }
    void add(const std::shared_ptr<SdbusBus>& bus) {
        std::lock_guard lock(mutex_);
        std::erase_if(buses_, [](const std::weak_ptr<SdbusBus>& b) { return b.expired(); });
        buses_.push_back(bus);
    }
    void stopAll();

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<SdbusBus>> buses_;
};

RunningLoops& loops() {
    // Never destroyed: buses may still go after the exit handlers.
    static auto* running = new RunningLoops;
    return *running;
}

class SdbusBus final : public DistributedBus, public std::enable_shared_from_this<SdbusBus> {
public:
    SdbusBus(std::unique_ptr<sdbus::IConnection> connection, bool followsConnections)
        : followsConnections_(followsConnections),
          connection_(std::move(connection)),
          object_(sdbus::createObject(*connection_, std::string(kNotificationObjectPath))),
          daemon_(sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus")),
          deliveries_(std::make_unique<SerialQueue>("com.corvane.CorvaneGuard.bus.deliveries")) {}

    ~SdbusBus() override {
        stopLoop();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            slots_.clear();
            ownerWatch_ = {};
        }
        deliveries_.reset();
    }

    // Ends the loop thread and waits for it, unless called on it.
    void stopLoop() {
        std::lock_guard lock(loopMutex_);
        connection_->leaveEventLoop();
        if (!loop_.joinable()) return;
        // The last holder may let go in a handler on the loop's own thread.
        if (loop_.get_id() == std::this_thread::get_id()) {
            loop_.detach();
        } else {
            loop_.join();
        }
    }

    void start() {
        loops().add(shared_from_this());
        watchOwners();
        // The library's own loop thread throws when the bus daemon drops the connection (it
        // restarts, or goes at the end of a test), and that ends the whole process. Here the
        // loss is logged; posts fail from then on.
        loop_ = std::thread([this] {
            try {
                connection_->enterEventLoop();
            } catch (const sdbus::Error& e) {
                logWrite(mainBundleIdentifier(), "bus", LogLevel::Error, "the connection to the bus was lost: " + e.getMessage());
            }
        });
    }
    sdbus::IConnection* dbusConnection() override { return connection_.get(); }
    void requestName(std::string_view name) { connection_->requestName(std::string(name)); }

    bool post(std::string_view name, const nlohmann::json& userInfo) override {
        if (!isValidNotificationName(name) || !userInfo.is_object()) return false;
        return emit(name, toVariantMap(userInfo), nullptr);
    }

    bool postTo(std::string_view name, const nlohmann::json& userInfo, const std::vector<uid_t>& readers) override {
        if (!isValidNotificationName(name) || !userInfo.is_object()) return false;
        std::vector<std::string> destinations;
        {
            std::lock_guard<std::mutex> lock(identityMutex_);
            for (const auto& [uniqueName, uid] : connections_) {
                if (uid && std::find(readers.begin(), readers.end(), *uid) != readers.end()) destinations.push_back(uniqueName);
            }
        }
        const VariantMap body = toVariantMap(userInfo);
        bool sent = true;
        for (const auto& destination : destinations) sent = emit(name, body, &destination) && sent;
        return sent;
    }

    bool postToFilterHost(std::string_view name, const nlohmann::json& userInfo) override {
        if (!isValidNotificationName(name) || !userInfo.is_object()) return false;
        // The daemon hands it to the name's owner, whom only root can be.
        const std::string destination(kFilterHostBusName);
        return emit(name, toVariantMap(userInfo), &destination);
    }

    BusSubscription observe(std::string_view name, BusCallback callback, BusSenderCheck check) override {
        if (!isValidNotificationName(name) || !callback) return {};
        auto state = std::make_shared<ObserverState>();
        state->callback = std::move(callback);
        state->check = std::move(check);
        std::weak_ptr<SdbusBus> weak = weak_from_this();
        std::string member(name);
        sdbus::Slot slot;
        try {
            // The bus's own thread never holds the bus: a last reference dropped there would
            // join that thread from itself. The destructor ends the loop before anything goes.
            slot = connection_->addMatch(matchRule(name), [this, state, member](sdbus::Message& message) {
                if (!state->alive || exiting()) return;
                receive(message, member, state);
            });
        } catch (const sdbus::Error&) {
            return {};
        }
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = nextID_++;
            slots_.emplace(id, std::move(slot));
        }
        return BusSubscription([weak, state, id] {
            state->alive = false;
            if (auto self = weak.lock()) {
                sdbus::Slot removed;
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    auto it = self->slots_.find(id);
                    if (it == self->slots_.end()) return;
                    removed = std::move(it->second);
                    self->slots_.erase(it);
                }
                // Released outside our lock: it takes the library's lock.
            }
        });
    }

private:
    // To every observer, or with a destination to that connection alone.
    bool emit(std::string_view name, const VariantMap& body, const std::string* destination) {
        try {
            auto signal = object_->createSignal(std::string(kNotificationInterface), std::string(name));
            if (destination) signal.setDestination(*destination);
            signal << body;
            object_->emitSignal(signal);
            return true;
        } catch (const sdbus::Error&) {
            return false;
        }
    }

    // Runs on the bus's own thread, for every matching signal of every sender.
    void receive(sdbus::Message& message, const std::string& member, const std::shared_ptr<ObserverState>& state) {
        if (message.getMemberName() != member || message.getInterfaceName() != kNotificationInterface ||
            message.getPath() != kNotificationObjectPath) {
            return;
        }
        BusSender sender = identify(message.getSender());
        if (state->check && !state->check(member, nullptr, sender)) return;
        VariantMap body;
        try {
            message >> body;
        } catch (const sdbus::Error&) {
            return;  // not the a{sv} body of our notifications
        }
        nlohmann::json userInfo = fromVariantMap(body);
        if (state->check && !state->check(member, &userInfo, sender)) return;
        if (pending_->load() >= kMaxPendingDeliveries) {
            noteDropped(member);
            return;
        }
        pending_->fetch_add(1);
        deliveries_->async([pending = pending_, state, member, userInfo = std::move(userInfo), sender = std::move(sender)] {
            if (state->alive) state->callback(member, userInfo, sender);
            pending->fetch_sub(1);
        });
    }

    void noteDropped(const std::string& member) {
        ++dropped_;
        const auto now = std::chrono::steady_clock::now();
        if (lastDropLog_ && now - *lastDropLog_ < kDropLogInterval) return;
        lastDropLog_ = now;
        logWrite(mainBundleIdentifier(), "bus", LogLevel::Error,
                 "Dropped " + std::to_string(std::exchange(dropped_, 0)) + " notification(s) (latest " + member +
                     "): more than " + std::to_string(kMaxPendingDeliveries) + " wait for delivery");
    }

    // Follows the owner of the filter host's name and forgets connections that leave, from the
    // daemon's own announcements. The watch is in place before the first question, so no change
    // is missed; announcements older than the answer set what the answer already said. A bus that
    // follows connections also learns each one's uid as it joins (the daemon announces it before
    // the connection can send anything), for postTo().
    void watchOwners() {
        ownerWatch_ = connection_->addMatch(
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged'",
            [self = this](sdbus::Message& message) {
                if (exiting() || message.getSender() != kDaemonName) return;
                std::string name, oldOwner, newOwner;
                try {
                    message >> name >> oldOwner >> newOwner;
                } catch (const sdbus::Error&) {
                    return;
                }
                const bool isConnection = !name.empty() && name[0] == ':';
                if (isConnection && !newOwner.empty()) {
                    if (self->followsConnections_) self->noteConnection(name);
                    return;
                }
                std::lock_guard<std::mutex> lock(self->identityMutex_);
                if (name == kFilterHostBusName) self->filterHostOwner_ = newOwner;
                if (isConnection && newOwner.empty()) {
                    self->known_.erase(name);
                    self->connections_.erase(name);
                }
            });
        std::string owner;
        try {
            daemon_->callMethod("GetNameOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string(kFilterHostBusName))
                .storeResultsTo(owner);
        } catch (const sdbus::Error&) {
            // Nobody owns the name.
        }
        {
            std::lock_guard<std::mutex> lock(identityMutex_);
            filterHostOwner_ = owner;
        }
        if (!followsConnections_) return;
        std::vector<std::string> names;
        try {
            daemon_->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        } catch (const sdbus::Error&) {
            return;
        }
        for (const auto& name : names) {
            if (!name.empty() && name[0] == ':') noteConnection(name);
        }
    }

    // A connection that gave no uid is kept without one and reaches no reader.
    void noteConnection(const std::string& uniqueName) {
        const auto identity = askIdentity(uniqueName);
        std::lock_guard<std::mutex> lock(identityMutex_);
        connections_[uniqueName] = identity ? identity->uid : std::nullopt;
    }

    struct Identity {
        std::optional<uid_t> uid;
        std::optional<pid_t> pid;
    };

    // What the bus daemon knows of a connection; the message's own content is never trusted.
    BusSender identify(const std::string& uniqueName) {
        BusSender sender;
        sender.uniqueName = uniqueName;
        std::optional<Identity> identity;
        {
            std::lock_guard<std::mutex> lock(identityMutex_);
            sender.ownsFilterHostName = !uniqueName.empty() && filterHostOwner_ == uniqueName;
            if (auto it = known_.find(uniqueName); it != known_.end()) identity = it->second;
        }
        if (!identity) {
            identity = askIdentity(uniqueName);
            if (identity) {
                std::lock_guard<std::mutex> lock(identityMutex_);
                if (known_.size() >= kMaxKnownSenders) known_.clear();
                known_.emplace(uniqueName, *identity);
            }
        }
        if (identity) {
            sender.uid = identity->uid;
            sender.pid = identity->pid;
        }
        return sender;
    }

    // Nothing when the sender is gone or the daemon would not say.
    std::optional<Identity> askIdentity(const std::string& uniqueName) {
        try {
            VariantMap credentials;
            daemon_->callMethod("GetConnectionCredentials")
                .onInterface("org.freedesktop.DBus")
                .withArguments(uniqueName)
                .storeResultsTo(credentials);
            Identity identity;
            if (auto it = credentials.find("UnixUserID"); it != credentials.end() && it->second.containsValueOfType<std::uint32_t>()) {
                identity.uid = static_cast<uid_t>(it->second.get<std::uint32_t>());
            }
            if (auto it = credentials.find("ProcessID"); it != credentials.end() && it->second.containsValueOfType<std::uint32_t>()) {
                identity.pid = static_cast<pid_t>(it->second.get<std::uint32_t>());
            }
            return identity;
        } catch (const sdbus::Error&) {
            return std::nullopt;
        }
    }

    const bool followsConnections_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::mutex loopMutex_;
    std::thread loop_;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<sdbus::IProxy> daemon_;
    std::unique_ptr<SerialQueue> deliveries_;
    std::mutex mutex_;
    std::map<std::uint64_t, sdbus::Slot> slots_;
    sdbus::Slot ownerWatch_;
    std::uint64_t nextID_ = 1;
    // Shared with the deliveries, which must not hold the bus (see observe()).
    std::shared_ptr<std::atomic<std::size_t>> pending_ = std::make_shared<std::atomic<std::size_t>>(0);
    // On the bus's thread only.
    std::uint64_t dropped_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastDropLog_;
    std::mutex identityMutex_;
    std::string filterHostOwner_;
    std::unordered_map<std::string, Identity> known_;
    // Every connection on the bus, with its uid, while followsConnections_; the daemon bounds
    // how many there are.
    std::unordered_map<std::string, std::optional<uid_t>> connections_;
};

void RunningLoops::stopAll() {
    gExiting = true;
    std::vector<std::shared_ptr<SdbusBus>> running;
    {
        // Not held while a loop ends: its last handler may drop a bus, which then leaves the list.
        std::lock_guard lock(mutex_);
        for (const auto& bus : buses_) {
            if (auto held = bus.lock()) running.push_back(std::move(held));
        }
    }
    for (const auto& bus : running) bus->stopLoop();
}

}  // namespace

bool isValidNotificationName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name[0] >= '0' && name[0] <= '9') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::shared_ptr<DistributedBus> connectSystemBus(bool ownFilterHostName, std::string* error) {
    try {
        // The filter host's name owner is the one that posts what only some users may read.
        auto bus = std::make_shared<SdbusBus>(sdbus::createSystemBusConnection(), ownFilterHostName);
        if (ownFilterHostName) bus->requestName(kFilterHostBusName);
        bus->start();
        return bus;
    } catch (const sdbus::Error& e) {
        if (error) *error = e.getName() + ": " + e.getMessage();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// In-memory bus

class InMemoryBus::Endpoint final : public DistributedBus {
public:
    Endpoint(std::weak_ptr<InMemoryBus> hub, BusSender identity) : hub_(std::move(hub)), identity_(std::move(identity)) {}

    bool post(std::string_view name, const nlohmann::json& userInfo) override { return deliver(name, userInfo, nullptr); }

    bool postTo(std::string_view name, const nlohmann::json& userInfo, const std::vector<uid_t>& readers) override {
        return deliver(name, userInfo, [&](const Observer& o) {
            return std::find(readers.begin(), readers.end(), o.uid) != readers.end();
        });
    }

    bool postToFilterHost(std::string_view name, const nlohmann::json& userInfo) override {
        return deliver(name, userInfo, [](const Observer& o) { return o.ownsFilterHostName; });
    }

    BusSubscription observe(std::string_view name, BusCallback callback, BusSenderCheck check) override {
        auto hub = hub_.lock();
        if (!hub || !isValidNotificationName(name) || !callback) return {};
        std::uint64_t id = hub->add(std::string(name), identity_, std::move(callback), std::move(check));
        return BusSubscription([weak = hub_, id] {
            if (auto hub = weak.lock()) hub->remove(id);
        });
    }

private:
    bool deliver(std::string_view name, const nlohmann::json& userInfo, const std::function<bool(const Observer&)>& reaches) {
        if (!isValidNotificationName(name) || !userInfo.is_object()) return false;
        auto hub = hub_.lock();
        if (!hub) return false;
        hub->deliver(name, userInfo, identity_, reaches);
        return true;
    }

    std::weak_ptr<InMemoryBus> hub_;
    BusSender identity_;
};

std::shared_ptr<InMemoryBus> InMemoryBus::create() { return std::shared_ptr<InMemoryBus>(new InMemoryBus()); }

std::shared_ptr<DistributedBus> InMemoryBus::connect(uid_t uid, pid_t pid, bool ownsFilterHostName) {
    BusSender identity;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        identity.uniqueName = ":mem." + std::to_string(nextEndpoint_++);
    }
    identity.uid = uid;
    identity.pid = pid;
    identity.ownsFilterHostName = ownsFilterHostName;
    return std::make_shared<Endpoint>(weak_from_this(), std::move(identity));
}

std::uint64_t InMemoryBus::add(std::string name, const BusSender& observer, BusCallback callback, BusSenderCheck check) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t id = nextID_++;
    observers_.push_back({id, std::move(name), *observer.uid, observer.ownsFilterHostName,
                          std::make_shared<BusCallback>(std::move(callback)), std::move(check)});
    return id;
}

void InMemoryBus::remove(std::uint64_t id) {
    std::shared_ptr<BusCallback> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = observers_.begin(); it != observers_.end(); ++it) {
        if (it->id == id) {
            removed = std::move(it->callback);
            observers_.erase(it);
            return;
        }
    }
}

void InMemoryBus::deliver(std::string_view name, const nlohmann::json& userInfo, const BusSender& sender,
                          const std::function<bool(const Observer&)>& reaches) {
    struct Target {
        std::uint64_t id;
        std::shared_ptr<BusCallback> callback;
        BusSenderCheck check;
    };
    std::vector<Target> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& observer : observers_) {
            if (observer.name == name && (!reaches || reaches(observer))) targets.push_back({observer.id, observer.callback, observer.check});
        }
    }
    // Null values have no D-Bus form; the in-memory bus drops them the same way.
    nlohmann::json carried = nlohmann::json::object();
    std::function<nlohmann::json(const nlohmann::json&)> strip = [&](const nlohmann::json& v) {
        if (v.is_object()) {
            nlohmann::json o = nlohmann::json::object();
            for (const auto& [k, x] : v.items()) {
                if (!x.is_null()) o[k] = strip(x);
            }
            return o;
        }
        if (v.is_array()) {
            nlohmann::json a = nlohmann::json::array();
            for (const auto& x : v) {
                if (!x.is_null()) a.push_back(strip(x));
            }
            return a;
        }
        return v;
    };
    carried = strip(userInfo);
    for (const auto& [id, callback, check] : targets) {
        if (check && (!check(name, nullptr, sender) || !check(name, &carried, sender))) continue;
        bool stillObserving;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stillObserving = false;
            for (const auto& observer : observers_) stillObserving |= observer.id == id;
        }
        if (stillObserving) (*callback)(name, carried, sender);
    }
}

}  // namespace cg::platform

#pragma once
// Distributed notifications between the app and the filter host, on the D-Bus system bus.
//
// Each notification is one broadcast signal: object /com/corvane/CorvaneGuard, interface
// com.corvane.CorvaneGuard.Notifications, member = the notification name, body a{sv} = the
// userInfo object. What other users must not read goes instead as one unicast signal to each
// connection of the users meant to read it: the daemon hands a signal with a destination to that
// connection alone, and a plain match rule of anyone else never sees it. Strings, booleans, numbers, arrays and objects travel; JSON null has no
// D-Bus form, so null values are left out. The filter host owns the well-known name
// com.corvane.CorvaneGuard.NetworkExtension (only root may, per the bus policy).
//
// Observers get the sender's identity as the bus daemon knows it (never as the message claims
// it), so the receiving side can decide whom to believe. An observer's sender check runs where
// the message arrives, before its body is decoded or anything is queued, so that any number of
// posts from a stranger cost little and hold up nobody; identities are asked of the daemon once
// per connection. Callbacks run one at a time, in arrival order, on a delivery thread of the bus
// (never inside the D-Bus library's lock); a callback that needs the main thread hops there
// itself. Deliveries waiting for that thread are bounded: beyond kMaxPendingDeliveries the
// newest are dropped, and that is logged at a bounded rate.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sdbus {
class IConnection;
}

namespace cg::platform {

inline constexpr std::string_view kNotificationObjectPath = "/com/corvane/CorvaneGuard";
inline constexpr std::string_view kNotificationInterface = "com.corvane.CorvaneGuard.Notifications";
inline constexpr std::string_view kFilterHostBusName = "com.corvane.CorvaneGuard.NetworkExtension";

struct BusSender {
    std::string uniqueName;           // ":1.42" on D-Bus
    std::optional<uid_t> uid;         // absent when the bus could not tell
    std::optional<pid_t> pid;
    bool ownsFilterHostName = false;  // the sender currently owns kFilterHostBusName
};

using BusCallback = std::function<void(std::string_view name, const nlohmann::json& userInfo, const BusSender& sender)>;

// Whether a notification from sender may be delivered. Asked first with no userInfo, before the
// body is decoded (false drops the message there; true may mean "it depends on the content"),
// then with the decoded userInfo (false drops it before it is queued).
using BusSenderCheck = std::function<bool(std::string_view name, const nlohmann::json* userInfo, const BusSender& sender)>;

inline constexpr std::size_t kMaxPendingDeliveries = 4096;

// Keeps an observation alive; dropping or resetting it stops the deliveries: after reset()
// the callback is not started again.
class BusSubscription {
public:
    BusSubscription() = default;
    explicit BusSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    BusSubscription(BusSubscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    BusSubscription& operator=(BusSubscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    BusSubscription(const BusSubscription&) = delete;
    BusSubscription& operator=(const BusSubscription&) = delete;
    ~BusSubscription() { reset(); }
    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }
    bool active() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

class DistributedBus {
public:
    virtual ~DistributedBus() = default;
    // Broadcasts the notification. False when the name is not a valid member name, userInfo is
    // not an object, or the bus refused the signal.
    virtual bool post(std::string_view name, const nlohmann::json& userInfo) = 0;
    // Sends the notification only to the connections of these users (the poster's own included
    // when its uid is one of them). Only a bus that owns the filter host's name follows who is
    // connected; on any other this reaches nobody. False as post() is, or when a send was refused.
    virtual bool postTo(std::string_view name, const nlohmann::json& userInfo, const std::vector<uid_t>& readers) = 0;
    // Sends the notification to the owner of the filter host's name alone (nobody when it has
    // none). False as post() is.
    virtual bool postToFilterHost(std::string_view name, const nlohmann::json& userInfo) = 0;
    // Every process that observes a name gets it, the poster included, when check (if any)
    // lets it through. An invalid name gives an inactive subscription.
    [[nodiscard]] virtual BusSubscription observe(std::string_view name, BusCallback callback, BusSenderCheck check = {}) = 0;
    // The D-Bus connection behind the bus, so the owner of the filter host's name can serve its
    // own objects on it; null for buses without one.
    virtual sdbus::IConnection* dbusConnection() { return nullptr; }
};

// A D-Bus member name: letters, digits and "_", not starting with a digit, at most 255 bytes.
bool isValidNotificationName(std::string_view name);

// Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) with its own dispatch thread.
// The filter host asks to own kFilterHostBusName; that fails when another process owns it or
// the bus policy forbids it. Gives nullptr with the reason in error on failure.
std::shared_ptr<DistributedBus> connectSystemBus(bool ownFilterHostName, std::string* error = nullptr);

// An in-process bus for unit tests: endpoints with chosen identities, delivery on the
// poster's thread.
class InMemoryBus : public std::enable_shared_from_this<InMemoryBus> {
public:
    static std::shared_ptr<InMemoryBus> create();
    // An endpoint that posts as a process of that uid and pid.
    std::shared_ptr<DistributedBus> connect(uid_t uid, pid_t pid = 0, bool ownsFilterHostName = false);

private:
    InMemoryBus() = default;
    class Endpoint;
    struct Observer {
        std::uint64_t id;
        std::string name;
        // Of the endpoint that observes.
        uid_t uid;
        bool ownsFilterHostName;
        std::shared_ptr<BusCallback> callback;
        BusSenderCheck check;
    };
    // reaches: which observers get it; null: every observer.
    void deliver(std::string_view name, const nlohmann::json& userInfo, const BusSender& sender,
                 const std::function<bool(const Observer&)>& reaches);
    std::uint64_t add(std::string name, const BusSender& observer, BusCallback callback, BusSenderCheck check);
    void remove(std::uint64_t id);

    std::mutex mutex_;
    std::vector<Observer> observers_;
    std::uint64_t nextID_ = 1;
    unsigned nextEndpoint_ = 1;
};

}  // namespace cg::platform

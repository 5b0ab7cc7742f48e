#pragma once
// The cross-process half of the notification names: posts them on the distributed bus and
// delivers only what comes from a sender this process may believe.
//
// Names the filter host posts (database ready, new flows, live traffic, approval alerts...) are
// accepted only from the owner of the filter host's bus name, which only root may own. Names
// the app posts (rule and settings changes, decisions, clear and delete requests, exchange
// data) are accepted by the filter host only from the uid of the user whose folder it adopted,
// or, for ExchangeDataNotification, from a sender whose uid owns the announced folder; any
// other process accepts them only from its own uid. Rejected notifications are dropped where
// they arrive, before anything is decoded or queued, and logged at a bounded rate (a stranger
// may post thousands a second). Observers run on the bus's delivery thread.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/notification_center.h"
#include "platform/bus.h"
#include "platform/dispatch.h"

namespace cg {

// Which program posts a distributed name; nothing for names that stay in-process.
enum class DistributedPoster { app, filterHost };
std::optional<DistributedPoster> distributedPosterOf(std::string_view name);
// Names the filter host sends only to root and the adopted user, never to every user.
bool isReadOnlyByAdoptedUser(std::string_view name);
// Names the app sends to the filter host alone, never to every user.
bool isReadOnlyByFilterHost(std::string_view name);

enum class ProcessRole { app, filterHost, other };
// From the main bundle identifier.
ProcessRole currentProcessRole();

class DistributedNotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    struct Options {
        ProcessRole role = ProcessRole::other;
        // Filter host: the uid of the user whose folder it adopted, nothing before one is adopted.
        std::function<std::optional<uid_t>()> adoptedUserUid;
    };

    // clock times the rejection log's rate limit; the system's clock when null.
    DistributedNotificationCenter(std::shared_ptr<platform::DistributedBus> bus, Options options,
                                  std::shared_ptr<platform::Clock> clock = nullptr);

    // The process's center. Created on first use on the system bus (the filter host then also
    // claims its bus name) unless the host installed one; without a bus, posts fail and
    // observers get nothing.
    static std::shared_ptr<DistributedNotificationCenter> defaultCenter();
    static void setDefaultCenter(std::shared_ptr<DistributedNotificationCenter> center);

    // Posts a name of the distributed channel with no object and userInfo as its data; in the
    // filter host, a name only the adopted user may read goes to that user's and root's
    // connections alone; in the app, a name only the filter host may read goes to it alone. False for a name that is not distributed, for userInfo that is not an
    // object, or when the bus fails.
    bool post(std::string_view name, const nlohmann::json& userInfo = nlohmann::json::object());

    [[nodiscard]] platform::BusSubscription addObserver(std::string_view name, Callback callback);

    // Whether a notification from that sender may be believed in this process.
    bool accepts(std::string_view name, const nlohmann::json& userInfo, const platform::BusSender& sender) const;
    // The check addObserver gives the bus, logging what it turns away, for observers of the bus
    // itself that need the sender.
    platform::BusSenderCheck senderCheck() const;

    // The adopted user's uid: the owner of FileService's Application Support folder when that is
    // a user's directory (in the filter host, root's own folder until the app's is adopted).
    static std::optional<uid_t> adoptedUserUidFromFileService();

private:
    struct Shared;
    // Without userInfo: whether the sender alone could be believed for that name.
    static bool accepts(const Options& options, std::string_view name, const nlohmann::json* userInfo,
                        const platform::BusSender& sender);

    std::shared_ptr<platform::DistributedBus> bus_;
    // Shared with the bus callbacks, which may outlive this object.
    std::shared_ptr<Shared> shared_;
};

}  // namespace cg

#include "foundation/distributed_notification_center.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/file_service.h"
#include "foundation/log_rate_limit.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"

namespace cg {

namespace n = notifications;

std::optional<DistributedPoster> distributedPosterOf(std::string_view name) {
    static constexpr std::string_view kFromFilterHost[] = {
        n::DatabaseIsReadyToUseNotification,
        n::NewFlowInsertedDatabaseNotification,
        n::ClearAllNetworkActivityCompletedNotification,
        n::TrafficLiveUpdateNotification,
        n::RequestExchangeDataFromNetworkExtensionNotification,
        n::InteractiveConnectionAlertsDidChangeNotification,
        n::InteractiveConnectionDecisionAcknowledgementNotification,
        n::RecentBlockedHistoryStoreDidChangeNotification,
    };
    static constexpr std::string_view kFromApp[] = {
        n::DeleteProcessesAndFlowsNotification,
        n::ClearAllNetworkActivityNotification,
        n::ExchangeDataNotification,
        n::BlockRuleDataIsUpdatedFromMainApp,
        n::ConnectionPolicyDataIsUpdatedFromMainApp,
        n::BlocklistDataIsUpdatedFromMainApp,
        n::InteractiveConnectionAlertsSnapshotRequestNotification,
        n::InteractiveConnectionDecisionNotification,
        n::NECloseDatabaseConnectionNotification,
        n::NEDeleteSystemFilesNotification,
        n::RecentBlockedHistoryClearRequestedNotification,
    };
    for (auto candidate : kFromFilterHost) {
        if (candidate == name) return DistributedPoster::filterHost;
    }
    for (auto candidate : kFromApp) {
        if (candidate == name) return DistributedPoster::app;
    }
    return std::nullopt;
}

bool isReadOnlyByAdoptedUser(std::string_view name) {
    // The waiting connections of the adopted user's programs: their paths, pids and destinations.
    return name == n::InteractiveConnectionAlertsDidChangeNotification;
}

bool isReadOnlyByFilterHost(std::string_view name) {
    // The user's answers: their programs' paths and the destinations they allowed or blocked.
    return name == n::InteractiveConnectionDecisionNotification;
}

ProcessRole currentProcessRole() {
    const std::string identifier = platform::mainBundleIdentifier();
    if (identifier == "com.corvane.CorvaneGuard") return ProcessRole::app;
    if (identifier == "com.corvane.CorvaneGuard.NetworkExtension") return ProcessRole::filterHost;
    return ProcessRole::other;
}

namespace {

std::mutex gDefaultMutex;
std::shared_ptr<DistributedNotificationCenter> gDefaultCenter;

}  // namespace

struct DistributedNotificationCenter::Shared {
    Shared(Options given, std::shared_ptr<platform::Clock> givenClock)
        : options(std::move(given)), clock(givenClock ? std::move(givenClock) : platform::SystemClock::shared()) {}
    const Options options;
    const std::shared_ptr<platform::Clock> clock;
    LogRateLimit rejections{std::chrono::seconds(10)};
};

DistributedNotificationCenter::DistributedNotificationCenter(std::shared_ptr<platform::DistributedBus> bus,
                                                             Options options, std::shared_ptr<platform::Clock> clock)
    : bus_(std::move(bus)), shared_(std::make_shared<Shared>(std::move(options), std::move(clock))) {}

std::optional<uid_t> DistributedNotificationCenter::adoptedUserUidFromFileService() {
    return FileService::ownerOfUserFolder(FileService::shared()->applicationSupportFolderURL().string());
}

std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::defaultCenter() {
    std::lock_guard<std::mutex> lock(gDefaultMutex);
    if (!gDefaultCenter) {
        Options options;
        options.role = currentProcessRole();
        options.adoptedUserUid = [] { return adoptedUserUidFromFileService(); };
        std::string error;
        auto bus = platform::connectSystemBus(options.role == ProcessRole::filterHost, &error);
        if (!bus) Logger::error("Cannot connect to the system bus: " + error);
        gDefaultCenter = std::make_shared<DistributedNotificationCenter>(std::move(bus), std::move(options));
    }
    return gDefaultCenter;
}

void DistributedNotificationCenter::setDefaultCenter(std::shared_ptr<DistributedNotificationCenter> center) {
    std::lock_guard<std::mutex> lock(gDefaultMutex);
    gDefaultCenter = std::move(center);
}

bool DistributedNotificationCenter::post(std::string_view name, const nlohmann::json& userInfo) {
    if (!bus_ || !distributedPosterOf(name) || !userInfo.is_object()) return false;
    if (shared_->options.role == ProcessRole::filterHost && isReadOnlyByAdoptedUser(name)) {
        // Root may read everything anyway; before an adoption nobody else reads it.
        std::vector<uid_t> readers{0};
        auto adopted = shared_->options.adoptedUserUid ? shared_->options.adoptedUserUid() : std::nullopt;
        if (adopted && *adopted != 0) readers.push_back(*adopted);
        return bus_->postTo(name, userInfo, readers);
    }
    if (shared_->options.role == ProcessRole::app && isReadOnlyByFilterHost(name)) return bus_->postToFilterHost(name, userInfo);
    return bus_->post(name, userInfo);
}

platform::BusSenderCheck DistributedNotificationCenter::senderCheck() const {
    return [shared = shared_](std::string_view name, const nlohmann::json* userInfo, const platform::BusSender& sender) {
        if (accepts(shared->options, name, userInfo, sender)) return true;
        if (auto held = shared->rejections.admit(shared->clock->now())) {
            std::string message = "Ignored " + std::string(name) + " from unexpected sender " + sender.uniqueName +
                                  (sender.uid ? " (uid " + std::to_string(*sender.uid) + ")" : std::string()) +
                                  LogRateLimit::heldBackSuffix(*held);
            if (shared->options.role == ProcessRole::filterHost) {
                NELogger::error(message);
            } else {
                Logger::error(message);
            }
        }
        return false;
    };
}

platform::BusSubscription DistributedNotificationCenter::addObserver(std::string_view name, Callback callback) {
    if (!bus_ || !distributedPosterOf(name) || !callback) return {};
    // Only what the check let through reaches the callback.
    return bus_->observe(
        name,
        [callback = std::move(callback)](std::string_view received, const nlohmann::json& userInfo, const platform::BusSender&) {
            Notification notification;
            notification.name = std::string(received);
            notification.userInfo = userInfo;
            callback(notification);
        },
        senderCheck());
}

bool DistributedNotificationCenter::accepts(std::string_view name, const nlohmann::json& userInfo,
                                            const platform::BusSender& sender) const {
    return accepts(shared_->options, name, &userInfo, sender);
}

bool DistributedNotificationCenter::accepts(const Options& options, std::string_view name,
                                            const nlohmann::json* userInfo, const platform::BusSender& sender) {
    auto poster = distributedPosterOf(name);
    if (!poster) return false;
    if (*poster == DistributedPoster::filterHost) return sender.ownsFilterHostName;
    if (!sender.uid) return false;
    if (options.role != ProcessRole::filterHost) return *sender.uid == ::geteuid();

    auto adopted = options.adoptedUserUid ? options.adoptedUserUid() : std::nullopt;
    if (adopted && *sender.uid == *adopted) return true;
    if (name == n::ExchangeDataNotification) {
        // A user announcing their own folder: it must be theirs, whoever was adopted before.
        if (!userInfo) return true;  // the content decides
        auto folder = userInfo->find("applicationSupportURL");
        if (folder == userInfo->end() || !folder->is_string()) return false;
        auto owner = FileService::ownerOfUserFolder(folder->get<std::string>());
        return owner && *owner == *sender.uid;
    }
    return false;
}

}  // namespace cg

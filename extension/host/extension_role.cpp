#include "extension_role.h"

#include "blocklist/blocklist_service.h"
#include "database/database_service.h"
#include "database/recent_blocked_service.h"
#include "flow/app_setting_service.h"
#include "flow/block_rule_service.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "hostname/dnscache/dns_caching_service.h"
#include "hostname/dnscache/dns_observation_sink.h"
#include "platform/files.h"
#include "traffic/recorder.h"

namespace brenvik::extension {

namespace names = cg::notifications;

namespace {

// DNS observations live in the activity database of this process.
class DatabaseDNSObservationSink final : public cg::DNSObservationSink {
public:
    void storeDNSObservations(const std::vector<cg::DNSStoredObservation>& observations) override {
        cg::DatabaseService::shared()->storeDNSObservations(observations);
    }
    std::vector<cg::DNSStoredObservation> fetchUnexpiredDNSObservations(double now) override {
        return cg::DatabaseService::shared()->fetchUnexpiredDNSObservations(now);
    }
    void purgeExpiredDNSObservations(double now) override { cg::DatabaseService::shared()->purgeExpiredDNSObservations(now); }
};

// The subscriptions and the Block List switch from the shared settings file.
class SettingsBlocklistProvider final : public cg::BlocklistSettingsProvider {
public:
    std::optional<std::vector<cg::BlocklistSubscription>> loadBlocklistSettings() override {
        return cg::AppSettingService::shared().loadBlocklistSettings();
    }
    bool isBlockListEnabled() override { return cg::BlockRuleService::shared().isBlockListEnabled(); }
};

std::shared_ptr<cg::DatabasePool> writablePool() {
    auto database = cg::DatabaseService::shared();
    if (database->databaseMode() != cg::DatabaseService::DatabaseMode::networkExtension || !database->isConnected()) {
        return nullptr;
    }
    return database->pool();
}

}  // namespace

ExtensionRole::ExtensionRole(Options options) : options_(std::move(options)) {}

ExtensionRole::~ExtensionRole() { stop(); }

void ExtensionRole::start() {
    if (started_) return;
    started_ = true;
    auto files = cg::FileService::shared();
    files->createSharedFolderIfNeeded();
    // A host killed while it saved the history left its temporary copy; nobody else takes it away.
    cg::platform::removeLeftoverTemporaries(files->recentBlockedHistoryURL());

    // Hooks first: the services created below may already record.
    cg::setSharedDNSObservationSink(std::make_shared<DatabaseDNSObservationSink>());
    auto recorder = cg::TrafficRecorder::shared();
    cg::setTrafficHistoryHook(recorder);
    recorder->setWritablePoolProvider(&writablePool);
    auto center = options_.center;
    recorder->setDistributedPoster([center](std::string_view name, const nlohmann::json& userInfo) { center->post(name, userInfo); });
    cg::BlocklistService::installSharedEnvironment([] {
        cg::BlocklistService::Environment environment;
        auto files = cg::FileService::shared();
        environment.storage = cg::BlocklistService::Storage::privateCopy([files] { return files->blocklistsFolderURL(); },
                                                                         [files] { return files->extensionBlocklistsFolderURL(); });
        environment.settings = std::make_shared<SettingsBlocklistProvider>();
        // The same domains as the app's (the build's setting).
        environment.exemptDomains = cg::BlocklistService::configuredExemptDomains();
        environment.localCenter = cg::NotificationCenter::defaultCenter();
        environment.observeDistributed = [](std::string_view name, cg::NotificationCenter::Callback callback) -> std::shared_ptr<void> {
            return std::make_shared<cg::platform::BusSubscription>(
                cg::DistributedNotificationCenter::defaultCenter()->addObserver(name, std::move(callback)));
        };
        return environment;
    });

    cg::DatabaseService::shared()->openDatabase(cg::DatabaseService::DatabaseMode::networkExtension);
    // Names learned before a restart name connections again; the expired ones leave the database.
    cg::DNSCachingService::shared().loadCacheFromDatabase();
    scheduleRetention();
    cg::RecentBlockedService::shared()->startReceivingClearRequests();
    recorder->start();

    adoption_ = std::make_unique<FolderAdoption>(FolderAdoption::Options{files, [files, center] {
        // Settings, rules, decisions and lists are read from the adopted folder from now on; the
        // services that reload the settings share one read of them.
        cg::AppSettingService::SharedFilteringLoad load(cg::AppSettingService::shared());
        cg::NotificationCenter::defaultCenter()->post(names::ShouldReloadDataNotification);
        // The history is this user's to read now, and the app, refused until then, opens it again.
        files->limitHistoryReaders();
        center->post(names::DatabaseIsReadyToUseNotification);
    }});

    // The exchange needs the sender itself, so it is observed on the bus with the center's check.
    if (options_.bus) {
        subscriptions_.push_back(options_.bus->observe(
            names::ExchangeDataNotification,
            [this](std::string_view, const nlohmann::json& userInfo, const cg::platform::BusSender& sender) {
                adoption_->handleExchangeData(userInfo, sender);
            },
            center->senderCheck()));
    }
    auto mainQueue = options_.mainQueue;
    subscriptions_.push_back(center->addObserver(names::NECloseDatabaseConnectionNotification, [mainQueue](const cg::Notification&) {
        mainQueue->async([] {
            cg::NELogger::info("Closing the database connection for the app's removal");
            cg::DatabaseService::shared()->closeDatabase();
        });
    }));
    subscriptions_.push_back(center->addObserver(names::NEDeleteSystemFilesNotification, [mainQueue](const cg::Notification&) {
        mainQueue->async([] { deleteSystemFiles(); });
    }));
}

// Retention runs through the database's own request, now and then once per interval.
void ExtensionRole::scheduleRetention() {
    cg::NotificationCenter::defaultCenter()->post(names::NECleanupOldDataNotification);
    nextRetention_ = options_.mainQueue->asyncAfter(kRetentionInterval, [this] { scheduleRetention(); });
}

void ExtensionRole::stop() {
    if (!started_) return;
    started_ = false;
    if (nextRetention_) nextRetention_->cancel();
    nextRetention_.reset();
    for (auto& subscription : subscriptions_) subscription.reset();
    subscriptions_.clear();
    cg::TrafficRecorder::shared()->stop();
    cg::RecentBlockedService::shared()->flush();
    cg::DatabaseService::shared()->closeDatabase();
}

void ExtensionRole::deleteSystemFiles() {
    auto files = cg::FileService::shared();
    cg::NELogger::info("Deleting the shared files for the app's removal");
    cg::RecentBlockedService::shared()->prepareForRemoval();
    if (auto ec = cg::platform::removeFileIfPresent(files->recentBlockedHistoryURL())) {
        cg::NELogger::error("Failed to delete " + files->recentBlockedHistoryURL().string() + ": " + ec.message());
    }
    cg::DatabaseService::shared()->deleteDatabaseFile();
    std::error_code ec;
    std::filesystem::remove_all(files->extensionBlocklistsFolderURL(), ec);
    if (ec) cg::NELogger::error("Failed to delete " + files->extensionBlocklistsFolderURL().string() + ": " + ec.message());
}

}  // namespace brenvik::extension

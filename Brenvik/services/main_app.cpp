#include "services/main_app.h"

#include <unistd.h>

#include "database/database_service.h"
#include "database/recent_blocked_service.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/files.h"
#include "services/crash_reports.h"

namespace brenvik::services {

namespace n = cg::notifications;

std::shared_ptr<MainApp> MainApp::create(Environment environment) {
    return std::shared_ptr<MainApp>(new MainApp(std::move(environment)));
}

MainApp::MainApp(Environment environment) : env_(std::move(environment)) {
    if (!env_.distributed) env_.distributed = cg::DistributedNotificationCenter::defaultCenter();
    if (!env_.mainQueue) env_.mainQueue = cg::platform::mainQueue();
    if (!env_.startCrashReports) env_.startCrashReports = [] { CrashReports::shared(); };
    if (!env_.openDatabaseReadOnly) {
        env_.openDatabaseReadOnly = [] { cg::DatabaseService::shared()->prepareToOpenReadonlyDatabaseOnMainApp(); };
    }
    if (!env_.startRecentBlockedEvents) {
        env_.startRecentBlockedEvents = [] { cg::RecentBlockedService::shared()->startReceivingDistributedEvents(); };
    }
    if (!env_.applicationSupportFolder) {
        env_.applicationSupportFolder = [] { return cg::FileService::shared()->applicationSupportFolderURL(); };
    }
    if (!env_.processID) env_.processID = [] { return ::getpid(); };
}

void MainApp::start() {
    env_.startCrashReports();
    env_.openDatabaseReadOnly();
    env_.startRecentBlockedEvents();
    std::weak_ptr<MainApp> weak = weak_from_this();
    auto queue = env_.mainQueue;
    exchangeRequests_ = env_.distributed->addObserver(
        n::RequestExchangeDataFromNetworkExtensionNotification, [weak, queue](const cg::Notification&) {
            queue->async([weak] {
                if (auto self = weak.lock()) self->sendExchangeData();
            });
        });
    if (env_.sessionActivity) {
        sessionBecameActive_ = env_.sessionActivity->addObserver(SessionActivityChange::didBecomeActive, [weak] {
            if (auto self = weak.lock()) self->sendExchangeData();
        });
    }
    sendExchangeData();
}

bool MainApp::sendExchangeData() {
    std::string path = env_.applicationSupportFolder().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The filter host adopts only an existing folder of ours that nobody else may write to.
    if (auto error = cg::platform::ensureDirectory(path, 0700)) {
        cg::Logger::error("Cannot prepare the data folder " + path + ": " + error.message());
        return false;
    }
    nlohmann::json userInfo = {{"applicationSupportURL", path}, {"pid", static_cast<std::int32_t>(env_.processID())}};
    if (!env_.distributed->post(n::ExchangeDataNotification, userInfo)) {
        cg::Logger::error("Cannot post ExchangeDataNotification");
        return false;
    }
    return true;
}

}  // namespace brenvik::services

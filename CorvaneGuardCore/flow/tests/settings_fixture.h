#pragma once
// A private settings file, notification center, bus and main queue for the settings and rule
// service tests, in the role of the app or of the filter host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "flow/app_setting_service.h"
#include "foundation/distributed_notification_center.h"
#include "foundation/encryption_service.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"
#include "platform/bus.h"
#include "platform/dispatch.h"
#include "temp_dir.h"

namespace cg::testing {

inline constexpr const char* kAppBundle = "com.corvane.CorvaneGuard";
inline constexpr const char* kExtensionBundle = "com.corvane.CorvaneGuard.NetworkExtension";

class SettingsFixture : public ::testing::Test {
protected:
    struct Posted {
        std::string name;
        std::any object;
        bool distributed;
    };

    void SetUp() override {
        mainQueue = std::make_shared<platform::ManualQueue>("main");
        platform::setMainQueue(mainQueue);
        platform::setMainBundleIdentifier(kAppBundle);
        bus = platform::InMemoryBus::create();
        endpoint = bus->connect(::getuid(), 100);
        peer = bus->connect(::getuid(), 200);
        // Believes the app-side names from this user, as the filter host does after adopting its folder.
        distributed = std::make_shared<DistributedNotificationCenter>(
            endpoint, DistributedNotificationCenter::Options{ProcessRole::filterHost, [] { return std::optional<uid_t>(::getuid()); }});
        center = NotificationCenter::create();
        EncryptionService::Options options;
        // A read error that passes (no descriptors, I/O) whenever a test sets failSettingsReads.
        options.readFile = [this](const std::filesystem::path& path, std::uint64_t cap) {
            ++settingsReads;
            if (failSettingsReads) return platform::ReadResult{std::nullopt, platform::ReadError::ioError};
            return platform::readRegularFile(path, cap);
        };
        encryption = std::make_unique<EncryptionService>(std::string("0123456789abcdef0123456789ABCDEF"),
                                                         [this] { return settingsPath; }, std::move(options));
        settings = std::make_unique<AppSettingService>(*encryption, center, distributed);
    }

    void TearDown() override {
        platform::setMainQueue(nullptr);
        platform::setMainBundleIdentifier("");
    }

    // Records what is posted under the name, in-process and on the bus, in arrival order.
    void record(std::string_view name) {
        tokens.push_back(center->addObserver(name, [this](const Notification& n) { posted.push_back({n.name, n.object, false}); }));
        subscriptions.push_back(peer->observe(name, [this](std::string_view n, const nlohmann::json&, const platform::BusSender&) {
            posted.push_back({std::string(n), {}, true});
        }));
    }

    std::vector<std::string> postedNames(bool distributed) const {
        std::vector<std::string> names;
        for (const auto& p : posted) {
            if (p.distributed == distributed) names.push_back(p.name);
        }
        return names;
    }

    nlohmann::json storedSettings() { return encryption->readSettings().value_or(nlohmann::json()); }

    TempDir dir;
    std::filesystem::path settingsPath = dir / "appsettings";
    std::atomic<bool> failSettingsReads{false};
    std::atomic<int> settingsReads{0};
    std::shared_ptr<platform::ManualQueue> mainQueue;
    std::shared_ptr<platform::InMemoryBus> bus;
    std::shared_ptr<platform::DistributedBus> endpoint;
    std::shared_ptr<platform::DistributedBus> peer;
    std::shared_ptr<DistributedNotificationCenter> distributed;
    std::shared_ptr<NotificationCenter> center;
    std::unique_ptr<EncryptionService> encryption;
    std::unique_ptr<AppSettingService> settings;
    std::vector<ObserverToken> tokens;
    std::vector<platform::BusSubscription> subscriptions;
    std::vector<Posted> posted;
};

// A rule service (Block List or Allow List) over the fixture's settings, center and bus.
template <typename Service>
class RuleServiceFixture : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        service = std::make_unique<Service>(*settings, center, distributed);
    }
    void TearDown() override {
        service.reset();
        SettingsFixture::TearDown();
    }
    std::unique_ptr<Service> service;
};

}  // namespace cg::testing

#pragma once
// The release check: one GET to the maker's web service asking how many releases are newer
// than this build. There is no updater: the package manager installs updates; the app only
// says that a newer release exists and where to read about it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"

namespace brenvik::services {

struct ReleaseCheckResult {
    // Success: whether at least one newer release exists. Failure: its description.
    std::optional<bool> hasNewerRelease;
    std::string failure;

    static ReleaseCheckResult success(bool newer) { return {newer, {}}; }
    static ReleaseCheckResult failed(std::string description) { return {std::nullopt, std::move(description)}; }
    bool succeeded() const { return hasNewerRelease.has_value(); }
    bool operator==(const ReleaseCheckResult&) const = default;
};

// What came back from one request.
struct ReleaseCheckAnswer {
    enum class TransportError { none, cannotConnect, timedOut, notConnected, other };
    TransportError error = TransportError::none;
    std::string errorDescription;  // for `other`
    long status = 0;
    std::optional<std::string> body;  // none: no body at all
};

ReleaseCheckResult interpretReleaseCheckAnswer(const ReleaseCheckAnswer& answer);

// <base>/api/releases/check-new-updates?platform=linux&build_number=<build>, the values encoded.
std::string releaseCheckURL(const std::string& base, const std::string& buildNumber);

// Sends the request off the main thread and hands the result to the main queue, exactly once.
class ReleaseCheckClient {
public:
    virtual ~ReleaseCheckClient() = default;
    virtual void checkNewUpdates(std::function<void(ReleaseCheckResult)> completion) = 0;
};

// libcurl over https only (redirects too), the answer capped at 64 KiB.
class CurlReleaseCheckClient final : public ReleaseCheckClient {
public:
    // base: BRENVIK_RELEASE_SERVICE_URL from the environment, else the build's setting.
    explicit CurlReleaseCheckClient(std::string base = defaultServiceURL(),
                                    std::shared_ptr<cg::platform::Queue> mainQueue = nullptr);
    // Aborts a request under way and waits for its thread.
    ~CurlReleaseCheckClient() override;
    void checkNewUpdates(std::function<void(ReleaseCheckResult)> completion) override;
    static std::string defaultServiceURL();
    // Runs the request on the calling thread; `cancelled` aborts it.
    static ReleaseCheckAnswer fetch(const std::string& url, const std::atomic<bool>* cancelled = nullptr);

private:
    std::string base_;
    std::shared_ptr<cg::platform::Queue> mainQueue_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::unique_ptr<cg::platform::SerialQueue> worker_;
};

// How the app tells the user what a check found (the app shows dialogs; tests record).
class UpdatePresenter {
public:
    virtual ~UpdatePresenter() = default;
    virtual void showNewerReleaseAvailable(const std::string& releaseNotesURL) = 0;
    virtual void showUpToDate() = 0;
    virtual void showUpdateCheckFailed() = 0;
};

class AppUpdateService : public std::enable_shared_from_this<AppUpdateService> {
public:
    static std::shared_ptr<AppUpdateService> create(std::shared_ptr<ReleaseCheckClient> client,
                                                    std::shared_ptr<UpdatePresenter> presenter,
                                                    std::shared_ptr<cg::platform::Queue> mainQueue = nullptr);
    static std::shared_ptr<AppUpdateService> shared();
    static void setShared(std::shared_ptr<AppUpdateService> service);

    // Once per launch: tells the user only about a newer release; failures are only logged.
    void checkInBackground();
    // The "Check for Updates…" command: every outcome is shown.
    void checkByUser();
    // False while a check is under way.
    bool canCheckForUpdates() const { return !checking_; }

    void handleBackgroundCheckResult(const ReleaseCheckResult& result);
    void handleUserCheckResult(const ReleaseCheckResult& result);

    // BRENVIK_RELEASE_NOTES_URL of the build.
    static std::string releaseNotesURL();

private:
    AppUpdateService(std::shared_ptr<ReleaseCheckClient> client, std::shared_ptr<UpdatePresenter> presenter,
                     std::shared_ptr<cg::platform::Queue> mainQueue);
    void check(void (AppUpdateService::*handler)(const ReleaseCheckResult&));

    std::shared_ptr<ReleaseCheckClient> client_;
    std::shared_ptr<UpdatePresenter> presenter_;
    std::shared_ptr<cg::platform::Queue> mainQueue_;
    bool checking_ = false;
};

}  // namespace brenvik::services

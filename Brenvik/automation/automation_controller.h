#pragma once
// The app's host of the automation service: the loopback server, the bearer token, the
// endpoint file clients find the app by, and the log of the last 50 calls the settings screen
// shows. Requests arrive on the server's threads; the guard, health and token checks run there
// as soon as the headers are in (again with the body), the call itself on the main thread
// through the command router.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/command_router.h"
#include "automation/http.h"
#include "automation/server.h"
#include "flow/uuid.h"
#include "platform/dispatch.h"

namespace brenvik::automation {

struct AutomationControllerState {
    enum class Kind { off, starting, running, failed };
    Kind kind = Kind::off;
    std::uint16_t port = 0;  // running
    std::string message;     // failed

    static AutomationControllerState off() { return {}; }
    static AutomationControllerState starting() { return {Kind::starting, 0, {}}; }
    static AutomationControllerState running(std::uint16_t port) { return {Kind::running, port, {}}; }
    static AutomationControllerState failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    bool operator==(const AutomationControllerState&) const = default;
};

// One logged tool call.
struct AutomationActivity {
    cg::UUID id;
    double date = 0;  // seconds since 1970, when the call arrived
    std::string caller;
    std::string tool;
    std::string arguments;
    std::int64_t durationMs = 0;
    std::optional<std::string> error;
    bool operator==(const AutomationActivity&) const = default;
};

class AutomationController : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaxActivities = 50;

    struct Environment {
        // Null: AppConfig's isAutomationServerEnabled.
        std::function<bool()> isEnabledPreference;
        // False: the preference was not stored.
        std::function<bool(bool)> setEnabledPreference;
        // Empty: the app's folder in the user's data folder.
        std::filesystem::path endpointFile;
        // Null: the app's version.
        std::optional<std::string> appVersion;
        // The preferred port; the server falls back to any free one.
        std::optional<std::uint16_t> preferredPort;
        AutomationCommandRouter::Environment router;
    };

    // Created on first use with the standard environment (main thread).
    static AutomationController& shared();
    // The app installs the controller it made with its state objects.
    static void setShared(AutomationController* controller);

    explicit AutomationController(Environment environment = {}, QObject* parent = nullptr);
    ~AutomationController() override;

    bool isEnabled() const { return isEnabled_; }
    const AutomationControllerState& state() const { return state_; }
    const std::vector<AutomationActivity>& activities() const { return activities_; }
    const std::string& token() const { return token_; }
    const std::filesystem::path& endpointFileURL() const { return endpointFile_; }
    bool isHoldingTermination() const { return isHoldingTermination_; }
    AutomationCommandRouter* router() const { return router_.get(); }

    // Once per launch: starts the server when enabled, else marks an existing endpoint file off.
    void start();
    // False when the preferences file did not take the switch; nothing changes then.
    bool setEnabled(bool enabled);
    void regenerateToken();
    void clearActivities();

    // One tool call on the main thread, logged; completion gets the router's response.
    void handleCall(const ::automation::AutomationCallRequest& request, std::function<void(AutomationCallResponse)> completion,
                    std::stop_token stop = {});
    // The arguments of a call for the log and the call list: each value cut after 60
    // characters, the whole after kMaxArgumentSummaryCharacters, every cut marked.
    static constexpr std::size_t kMaxArgumentSummaryCharacters = 1000;
    static std::string argumentSummary(const JSON& arguments);
    // Outside text for one log line: escaped, and cut after maxCharacters with the cut marked.
    static std::string loggedText(std::string_view text, std::size_t maxCharacters);

signals:
    void isEnabledChanged();
    void stateChanged();
    void activitiesChanged();

private:
    // What the server's threads share with the controller.
    struct Gate {
        std::mutex mutex;
        AutomationController* controller = nullptr;  // null once the controller is gone
        std::string token;
        // Answers are encoded here, not on the main thread: a large one would hold up the rest.
        std::shared_ptr<cg::platform::Queue> replies =
            std::make_shared<cg::platform::ConcurrentQueue>("com.corvane.Brenvik.automation-replies", 2);
    };

    void startServer();
    void stopServer();
    void writeEndpoint(std::optional<std::uint16_t> port, bool enabled);
    void setState(AutomationControllerState state);
    void setToken(std::string token);
    void ensureRouter();
    // What every request is refused for without looking at its body, or nothing.
    static std::optional<::automation::AutomationHTTPResponse> refusal(Gate& gate,
                                                                       const ::automation::AutomationHTTPRequest& request);
    static ::automation::AutomationHTTPResponse quittingResponse();
    static void handle(const std::shared_ptr<Gate>& gate, ::automation::AutomationHTTPRequest request,
                       ::automation::AutomationHTTPServer::Reply reply, std::optional<std::string> appVersion);

    Environment environment_;
    bool isEnabled_ = false;
    AutomationControllerState state_;
    std::vector<AutomationActivity> activities_;
    std::filesystem::path endpointFile_;
    std::string token_;
    std::shared_ptr<::automation::AutomationHTTPServer> server_;
    std::unique_ptr<AutomationCommandRouter> router_;
    bool didStart_ = false;
    bool isHoldingTermination_ = false;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace brenvik::automation

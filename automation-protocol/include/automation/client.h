#pragma once
// The client half of automation: finds the app's endpoint, makes sure the process on its port is
// the app before the token leaves, starts the app when allowed, and calls tools over loopback.

#include "automation/endpoint.h"
#include "automation/inspector.h"
#include "automation/json.h"
#include "automation/locator.h"
#include "automation/protocol.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace automation {

// A client failure; its description is written for the person at the terminal or the agent.
class AutomationClientError : public std::exception {
public:
    enum class Case {
        untrustedServer,
        incompatible,
        invalidResponse,
        connectionFailed,
        notEnabled,
        turnedOff,
        notRunning,
        serverNotResponding,
        appNotFound,
        launchTimedOut,
        endpointUnreadable,     // the endpoint file is there but cannot be read; payload: its path and why
        healthCheckUnanswered,  // the server took the health check and never answered; payload: its URL
    };

    static AutomationClientError untrustedServer(std::string url) { return {Case::untrustedServer, std::move(url)}; }
    static AutomationClientError incompatible(std::optional<std::string> appVersion) {
        return {Case::incompatible, std::move(appVersion)};
    }
    static AutomationClientError invalidResponse(std::string detail) { return {Case::invalidResponse, std::move(detail)}; }
    static AutomationClientError connectionFailed(std::string detail) { return {Case::connectionFailed, std::move(detail)}; }
    static AutomationClientError notEnabled() { return {Case::notEnabled, std::nullopt}; }
    static AutomationClientError turnedOff() { return {Case::turnedOff, std::nullopt}; }
    static AutomationClientError notRunning() { return {Case::notRunning, std::nullopt}; }
    static AutomationClientError serverNotResponding() { return {Case::serverNotResponding, std::nullopt}; }
    static AutomationClientError appNotFound() { return {Case::appNotFound, std::nullopt}; }
    static AutomationClientError launchTimedOut() { return {Case::launchTimedOut, std::nullopt}; }
    static AutomationClientError endpointUnreadable(std::string pathAndReason) {
        return {Case::endpointUnreadable, std::move(pathAndReason)};
    }
    static AutomationClientError healthCheckUnanswered(std::string url) { return {Case::healthCheckUnanswered, std::move(url)}; }

    Case errorCase() const { return case_; }
    const std::optional<std::string>& payload() const { return payload_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const AutomationClientError& lhs, const AutomationClientError& rhs) {
        return lhs.case_ == rhs.case_ && lhs.payload_ == rhs.payload_;
    }

private:
    AutomationClientError(Case errorCase, std::optional<std::string> payload);

    Case case_;
    std::optional<std::string> payload_;
    std::string description_;
};

// The calling task was cancelled while the client waited or a request was in flight.
class AutomationClientCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "The call was cancelled."; }
};

// Raised before anything is sent when the arguments hold a number JSON cannot express.
class AutomationEncodingError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// How the process on the endpoint's port is recognised as the app.
struct AutomationServerVerification {
    enum class Kind { app, listeningProcess };
    Kind kind = Kind::listeningProcess;
    std::string bundleIdentifier;  // for app

    static AutomationServerVerification app(std::string bundleIdentifier) { return {Kind::app, std::move(bundleIdentifier)}; }
    static AutomationServerVerification listeningProcess() { return {Kind::listeningProcess, {}}; }
    friend bool operator==(const AutomationServerVerification&, const AutomationServerVerification&) = default;
};

// Starts the app in the background with the launch argument. Throws AutomationClientError
// (connectionFailed, "couldn't open <path>: <reason>") when the program cannot be started.
class AutomationAppLauncher {
public:
    virtual ~AutomationAppLauncher() = default;
    virtual void launch(const std::filesystem::path& app) = 0;
};

// posix_spawn with an argument vector: its own session, standard streams on /dev/null (an MCP
// client's stdout is its protocol channel), no other descriptors, default signal handling. The
// child is reaped by a small thread so a long-running client keeps no zombie.
class PosixSpawnAppLauncher : public AutomationAppLauncher {
public:
    void launch(const std::filesystem::path& app) override;
};

// What a client waits and looks with; every member has a working default.
struct AutomationClientServices {
    std::shared_ptr<const AutomationProcessInspector> inspector;
    std::shared_ptr<AutomationAppLauncher> launcher;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Waits up to the duration; returns early when the token is stopped.
    std::function<void(std::chrono::steady_clock::duration, std::stop_token)> sleep;
    // Largest reply body accepted on /v1/call, and the most memory its decoded value may take.
    // The largest reply lists every rule of a settings file at its cap (64 MiB): about a million
    // rules, at most twice their stored size as a reply, and under 800 bytes each once decoded.
    std::size_t maxResponseBytes = 256 * 1024 * 1024;
    std::size_t maxDecodedBytes = 1024 * 1024 * 1024;
};

class AutomationClient {
public:
    using Clock = std::chrono::steady_clock;

    using Services = AutomationClientServices;

    static constexpr double defaultLaunchTimeout = 30.0;
    static constexpr double defaultStartupTimeout = 10.0;
    // Every exchange is capped here, whatever a caller asks for.
    static constexpr double maximumRequestTimeout = 700.0;
    static constexpr double minimumRequestTimeout = 1.0;
    static constexpr double probeTimeout = 2.0;
    static constexpr std::chrono::milliseconds pollInterval{300};
    static constexpr std::size_t maxHealthBytes = 64 * 1024;

    AutomationClient(std::filesystem::path endpointFile, std::optional<std::filesystem::path> appURL, std::string clientName,
                     AutomationServerVerification verification, Services services = {});
    ~AutomationClient();
    AutomationClient(AutomationClient&&) noexcept;
    AutomationClient& operator=(AutomationClient&&) noexcept;

    // From the process environment and the program's own location.
    static AutomationClient forCurrentTool(std::string clientName);
    static AutomationClient forCurrentTool(std::string clientName, const AutomationAppLocator::Environment& environment,
                                           const std::filesystem::path& executableURL, Services services = {});

    const std::filesystem::path& endpointFile() const;
    const std::optional<std::filesystem::path>& appURL() const;
    const std::string& clientName() const;
    const AutomationServerVerification& verification() const;
    // Seconds; set before calling. Values that are not finite or not positive make waits fail at once.
    double launchTimeout() const;
    void setLaunchTimeout(double seconds);
    double startupTimeout() const;
    void setStartupTimeout(double seconds);

    // Reaches the app (launching it when allowed), sends the call, and retries once with a fresh
    // endpoint after a 401. timeout is the request's, clamped to 1...700 s. Throws
    // AutomationClientError, AutomationEncodingError or AutomationClientCancelled.
    AutomationCallResponse call(std::string_view tool, const AutomationJSON& arguments,
                                const std::optional<std::string>& client, bool launching, double timeout,
                                std::stop_token stop = {}) const;

    // An endpoint whose server answers and is the app. Concurrent callers of one client never
    // launch the app twice: launching is serialised and re-checked under one lock.
    AutomationEndpoint reachableEndpoint(bool launching, std::stop_token stop = {}) const;
    // One POST /v1/call; the token goes only to a verified 127.0.0.1 port.
    AutomationCallResponse send(const AutomationEndpoint& endpoint, std::string_view tool, const AutomationJSON& arguments,
                                std::string_view client, double timeout, std::stop_token stop = {}) const;
    // unanswered, when given: whether the probe went unanswered until its timeout.
    bool isHealthy(const AutomationEndpoint& endpoint, std::stop_token stop = {}, bool* unanswered = nullptr) const;
    bool isServedByBrenvik(const AutomationEndpoint& endpoint) const;

    // The request timeout actually used for a requested one.
    static double clampedRequestTimeout(double seconds);
    // now + seconds without overflow; seconds must be positive and not NaN.
    static Clock::time_point deadlineAfter(Clock::time_point now, double seconds);

private:
    struct State;
    AutomationEndpoint waitForServer(double timeout, const AutomationClientError& failure, std::stop_token stop) const;
    std::optional<AutomationEndpoint> verifiedEndpoint(std::stop_token stop) const;

    std::unique_ptr<State> state_;
};

}  // namespace automation

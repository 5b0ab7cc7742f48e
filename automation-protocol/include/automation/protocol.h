#pragma once
// Constants of the automation protocol and the JSON records that travel on it.

#include "automation/json.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace automation {

namespace AutomationProtocol {
inline constexpr std::int64_t version = 1;
inline constexpr std::uint16_t preferredPort = 47318;
inline constexpr std::string_view healthPath = "/health";
inline constexpr std::string_view callPath = "/v1/call";
inline constexpr std::string_view clientHeader = "X-Brenvik-Client";
inline constexpr std::string_view launchArgument = "--automation-launch";
inline constexpr std::string_view endpointFileName = "automation-server.json";
inline constexpr std::string_view mainAppBundleIdentifier = "com.corvane.CorvaneGuard";
}  // namespace AutomationProtocol

// A wire error; also thrown inside the app. Its description is the message alone.
class AutomationError : public std::exception {
public:
    enum class Code { unauthorized, unknownTool, invalidArguments, notFound, unavailable, failed };

    AutomationError(Code code, std::string message) : code_(code), message_(std::move(message)) {}

    static AutomationError invalidArguments(std::string message) { return {Code::invalidArguments, std::move(message)}; }
    static AutomationError notFound(std::string message) { return {Code::notFound, std::move(message)}; }
    static AutomationError unavailable(std::string message) { return {Code::unavailable, std::move(message)}; }
    static AutomationError failed(std::string message) { return {Code::failed, std::move(message)}; }

    Code code() const { return code_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    AutomationJSON toJSON() const;
    // Throws JSONDecodingError unless value holds a known code and a message.
    static AutomationError fromJSON(const AutomationJSON& value);

    friend bool operator==(const AutomationError& lhs, const AutomationError& rhs) {
        return lhs.code_ == rhs.code_ && lhs.message_ == rhs.message_;
    }

private:
    Code code_;
    std::string message_;
};

std::string_view wireString(AutomationError::Code code);
std::optional<AutomationError::Code> errorCodeFromWireString(std::string_view text);

// Body of POST /v1/call.
struct AutomationCallRequest {
    std::string tool;
    AutomationJSON arguments;
    std::optional<std::string> client;

    AutomationJSON toJSON() const;
    std::string encodedData() const { return toJSON().encodedData(); }
    // Throws JSONDecodingError: tool must be a string, arguments must be present.
    static AutomationCallRequest fromJSON(const AutomationJSON& value);
    static AutomationCallRequest decode(std::string_view bytes) { return fromJSON(AutomationJSON::decode(bytes)); }

    friend bool operator==(const AutomationCallRequest&, const AutomationCallRequest&) = default;
};

// Body of every reply on /v1/call, successful or not.
struct AutomationCallResponse {
    bool ok = false;
    std::optional<AutomationJSON> result;
    std::optional<std::string> text;
    std::optional<AutomationError> error;

    static AutomationCallResponse success(AutomationJSON result, std::string text);
    static AutomationCallResponse failure(AutomationError error);

    // The failure this answer to a call of tool reports, the one reading every client shares: an
    // error, whatever "ok" says; "ok" false without one ("Brenvik couldn't run <tool>.", code
    // failed). None for a success.
    std::optional<AutomationError> failureFor(std::string_view tool) const;

    // Compact, keys sorted at every level, "/" unescaped; {"ok":false} when the result holds a
    // non-finite number. Never fails.
    std::string encodedData() const&;
    // The same, taking the result instead of copying it.
    std::string encodedData() &&;
    AutomationJSON toJSON() const&;
    AutomationJSON toJSON() &&;
    static AutomationCallResponse fromJSON(const AutomationJSON& value) { return fromJSON(AutomationJSON(value)); }
    // The same, the result and texts moved out of value: a reply of a large list is held once.
    static AutomationCallResponse fromJSON(AutomationJSON&& value);
    static AutomationCallResponse decode(std::string_view bytes) { return fromJSON(AutomationJSON::decode(bytes)); }

    friend bool operator==(const AutomationCallResponse&, const AutomationCallResponse&) = default;
};

// Body of the reply to GET /health.
struct AutomationHealth {
    static constexpr std::string_view appName = "Brenvik";

    bool ok = true;
    std::string app{appName};
    std::optional<std::string> version;
    std::int64_t protocolVersion = AutomationProtocol::version;

    AutomationHealth() = default;
    explicit AutomationHealth(std::optional<std::string> appVersion) : version(std::move(appVersion)) {}

    AutomationJSON toJSON() const;
    std::string encodedData() const { return toJSON().encodedData(); }
    static AutomationHealth fromJSON(const AutomationJSON& value);
    static AutomationHealth decode(std::string_view bytes) { return fromJSON(AutomationJSON::decode(bytes)); }

    friend bool operator==(const AutomationHealth&, const AutomationHealth&) = default;
};

}  // namespace automation

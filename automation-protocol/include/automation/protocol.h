#pragma once
// Constants of the automation protocol and the JSON records that travel on it.

#include "automation/json.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // A key repeated anywhere in the call makes it ambiguous: refused (JSONDecodingError).
    static AutomationCallRequest decode(std::string_view bytes) {
        return fromJSON(AutomationJSON::decode(bytes, AutomationJSON::RepeatedKeys::refused));
    }

    friend bool operator==(const AutomationCallRequest&, const AutomationCallRequest&) = default;
};

// A success whose long parts are made only as it is written: each element of the result's
// large arrays and each line of its text is made from its index when it is needed, so an answer
// listing a quarter of a million rules is held neither as a tree nor as text. The functions may
// run on any thread and more than once for an index, and give the same value each time.
struct AutomationAnswerParts {
    struct Elements {
        std::size_t count = 0;
        std::function<AutomationJSON(std::size_t index)> element;
    };
    // The result's members held whole.
    AutomationJSON::Object members;
    // The result's members made element by element; they take the place of a member of the same key.
    std::map<std::string, Elements, std::less<>> arrays;
    // The text: its lines, joined by line feeds.
    std::size_t lineCount = 0;
    std::function<std::string(std::size_t index)> line;
};

// Body of every reply on /v1/call, successful or not.
struct AutomationCallResponse {
    bool ok = false;
    std::optional<AutomationJSON> result;
    std::optional<std::string> text;
    std::optional<AutomationError> error;
    // An answer made while it is written (success(parts)): result and text stay absent until
    // materialized(); the encodings below make it whole.
    std::shared_ptr<const AutomationAnswerParts> parts;

    static AutomationCallResponse success(AutomationJSON result, std::string text);
    static AutomationCallResponse success(AutomationAnswerParts parts);
    static AutomationCallResponse failure(AutomationError error);

    // The same answer with its parts made into result and text; a copy when it has none.
    AutomationCallResponse materialized() const;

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

// The bytes of an answer made a piece at a time: the bytes of encodedData(), but an answer with
// parts is never held whole. One reader at a time.
class AutomationAnswerStream {
public:
    explicit AutomationAnswerStream(AutomationCallResponse response);

    // The number of bytes in all, counted by making them once without keeping them (the first
    // call only). An element that cannot be written (a non-finite number) makes the answer
    // {"ok":false}, as encodedData() does.
    std::size_t size();
    // Appends the next bytes, at least minimum of them unless the answer ends first; false, with
    // nothing appended, once it has ended.
    bool next(std::string& out, std::size_t minimum);

private:
    struct Step {
        std::string literal;                                        // written as it stands
        const AutomationAnswerParts::Elements* elements = nullptr;  // or an array, element by element
        bool lines = false;                                         // or the text's lines, escaped
    };
    // Appends one piece: a literal, an array's bracket or element, or a line; false at the end.
    bool appendPiece(std::string& out);
    void restart();

    AutomationCallResponse response_;
    std::vector<Step> steps_;
    std::optional<std::size_t> size_;
    bool unwritable_ = false;
    std::size_t step_ = 0;
    std::size_t index_ = 0;  // within the step: 0 before its opening, then 1 + the element or line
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

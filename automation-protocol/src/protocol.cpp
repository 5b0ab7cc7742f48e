/*
 * Converts errors, call requests, call responses and health replies to and from their JSON form.
 * Each fromJSON checks that it has an object, then reads members through the require and optional
 * helpers, which throw JSONDecodingError naming the key at fault. Each toJSON leaves out optional
 * members that are unset, and the readers take a missing key as unset, so the two directions
 * agree. A response held in parts takes its own route: it is materialized for toJSON and streamed
 * for encodedData.
 */
#include "automation/protocol.h"

#include <array>
#include <utility>

namespace automation {

namespace {

// Both lookup directions scan this one table, so a code and its text can't drift apart. A new code
// needs a row here and a larger array size; without a row it would be sent as "failed".
constexpr std::array<std::pair<AutomationError::Code, std::string_view>, 6> wireStrings{{
    {AutomationError::Code::unauthorized, "unauthorized"},
    {AutomationError::Code::unknownTool, "unknown_tool"},
    {AutomationError::Code::invalidArguments, "invalid_arguments"},
    {AutomationError::Code::notFound, "not_found"},
    {AutomationError::Code::unavailable, "unavailable"},
    {AutomationError::Code::failed, "failed"},
}};

const AutomationJSON::Object& requireObject(const AutomationJSON& value, std::string_view record) {
    const auto* members = value.objectValue();
    if (!members) throw JSONDecodingError(std::string(record) + " must be a JSON object");
    return *members;
}

// Only a missing key fails here. A member that is present but null is returned, and the caller
// decides whether null will do.
const AutomationJSON& requireMember(const AutomationJSON& value, std::string_view key) {
    const AutomationJSON* member = value.find(key);
    if (!member) throw JSONDecodingError("Missing key \"" + std::string(key) + "\"");
    return *member;
}

std::string requireString(const AutomationJSON& value, std::string_view key) {
    const std::string* text = requireMember(value, key).stringValue();
    if (!text) throw JSONDecodingError("Key \"" + std::string(key) + "\" must be a string");
    return *text;
}

bool requireBool(const AutomationJSON& value, std::string_view key) {
    auto flag = requireMember(value, key).boolValue();
    if (!flag) throw JSONDecodingError("Key \"" + std::string(key) + "\" must be a boolean");
    return *flag;
}

std::int64_t requireInt(const AutomationJSON& value, std::string_view key) {
    auto number = requireMember(value, key).intValue();
    if (!number) throw JSONDecodingError("Key \"" + std::string(key) + "\" must be an integer");
    return *number;
}

// A missing key or null gives absent; any other non-string fails.
std::optional<std::string> optionalString(const AutomationJSON& value, std::string_view key) {
    const AutomationJSON* member = value.find(key);
    if (!member || member->isNull()) return std::nullopt;
    const std::string* text = member->stringValue();
    if (!text) throw JSONDecodingError("Key \"" + std::string(key) + "\" must be a string");
    return *text;
}

}  // namespace

std::string_view wireString(AutomationError::Code code) {
    for (const auto& [candidate, text] : wireStrings) {
        if (candidate == code) return text;
    }
    return "failed";
}

std::optional<AutomationError::Code> errorCodeFromWireString(std::string_view text) {
    for (const auto& [code, candidate] : wireStrings) {
        if (candidate == text) return code;
    }
    return std::nullopt;
}

AutomationJSON AutomationError::toJSON() const {
    return AutomationJSON::object({{"code", wireString(code_)}, {"message", message_}});
}

AutomationError AutomationError::fromJSON(const AutomationJSON& value) {
    requireObject(value, "An error");
    const std::string codeText = requireString(value, "code");
    auto code = errorCodeFromWireString(codeText);
    // Decoding is stricter than encoding: an unknown text is rejected, not mapped to failed as
    // wireString does for an unlisted code.
    if (!code) throw JSONDecodingError("Unknown error code \"" + codeText + "\"");
    return AutomationError(*code, requireString(value, "message"));
}

AutomationJSON AutomationCallRequest::toJSON() const {
    AutomationJSON::Object members{{"tool", tool}, {"arguments", arguments}};
    if (client) members.emplace("client", *client);
    return AutomationJSON(std::move(members));
}

AutomationCallRequest AutomationCallRequest::fromJSON(const AutomationJSON& value) {
    requireObject(value, "A call request");
    AutomationCallRequest request;
    request.tool = requireString(value, "tool");
    // Any JSON value is accepted for arguments, null included; only leaving the key out fails.
    request.arguments = requireMember(value, "arguments");
    request.client = optionalString(value, "client");
    return request;
}

AutomationCallResponse AutomationCallResponse::success(AutomationJSON result, std::string text) {
    AutomationCallResponse response;
    response.ok = true;
    response.result = std::move(result);
    response.text = std::move(text);
    return response;
}

AutomationCallResponse AutomationCallResponse::failure(AutomationError error) {
    AutomationCallResponse response;
    response.ok = false;
    response.error = std::move(error);
    return response;
}

// A stored error wins even when ok is true. With ok false and no error, a general message naming
// the tool is made up, so a failed call always yields an error; nullopt means success.
std::optional<AutomationError> AutomationCallResponse::failureFor(std::string_view tool) const {
    if (error) return error;
    if (!ok) return AutomationError::failed("Brenvik couldn't run " + std::string(tool) + ".");
    return std::nullopt;
}

// Copies the response so that the overload below can move result and text out without touching the
// original.
AutomationJSON AutomationCallResponse::toJSON() const& { return AutomationCallResponse(*this).toJSON(); }

AutomationJSON AutomationCallResponse::toJSON() && {
    // Relies on materialized() returning a response without parts; otherwise this call would
    // recurse without end.
    if (parts) return materialized().toJSON();
    AutomationJSON::Object members{{"ok", ok}};
    if (result) members.emplace("result", std::move(*result));
    if (text) members.emplace("text", std::move(*text));
    if (error) members.emplace("error", error->toJSON());
    return AutomationJSON(std::move(members));
}

namespace {

std::string encoded(const AutomationJSON& json) {
    // The fallback body carries no error member. Read back by fromJSON it gives ok false with
    // error unset, which failureFor turns into its general message.
    if (!json.isEncodable()) return R"({"ok":false})";
    // Invalid UTF-8 in a text is replaced, never turned into the bare failure body.
    return json.encodedData();
}

}  // namespace

std::string AutomationCallResponse::encodedData() const& { return AutomationCallResponse(*this).encodedData(); }

std::string AutomationCallResponse::encodedData() && {
    if (!parts) return encoded(std::move(*this).toJSON());
    AutomationAnswerStream stream(std::move(*this));
    std::string bytes;
    // The capacity is at least stream.size() after this, so the single next call below may write
    // the whole body in one piece.
    bytes.reserve(stream.size());
    stream.next(bytes, bytes.capacity());
    return bytes;
}

// Takes an rvalue so that a large result can be moved out of the parsed tree instead of copied.
// The caller must not read value's result afterwards.
AutomationCallResponse AutomationCallResponse::fromJSON(AutomationJSON&& value) {
    requireObject(value, "A call response");
    AutomationCallResponse response;
    response.ok = requireBool(value, "ok");
    // A null result counts as absent, so a response whose result is JSON null is written with the
    // key but reads back with result unset.
    if (auto found = value.objectValue()->find("result"); found != value.objectValue()->end() && !found->second.isNull()) {
        response.result = std::move(found->second);
    }
    response.text = optionalString(value, "text");
    // ok and error are read independently and not checked against each other; failureFor settles
    // which one counts.
    if (const AutomationJSON* error = value.find("error"); error && !error->isNull()) {
        response.error = AutomationError::fromJSON(*error);
    }
    return response;
}

AutomationJSON AutomationHealth::toJSON() const {
    AutomationJSON::Object members{{"ok", ok}, {"app", app}, {"protocolVersion", protocolVersion}};
    if (version) members.emplace("version", *version);
    return AutomationJSON(std::move(members));
}

AutomationHealth AutomationHealth::fromJSON(const AutomationJSON& value) {
    requireObject(value, "A health reply");
    AutomationHealth health;
    health.ok = requireBool(value, "ok");
    health.app = requireString(value, "app");
    health.version = optionalString(value, "version");
    // The version number is only required to be an integer; comparing it with a supported version
    // is left to the caller.
    health.protocolVersion = requireInt(value, "protocolVersion");
    return health;
}

}  // namespace automation

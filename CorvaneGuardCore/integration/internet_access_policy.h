#pragma once
// An app's declared internet-access policy (InternetAccessPolicy.plist) and its reader.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "integration/property_list.h"

namespace cg {

struct InternetAccessPolicyConnection {
    InternetAccessPolicyConnection() = default;
    InternetAccessPolicyConnection(std::string id, bool isIncoming, std::string host,
                                   std::optional<std::string> networkProtocol, std::optional<std::string> port,
                                   std::optional<std::string> relevance, std::string purpose,
                                   std::optional<std::string> denyConsequences)
        : id(std::move(id)), isIncoming(isIncoming), host(std::move(host)), networkProtocol(std::move(networkProtocol)),
          port(std::move(port)), relevance(std::move(relevance)), purpose(std::move(purpose)),
          denyConsequences(std::move(denyConsequences)) {}

    std::string id;  // UUID text, fresh at every parse
    bool isIncoming = false;
    std::string host;
    std::optional<std::string> networkProtocol;
    std::optional<std::string> port;
    std::optional<std::string> relevance;
    std::string purpose;
    std::optional<std::string> denyConsequences;

    bool operator==(const InternetAccessPolicyConnection&) const = default;
};

struct InternetAccessPolicyServiceDescription {
    InternetAccessPolicyServiceDescription() = default;
    InternetAccessPolicyServiceDescription(std::string id, std::optional<std::string> identifier, std::string name,
                                           std::string purpose)
        : id(std::move(id)), identifier(std::move(identifier)), name(std::move(name)), purpose(std::move(purpose)) {}

    std::string id;  // UUID text, fresh at every parse
    std::optional<std::string> identifier;
    std::string name;
    std::string purpose;

    bool operator==(const InternetAccessPolicyServiceDescription&) const = default;
};

struct InternetAccessPolicy {
    InternetAccessPolicy() = default;
    InternetAccessPolicy(std::optional<std::string> developerName, std::string applicationDescription,
                         std::optional<std::string> website, std::vector<InternetAccessPolicyConnection> connections,
                         std::vector<InternetAccessPolicyServiceDescription> services)
        : developerName(std::move(developerName)), applicationDescription(std::move(applicationDescription)),
          website(std::move(website)), connections(std::move(connections)), services(std::move(services)) {}

    std::optional<std::string> developerName;
    std::string applicationDescription;
    std::optional<std::string> website;  // as written, not parsed
    std::vector<InternetAccessPolicyConnection> connections;
    std::vector<InternetAccessPolicyServiceDescription> services;

    bool operator==(const InternetAccessPolicy&) const = default;
};

// A required text that is empty or white space only.
class InternetAccessPolicyParserError : public std::runtime_error {
public:
    explicit InternetAccessPolicyParserError(std::string keyPath);
    const std::string& keyPath() const { return keyPath_; }
    std::string errorDescription() const { return what(); }
    bool operator==(const InternetAccessPolicyParserError& other) const { return keyPath_ == other.keyPath_; }

private:
    std::string keyPath_;
};

// A file that cannot be read.
class InternetAccessPolicyReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InternetAccessPolicyParser {
public:
    InternetAccessPolicyParser() = default;
    // Throws PropertyListError (not a property list, wrong shape or type, a required key
    // missing) or InternetAccessPolicyParserError (a required text blank).
    InternetAccessPolicy parse(std::string_view data) const;
    // Also throws InternetAccessPolicyReadError when the file cannot be read.
    InternetAccessPolicy parseContentsOf(const std::filesystem::path& file) const;

    // Policy files are small; anything larger is refused before it is read.
    static constexpr std::uint64_t kMaxFileBytes = 4u << 20;
};

// True when the text holds nothing but white space and line breaks (Unicode Zs, tab,
// U+000A-U+000D, U+0085, U+2028, U+2029).
bool isBlankText(std::string_view text);
// The text without white space and line breaks (the same set) at either end.
std::string trimmedText(std::string_view text);

// A random (version 4) UUID in its upper-case text form.
std::string makeUUIDString();

}  // namespace cg

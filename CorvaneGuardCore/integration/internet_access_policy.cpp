/*
 * Reads an Internet Access Policy property list into an InternetAccessPolicy, and supplies the
 * white-space and UUID helpers it needs. parse works in two passes: it first decodes the whole
 * document into plain structs, checking presence and type, then checks required texts for blanks
 * and builds the policy. The passes throw different errors, PropertyListError for structure and
 * InternetAccessPolicyParserError for blanks, each naming the key path. parseContentsOf adds the
 * file read in front, with a third error type for it.
 */
#include "integration/internet_access_policy.h"

#include <openssl/rand.h>

#include <random>

#include "platform/files.h"

namespace cg {

namespace {

// Being noreturn lets callers use a pointer right after the null check that calls this, with no
// else branch.
[[noreturn]] void decodingFailure(const std::string& why) { throw PropertyListError(why); }

void requireType(const PropertyList& value, PropertyList::Type type, const std::string& keyPath) {
    if (value.type() != type) {
        decodingFailure("Expected to decode " + std::string(propertyListTypeName(type)) + " but found " +
                        std::string(propertyListTypeName(value.type())) + " instead at " + keyPath + ".");
    }
}

// Only a missing key fails here; the type is left to the caller. keyPath is used for the message
// alone, while key does the lookup.
const PropertyList& required(const PropertyList& dict, const char* key, const std::string& keyPath) {
    const PropertyList* value = dict.find(key);
    if (!value) decodingFailure("No value associated with key " + keyPath + ".");
    return *value;
}

std::string requiredString(const PropertyList& dict, const char* key, const std::string& keyPath) {
    const PropertyList& value = required(dict, key, keyPath);
    requireType(value, PropertyList::Type::string, keyPath);
    return value.stringValue();
}

// Absent and wrongly typed are different cases: a missing key gives nullopt, but a number where a
// string belongs still throws.
std::optional<std::string> optionalString(const PropertyList& dict, const char* key, const std::string& keyPath) {
    const PropertyList* value = dict.find(key);
    if (!value) return std::nullopt;
    requireType(*value, PropertyList::Type::string, keyPath);
    return value->stringValue();
}

// For example, "Connections[0]" and "Host" give "Connections[0].Host".
std::string join(const std::string& prefix, const char* key) { return prefix.empty() ? key : prefix + "." + key; }

// Holds one connection between the two passes: its types are checked, but its host and purpose may
// still be blank and it has no id yet.
struct DecodedConnection {
    bool isIncoming = false;
    std::string host;
    std::optional<std::string> networkProtocol, port, relevance;
    std::string purpose;
    std::optional<std::string> denyConsequences;
};

struct DecodedService {
    std::optional<std::string> identifier;
    std::string name;
    std::string purpose;
};

void checkNotBlank(const std::string& value, const std::string& keyPath) {
    if (isBlankText(value)) throw InternetAccessPolicyParserError(keyPath);
}

// Decodes one UTF-8 code point; invalid bytes come back as a non-space value.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 99 marks a byte that cannot
    // start a sequence.
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 99;
    // Also catches a sequence cut off by the end of the text: E2 80 with nothing after it has i +
    // n = 2 and size 2. Moving on by one byte guarantees progress for the callers' loops.
    if (n == 99 || i + n >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte. E2 80 A8 starts with 2, becomes 0x80 after the
    // second byte and 0x2028 after the third, which is a line separator.
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k <= n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            // Skips only the lead byte, so the byte that broke the sequence is read again on its
            // own. In C3 20 the space is still seen as a space.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += n + 1;
    return cp;
}

bool isWhiteSpaceOrNewline(std::uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Covers the run of typographic spaces from U+2000 to U+200A. The zero width space
            // U+200B lies just outside and counts as text.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

InternetAccessPolicyParserError::InternetAccessPolicyParserError(std::string keyPath)
    : std::runtime_error("Internet Access Policy has an empty required value at " + keyPath + "."),
      keyPath_(std::move(keyPath)) {}

// Empty text is blank, since the loop never runs. A malformed byte makes the text non-blank,
// because U+FFFD is not in the white-space set.
bool isBlankText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isWhiteSpaceOrNewline(nextCodePoint(text, i))) return false;
    }
    return true;
}

std::string trimmedText(std::string_view text) {
    // begin equal to the text's size means no visible character has been found yet; no real start
    // offset can have that value.
    std::size_t begin = text.size(), end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        if (!isWhiteSpaceOrNewline(nextCodePoint(text, i))) {
            if (begin == text.size()) begin = start;
            // Moves past each visible character, so inner spaces are kept and only trailing ones
            // fall off. For "  a b " begin is 2 and end is 5, which gives "a b".
            end = i;
        }
    }
    if (begin == text.size()) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string makeUUIDString() {
    unsigned char b[16];
    // RAND_bytes returns 1 on success. Otherwise the bytes come from random_device, so the
    // function still yields an id.
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& byte : b) byte = static_cast<unsigned char>(rd());
    }
    // These two bytes carry the version and variant of a random UUID: the high half of byte 6
    // becomes 4, and the top bits of byte 8 become 10. With both at FF the results are 4F and BF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 dashes fill the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0xF]);
    }
    return out;
}

// A blank Host in Connections[0] together with a missing Name in Services[0] reports the missing
// Name, because blanks are looked at only after everything has decoded.
InternetAccessPolicy InternetAccessPolicyParser::parse(std::string_view data) const {
    PropertyList root = decodePropertyList(data);
    if (!root.isDictionary()) {
        decodingFailure("Expected to decode Dictionary but found " + std::string(propertyListTypeName(root.type())) +
                        " instead.");
    }

    // Decode every field first, with its type; a decoding error wins over a blank value.
    std::optional<std::string> developerName = optionalString(root, "DeveloperName", "DeveloperName");
    std::string applicationDescription = requiredString(root, "ApplicationDescription", "ApplicationDescription");
    std::optional<std::string> website = optionalString(root, "Website", "Website");

    std::vector<DecodedConnection> connections;
    // A missing list is allowed and leaves the policy with no connections. A present one must be
    // an array of dictionaries, and a single bad item fails the whole parse.
    if (const PropertyList* list = root.find("Connections")) {
        requireType(*list, PropertyList::Type::array, "Connections");
        std::size_t index = 0;
        for (const auto& item : list->arrayValue()) {
            // The index goes up here, once per item, so paths count from 0 in document order.
            std::string path = "Connections[" + std::to_string(index++) + "]";
            requireType(item, PropertyList::Type::dictionary, path);
            DecodedConnection c;
            if (const PropertyList* incoming = item.find("IsIncoming")) {
                requireType(*incoming, PropertyList::Type::boolean, join(path, "IsIncoming"));
                c.isIncoming = incoming->booleanValue();
            }
            c.host = requiredString(item, "Host", join(path, "Host"));
            c.networkProtocol = optionalString(item, "NetworkProtocol", join(path, "NetworkProtocol"));
            c.port = optionalString(item, "Port", join(path, "Port"));
            c.relevance = optionalString(item, "Relevance", join(path, "Relevance"));
            c.purpose = requiredString(item, "Purpose", join(path, "Purpose"));
            c.denyConsequences = optionalString(item, "DenyConsequences", join(path, "DenyConsequences"));
            connections.push_back(std::move(c));
        }
    }
    std::vector<DecodedService> services;
    if (const PropertyList* list = root.find("Services")) {
        requireType(*list, PropertyList::Type::array, "Services");
        std::size_t index = 0;
        for (const auto& item : list->arrayValue()) {
            std::string path = "Services[" + std::to_string(index++) + "]";
            requireType(item, PropertyList::Type::dictionary, path);
            DecodedService s;
            s.identifier = optionalString(item, "Identifier", join(path, "Identifier"));
            s.name = requiredString(item, "Name", join(path, "Name"));
            s.purpose = requiredString(item, "Purpose", join(path, "Purpose"));
            services.push_back(std::move(s));
        }
    }

    // Blanks are reported in a fixed order: the description, then the connections, then the
    // services. Optional texts such as DeveloperName are not checked and may be blank.
    checkNotBlank(applicationDescription, "ApplicationDescription");
    InternetAccessPolicy policy;
    policy.developerName = std::move(developerName);
    policy.applicationDescription = std::move(applicationDescription);
    policy.website = std::move(website);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        std::string path = "Connections[" + std::to_string(i) + "]";
        // The checks must stay above emplace_back, which moves the strings out of c.
        checkNotBlank(c.host, path + ".Host");
        checkNotBlank(c.purpose, path + ".Purpose");
        // The id is made anew on each parse, so reading the same policy twice gives different ids
        // for the same connection.
        policy.connections.emplace_back(makeUUIDString(), c.isIncoming, std::move(c.host), std::move(c.networkProtocol),
                                        std::move(c.port), std::move(c.relevance), std::move(c.purpose),
                                        std::move(c.denyConsequences));
    }
    for (std::size_t i = 0; i < services.size(); ++i) {
        auto& s = services[i];
        std::string path = "Services[" + std::to_string(i) + "]";
        checkNotBlank(s.name, path + ".Name");
        checkNotBlank(s.purpose, path + ".Purpose");
        policy.services.emplace_back(makeUUIDString(), std::move(s.identifier), std::move(s.name), std::move(s.purpose));
    }
    return policy;
}

InternetAccessPolicy InternetAccessPolicyParser::parseContentsOf(const std::filesystem::path& file) const {
    // kMaxFileBytes bounds the read, so an oversized file is refused before any decoding.
    auto read = platform::readRegularFile(file, kMaxFileBytes);
    if (!read) {
        switch (read.error) {
            case platform::ReadError::notFound:
                throw InternetAccessPolicyReadError("The file " + file.string() + " couldn't be opened because there is no such file.");
            case platform::ReadError::notRegularFile:
                throw InternetAccessPolicyReadError("The file " + file.string() + " is not a regular file.");
            case platform::ReadError::tooLarge:
                throw InternetAccessPolicyReadError("The file " + file.string() + " is too large.");
            default:
                throw InternetAccessPolicyReadError("The file " + file.string() + " couldn't be read.");
        }
    }
    // Decoding and blank-value errors pass through unchanged, so callers can tell an unreadable
    // file from a bad policy by the exception type.
    return parse(*read.bytes);
}

}  // namespace cg

#pragma once
// What a client's first TLS or QUIC flight offers, and the four-way answer of both parsers.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cg {

struct ClientHelloMetadata {
    // First usable host_name of server_name, already in HostnameNormalizer's form.
    std::optional<std::string> serverName;
    // ALPN protocol names in wire order, duplicates kept; names that are not UTF-8 are dropped.
    std::vector<std::string> alpnProtocols;
    // The ClientHello carries an encrypted_client_hello extension (0xfe0d).
    bool offersEncryptedClientHello = false;

    bool operator==(const ClientHelloMetadata&) const = default;
};

class ClientHelloInspectionResult {
public:
    enum class Kind { found, needMoreData, notApplicable, malformed };

    static ClientHelloInspectionResult found(ClientHelloMetadata metadata) {
        return ClientHelloInspectionResult(Kind::found, std::move(metadata));
    }
    static ClientHelloInspectionResult needMoreData() { return ClientHelloInspectionResult(Kind::needMoreData); }
    static ClientHelloInspectionResult notApplicable() { return ClientHelloInspectionResult(Kind::notApplicable); }
    static ClientHelloInspectionResult malformed() { return ClientHelloInspectionResult(Kind::malformed); }

    Kind kind() const { return kind_; }
    bool isFound() const { return kind_ == Kind::found; }
    // The metadata of a found result; nothing otherwise.
    const std::optional<ClientHelloMetadata>& metadata() const { return metadata_; }

    bool operator==(const ClientHelloInspectionResult&) const = default;

private:
    explicit ClientHelloInspectionResult(Kind kind, std::optional<ClientHelloMetadata> metadata = std::nullopt)
        : kind_(kind), metadata_(std::move(metadata)) {}

    Kind kind_;
    std::optional<ClientHelloMetadata> metadata_;
};

const char* toString(ClientHelloInspectionResult::Kind kind);

}  // namespace cg

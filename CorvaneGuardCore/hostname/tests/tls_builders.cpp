#include "tls_builders.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace cg::testing {

namespace {
void putU16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Extension serverNameExtension(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
    Bytes list;
    for (const auto& [type, name] : entries) {
        list.push_back(type);
        putU16(list, name.size());
        list.insert(list.end(), name.begin(), name.end());
    }
    Bytes data;
    putU16(data, list.size());
    data.insert(data.end(), list.begin(), list.end());
    return {0, data};
}

Extension serverNameExtension(const std::string& hostname) { return serverNameExtension({{0, hostname}}); }

Extension alpnExtension(const std::vector<Bytes>& names) {
    Bytes list;
    for (const auto& name : names) {
        list.push_back(static_cast<std::uint8_t>(name.size()));
        list.insert(list.end(), name.begin(), name.end());
    }
    Bytes data;
    putU16(data, list.size());
    data.insert(data.end(), list.begin(), list.end());
    return {16, data};
}

Extension alpnExtension(const std::vector<std::string>& names) {
    std::vector<Bytes> raw;
    for (const auto& n : names) raw.emplace_back(n.begin(), n.end());
    return alpnExtension(raw);
}

Bytes clientHelloBody(const HelloSpec& spec) {
    Bytes body{spec.legacyMajor, 0x03};
    body.insert(body.end(), 32, 0xab);  // random
    body.push_back(spec.sessionIDLength.value_or(static_cast<std::uint8_t>(spec.sessionID.size())));
    body.insert(body.end(), spec.sessionID.begin(), spec.sessionID.end());
    putU16(body, spec.cipherSuites.size());
    body.insert(body.end(), spec.cipherSuites.begin(), spec.cipherSuites.end());
    body.push_back(static_cast<std::uint8_t>(spec.compressionMethods.size()));
    body.insert(body.end(), spec.compressionMethods.begin(), spec.compressionMethods.end());
    if (spec.extensions) {
        Bytes block;
        for (const auto& e : *spec.extensions) {
            putU16(block, e.type);
            putU16(block, e.data.size());
            block.insert(block.end(), e.data.begin(), e.data.end());
        }
        putU16(body, block.size());
        body.insert(body.end(), block.begin(), block.end());
    }
    return body;
}

Bytes handshakeMessage(const Bytes& body, std::uint8_t type) {
    Bytes out{type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
              static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes record(std::uint8_t contentType, const Bytes& payload) {
    Bytes out{contentType, 3, 1};
    putU16(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes handshakeRecords(const Bytes& handshake, std::size_t chunk) {
    Bytes out;
    for (std::size_t at = 0; at < handshake.size(); at += chunk) {
        const auto end = std::min(handshake.size(), at + chunk);
        const auto r = record(22, Bytes(handshake.begin() + static_cast<long>(at), handshake.begin() + static_cast<long>(end)));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

Bytes opensslClientHello(const std::string& serverName, const std::vector<std::string>& alpn) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) throw std::runtime_error("SSL_CTX_new");
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    if (!serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (!alpn.empty()) {
        Bytes wire;
        for (const auto& a : alpn) {
            wire.push_back(static_cast<std::uint8_t>(a.size()));
            wire.insert(wire.end(), a.begin(), a.end());
        }
        SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size()));
    }
    SSL_do_handshake(ssl);  // stops waiting for the server; the ClientHello sits in `out`
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    Bytes hello(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + length);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (hello.empty()) throw std::runtime_error("OpenSSL wrote no ClientHello");
    return hello;
}

Bytes handshakeOf(const Bytes& records) {
    Bytes out;
    std::size_t at = 0;
    while (at + 5 <= records.size()) {
        const std::size_t length = (records[at + 3] << 8) | records[at + 4];
        out.insert(out.end(), records.begin() + static_cast<long>(at + 5),
                   records.begin() + static_cast<long>(at + 5 + length));
        at += 5 + length;
    }
    return out;
}

}  // namespace cg::testing

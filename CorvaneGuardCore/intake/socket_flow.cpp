/*
 * Reads a host and a port out of a connection's endpoint, and renders a connection as one line of
 * log text. Host-and-port endpoints answer from their own fields, while URL endpoints go through
 * parseHostPort, which lets curl split the text and also serves hostOfURL. A URL that does not
 * parse or has no host ends as an empty optional. No state is kept between calls: each parse owns
 * its curl handle and copies the texts out before the handle is released.
 */
#include "intake/socket_flow.h"

#include <curl/curl.h>

#include <memory>

namespace cg {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::optional<std::string> urlPart(CURLU* handle, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    // curl allocated the text, so it is released with curl_free once it has been copied.
    curl_free(value);
    return text;
}

struct URLHostPort {
    std::string host;
    std::optional<std::string> port;
};

std::optional<URLHostPort> parseHostPort(const std::string& url) {
    std::unique_ptr<CURLU, URLHandleDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    // Any scheme: the flow's URL need not be one curl can fetch.
    if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto host = urlPart(handle.get(), CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    // curl keeps the brackets of an IPv6 literal: [2001:db8::1] becomes 2001:db8::1.
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    return URLHostPort{std::move(*host), urlPart(handle.get(), CURLUPART_PORT)};
}

const char* kindName(NetworkEndpoint::Kind kind) {
    switch (kind) {
        case NetworkEndpoint::Kind::hostPort: return "hostPort";
        case NetworkEndpoint::Kind::url: return "url";
        case NetworkEndpoint::Kind::other: return "other";
    }
    return "other";
}

}  // namespace

std::optional<std::string> hostOfURL(const std::string& url) {
    auto parts = parseHostPort(url);
    if (!parts) return std::nullopt;
    return std::move(parts->host);
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
NetworkEndpoint::findPossibleHostnameOrIPAndPort() const {
    switch (kind) {
        case Kind::hostPort: {
            std::optional<std::string> hostText;
            // An empty host still yields a pair, with its first half empty, so callers must test
            // the pair and then its halves.
            if (!host.empty()) hostText = host;
            std::optional<std::string> portText;
            if (port) portText = std::to_string(*port);
            return std::make_pair(std::move(hostText), std::move(portText));
        }
        case Kind::url: {
            auto parts = parseHostPort(url);
            if (!parts) return std::nullopt;
            return std::make_pair(std::optional<std::string>(std::move(parts->host)), std::move(parts->port));
        }
        case Kind::other: return std::nullopt;
    }
    return std::nullopt;
}

std::string SocketFlow::description() const {
    std::string text = "SocketFlow(identifier: " + identifier.uuidString();
    text += ", protocol: " + std::to_string(socketProtocol);
    text += direction == Flow::Direction::outbound ? ", direction: outbound" : ", direction: inbound";
    if (remoteFlowEndpoint) {
        text += ", remoteEndpoint: ";
        text += kindName(remoteFlowEndpoint->kind);
        if (remoteFlowEndpoint->kind == NetworkEndpoint::Kind::hostPort) {
            text += " " + remoteFlowEndpoint->host;
            if (remoteFlowEndpoint->port) text += ":" + std::to_string(*remoteFlowEndpoint->port);
        } else if (remoteFlowEndpoint->kind == NetworkEndpoint::Kind::url) {
            text += " " + remoteFlowEndpoint->url;
        }
    }
    if (remoteHostname) text += ", remoteHostname: " + *remoteHostname;
    // Tokens are shown as present or absent; their bytes stay out of the log.
    text += sourceAppAuditToken ? ", appToken: yes" : ", appToken: no";
    text += sourceProcessAuditToken ? ", processToken: yes" : ", processToken: no";
    text += ")";
    return text;
}

}  // namespace cg

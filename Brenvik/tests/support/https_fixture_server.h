#pragma once
// A small HTTPS server on 127.0.0.1 for download tests and benchmarks. It makes its own test
// certificate authority at start; the client trusts it only where a test passes the PEM on.
// Each path answers with a scripted response: a list, an error status, a redirect, a body cut
// short, or a body that stops half-way until the test lets it go on.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brenvik::testing {

struct FixtureResponse {
    FixtureResponse() = default;
    FixtureResponse(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
                    bool honourRange = true, std::optional<std::string> contentRangeTotal = std::nullopt)
        : status(status), headers(std::move(headers)), body(std::move(body)), honourRange(honourRange),
          contentRangeTotal(std::move(contentRangeTotal)) {}

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A "Range: bytes=a-b" request gets 206 with that slice and "Content-Range: bytes a-b/<total>".
    bool honourRange = true;
    // Replaces the total of Content-Range (for example "*").
    std::optional<std::string> contentRangeTotal;
    bool sendContentLength = true;
    // Announced instead of the body's size; a larger value makes a response that is cut short.
    std::optional<std::size_t> declaredLength;
    // Sends this many body bytes, then waits until resumePaused() (or the server stops).
    std::optional<std::size_t> pauseAfter;
};

struct FixtureRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
};

class HttpsFixtureServer {
public:
    HttpsFixtureServer();
    ~HttpsFixtureServer();
    HttpsFixtureServer(const HttpsFixtureServer&) = delete;
    HttpsFixtureServer& operator=(const HttpsFixtureServer&) = delete;

    std::uint16_t port() const { return port_; }
    // https://127.0.0.1:<port><path>
    std::string url(std::string_view path) const;
    const std::string& certificateAuthorityPEM() const { return caPEM_; }

    void route(const std::string& path, FixtureResponse response);
    // Unknown paths answer 404.
    void resumePaused();
    // Blocks until a response has sent the bytes before its pause.
    void waitUntilPaused();

    std::vector<FixtureRequest> requests() const;
    std::size_t requestCount(std::string_view path) const;

private:
    struct TLS;
    void acceptLoop();
    void serve(int fd);

    std::unique_ptr<TLS> tls_;
    std::string caPEM_;
    int listenFD_ = -1;
    int wakeFDs_[2] = {-1, -1};
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable pauseCV_;
    std::map<std::string, std::shared_ptr<const FixtureResponse>> routes_;
    std::vector<FixtureRequest> requests_;
    bool resumed_ = false;
    bool stopping_ = false;
    std::size_t pausedCount_ = 0;
    std::thread acceptThread_;
    std::vector<std::thread> connections_;
};

}  // namespace brenvik::testing

/*
 * Runs a scripted HTTPS server on a loopback port, with one thread that accepts and a further
 * thread for each connection. The constructor makes a certificate authority, signs a server
 * certificate with it, binds the socket and starts accepting. A connection thread reads one
 * request head, logs it, looks up the response scripted for its path, writes it and closes. One
 * mutex guards the routes, the request log, the pause state and the list of threads. One condition
 * variable serves both directions of a pause: the response that reports it has stopped, and the
 * test that lets it go on.
 */
#include "https_fixture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace brenvik::testing {

namespace {

// Throws with the name of the failed step, so set-up stops there instead of going on with a null
// handle or an invalid descriptor.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("https fixture: ") + what);
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return key;
}

// The certificate must already hold its public key, since "hash" is computed from it, and the
// issuer must already hold its subject key identifier, since "keyid:always" copies that.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy at the end of the list (-1), so the extension made here still has
    // to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: its own subject becomes the issuer name, and
// issuerKey must then be the certificate's own key. The caller owns the result.
X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    X509* cert = X509_new();
    check(cert != nullptr, "certificate");
    // X.509 counts versions from zero, so 2 means version 3, the one that may carry extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from an hour ago, which tolerates a small clock difference, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate, so the entry added next changes the certificate itself and
    // there is nothing to free.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* issuerCert = issuer ? issuer : cert;
    if (isCA) {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
        // Clients match the host they connect to against these names. url() uses the bare address,
        // so the IP entry is the one it depends on.
        addExtension(cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    // X509_sign returns the signature's size, or zero on failure.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string toPEM(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The memory BIO still owns the bytes, so they are copied before it is freed.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

std::string lower(std::string text) {
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative numbers,
    // for which it is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

std::string reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Sends everything or returns false at the first failed write, when part of the data may already
// be out. Pieces are at most 65536 bytes, as SSL_write takes an int: 150000 bytes are offered as
// 65536, 65536 and 18928 if each write takes its whole piece.
bool writeAll(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 16)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Owns the OpenSSL objects. The free functions accept null, so a constructor that throws half-way
// still releases what it had made. The context holds its own references to the certificate and
// key.
struct HttpsFixtureServer::TLS {
    EVP_PKEY* caKey = nullptr;
    X509* caCert = nullptr;
    EVP_PKEY* serverKey = nullptr;
    X509* serverCert = nullptr;
    SSL_CTX* context = nullptr;

    ~TLS() {
        SSL_CTX_free(context);
        X509_free(serverCert);
        EVP_PKEY_free(serverKey);
        X509_free(caCert);
        EVP_PKEY_free(caKey);
    }
};

HttpsFixtureServer::HttpsFixtureServer() : tls_(std::make_unique<TLS>()) {
    // A client that hangs up mid-response must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);

    tls_->caKey = newKey();
    tls_->caCert = newCertificate(tls_->caKey, "Brenvik Test CA", 1, nullptr, tls_->caKey, true);
    tls_->serverKey = newKey();
    tls_->serverCert = newCertificate(tls_->serverKey, "127.0.0.1", 2, tls_->caCert, tls_->caKey, false);
    caPEM_ = toPEM(tls_->caCert);

    tls_->context = SSL_CTX_new(TLS_server_method());
    check(tls_->context != nullptr, "TLS context");
    check(SSL_CTX_use_certificate(tls_->context, tls_->serverCert) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(tls_->context, tls_->serverKey) == 1, "server key");

    listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listenFD_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so test processes running side by side do not
    // collide. getsockname reads the choice back below.
    address.sin_port = 0;
    check(::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    check(::listen(listenFD_, 64) == 0, "listen");
    socklen_t length = sizeof address;
    ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    check(::pipe2(wakeFDs_, O_CLOEXEC) == 0, "pipe");
    // Started last, because the thread uses the listening socket and the wake pipe at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpsFixtureServer::~HttpsFixtureServer() {
    {
        // The flags change under the mutex, so a connection that has just tested its wait
        // condition cannot fall asleep and miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        resumed_ = true;
    }
    pauseCV_.notify_all();
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wakeFDs_[1], &byte, 1);
    // Once the accept thread has ended nothing adds to connections_ any more, so the swap below
    // takes the complete list.
    acceptThread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    // Joined without holding the mutex: a connection still in serve() may need it to log its
    // request or to wake from its pause, and would otherwise deadlock with this thread.
    for (auto& t : connections) t.join();
    ::close(listenFD_);
    ::close(wakeFDs_[0]);
    ::close(wakeFDs_[1]);
}

std::string HttpsFixtureServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replaces an earlier response for the same path. A connection already sending the old one keeps
// it alive through its shared pointer.
void HttpsFixtureServer::route(const std::string& path, FixtureResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::make_shared<const FixtureResponse>(std::move(response));
}

// The flag stays set, so after the first call later responses with a pause still send their body
// in two parts but no longer wait between them.
void HttpsFixtureServer::resumePaused() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
    }
    pauseCV_.notify_all();
}

// pausedCount_ only grows, so once a response has paused, later calls return at once, even after
// it was resumed.
void HttpsFixtureServer::waitUntilPaused() {
    std::unique_lock<std::mutex> lock(mutex_);
    pauseCV_.wait(lock, [this] { return pausedCount_ > 0 || stopping_; });
}

// Returns a copy made under the lock, so the caller can walk it while connections go on logging.
std::vector<FixtureRequest> HttpsFixtureServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// The path is compared as it stood in the request line, including a query string if there was one.
std::size_t HttpsFixtureServer::requestCount(std::string_view path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const FixtureRequest& r) { return r.path == path; }));
}

void HttpsFixtureServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFD_, POLLIN, 0}, {wakeFDs_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before the listener, so stopping wins over connections still in the queue. The
        // byte is left unread.
        if (fds[1].revents) return;
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

// Handles a single request per connection; a request body is not interpreted.
void HttpsFixtureServer::serve(int fd) {
    SSL* ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    // Used on each way out. SSL_free does not close a descriptor given by SSL_set_fd, so it is
    // closed here, after the shutdown message had its chance to go out.
    auto finish = [&] {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    };
    // A client that rejects the certificate fails here, before anything is logged, so requests()
    // shows nothing of it.
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        finish();
        return;
    }

    std::string head;
    char buffer[4096];
    // The blank line may be split between two reads, so the search covers all that has arrived.
    // The size limit ends the loop for a head that never finishes.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            finish();
            return;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }

    FixtureRequest request;
    {
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const auto firstSpace = requestLine.find(' ');
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path starts at 4 and has 6 - 3 -
        // 1 = 2 characters.
        const auto secondSpace = requestLine.find(' ', firstSpace + 1);
        request.method = requestLine.substr(0, firstSpace);
        request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        std::size_t position = lineEnd + 2;
        while (position < head.size()) {
            const std::size_t end = head.find("\r\n", position);
            if (end == std::string::npos || end == position) break;
            const std::string line = head.substr(position, end - position);
            const auto colon = line.find(':');
            // Names are stored in lower case so that the lookup of "range" works however the
            // client wrote it. A repeated header keeps its last value, and a line without a colon
            // is skipped.
            if (colon != std::string::npos) request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            position = end + 2;
        }
    }

    // The shared pointer lets the response be sent after the lock is released, even if route()
    // replaces it meanwhile.
    std::shared_ptr<const FixtureResponse> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        auto it = routes_.find(request.path);
        if (it != routes_.end()) found = it->second;
    }
    if (!found) found = std::make_shared<const FixtureResponse>(404, std::vector<std::pair<std::string, std::string>>{}, "not found");
    // Large bodies are served in place, never copied, so benchmarks measure the client alone.
    const FixtureResponse& response = *found;

    int status = response.status;
    std::string_view body = response.body;
    std::vector<std::pair<std::string, std::string>> headers = response.headers;
    const auto range = request.headers.find("range");
    if (status == 200 && response.honourRange && range != request.headers.end() && range->second.rfind("bytes=", 0) == 0) {
        const std::string spec = range->second.substr(6);
        const auto dash = spec.find('-');
        const std::size_t first = std::stoull(spec.substr(0, dash));
        // With a body of 1000 bytes, "bytes=100-199" gives 100 bytes; "bytes=900-" has nothing
        // after the dash and ends at 999, and "bytes=900-5000" is clamped to 999 below.
        std::size_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : body.size() - 1;
        // A range that starts at or past the end is ignored, and the whole body goes out with
        // status 200.
        if (first < body.size()) {
            last = std::min(last, body.size() - 1);
            const std::string total = response.contentRangeTotal.value_or(std::to_string(body.size()));
            headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total);
            body = body.substr(first, last - first + 1);
            status = 206;
        }
    }

    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (response.sendContentLength) {
        // The false length applies to whole 200 responses; a slice announces its real size. A
        // 10-byte body declared as 20 leaves the client waiting for 10 bytes when the connection
        // closes.
        const std::size_t declared = response.declaredLength && status == 200 ? *response.declaredLength : body.size();
        out += "Content-Length: " + std::to_string(declared) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";

    bool ok = writeAll(ssl, out);
    if (ok && request.method != "HEAD") {
        std::string_view rest = body;
        // Counted from the start of what is being sent, so for a range it is an offset in the
        // slice. A body no longer than this goes out without a pause.
        if (response.pauseAfter && *response.pauseAfter < rest.size()) {
            ok = writeAll(ssl, rest.substr(0, *response.pauseAfter));
            rest.remove_prefix(*response.pauseAfter);
            std::unique_lock<std::mutex> lock(mutex_);
            ++pausedCount_;
            pauseCV_.notify_all();
            // Waiting releases the mutex, so other connections and the test's own calls go on
            // during the pause.
            pauseCV_.wait(lock, [this] { return resumed_ || stopping_; });
        }
        if (ok) writeAll(ssl, rest);
    }
    ERR_clear_error();
    finish();
}

}  // namespace brenvik::testing

/*
 * Fetches blocklists over libcurl, checks them and compiles them into table files. checkURL and
 * download each set handlers on a Transfer and call run, which makes one libcurl request per hop.
 * Handlers stop a transfer by returning false and leave the reason in captured locals, which the
 * caller turns into a BlocklistError once run has returned. A cancellation object lets another
 * thread end the wait inside a request. The file helpers lower down work on finished files: verify
 * checks one against its release, compile builds a table from text, and replaceFile puts a file in
 * place by rename.
 */
#include "services/blocklist_downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#include "blocklist/blocklist_file.h"
#include "blocklist/blocklist_table.h"
#include "flow/uuid.h"
#include "platform/crypto.h"

namespace brenvik::services {

namespace {

// Goes into the printed form, as in "notABlocklist(html)". The last return covers a value that
// matches no enumerator.
std::string problemName(cg::BlocklistPreview::Problem problem) {
    using P = cg::BlocklistPreview::Problem;
    switch (problem) {
        case P::empty: return "empty";
        case P::html: return "html";
        case P::binary: return "binary";
        case P::adblock: return "adblock";
        case P::dnsmasq: return "dnsmasq";
        case P::unsupportedEntries: return "unsupportedEntries";
        case P::unrecognized: return "unrecognized";
    }
    return "unrecognized";
}

// The sentence for the user; problemName gives the short form of the same value.
std::string problemText(cg::BlocklistPreview::Problem problem) {
    using P = cg::BlocklistPreview::Problem;
    switch (problem) {
        case P::empty: return "The file is empty.";
        case P::html: return "This is a web page, not a list. Use the link to the raw file.";
        case P::binary: return "This isn't a text file.";
        case P::adblock:
            return "This is an Adblock filter list (||ads.example.com^), which Brenvik doesn't read yet. Look for the "
                   "publisher's hosts or domains version.";
        case P::dnsmasq:
            return "This is a dnsmasq configuration, which Brenvik doesn't read. Look for the publisher's hosts or "
                   "domains version.";
        case P::unsupportedEntries: return "This list is made of wildcards or address ranges, which Brenvik doesn't read yet.";
        case P::unrecognized:
            return "This doesn't look like a blocklist. Brenvik reads hosts files and lists with one domain or IP address "
                   "per line.";
    }
    return {};
}

// Changes only A to Z, whatever the locale, so schemes, hosts and header names compare the same on
// each system.
std::string lowerASCII(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The printed form ends in the error number: "fileReadNoSuchFile" with code 2 becomes
// "fileReadNoSuchFile(2)". The fixed sentence stands in when the system has no text for the code.
[[noreturn]] void throwFileError(const std::error_code& code, const std::string& printed) {
    throw BlocklistError::file(code.message().empty() ? "The file couldn't be read or written." : code.message(),
                               printed + "(" + std::to_string(code.value()) + ")");
}

// Reads errno, so it must come straight after the failed call, before another call can change it.
[[noreturn]] void throwErrno(const char* operation) {
    throwFileError(std::error_code(errno, std::generic_category()), operation);
}

// A file descriptor closed on every road out.
struct FileHandle {
    // A negative value means there is nothing to close, so the result of open can be wrapped
    // before it is checked.
    int fd = -1;
    explicit FileHandle(int f) : fd(f) {}
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, and by the second time the number may belong
    // to another file.
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

// The caller owns the descriptor and wraps it in a FileHandle. Each failure to open carries the
// same name, so the number in the printed form tells a missing file from a refused one.
int openForReading(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throwErrno("fileReadNoSuchFile");
    return fd;
}

// Calls consume with chunks of at most readChunk bytes until the end of the file.
template <typename Consume>
void readInChunks(int fd, Consume&& consume) {
    // One buffer serves all reads, so the view given to consume holds only until consume returns.
    std::string buffer(BlocklistDownloader::readChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal broke off the read before any byte came; trying again loses nothing.
            if (errno == EINTR) continue;
            throwErrno("fileReadUnknown");
        }
        if (n == 0) return;
        consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

// Transfers may start on several threads, and call_once makes the first one finish the global
// set-up before another goes on.
void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isLoopbackHost(std::string host) {
    host = lowerASCII(std::move(host));
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

struct URLInfo {
    std::string scheme;
    std::string host;
};

// Gives nothing when libcurl can't parse the text. With flags 0 no scheme is guessed, so
// "example.com/list.txt" gives nothing too.
std::optional<URLInfo> urlInfo(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<URLInfo> info;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            info = URLInfo{lowerASCII(scheme), host};
        }
        // Both pointers start as null, which curl_free accepts, so this holds when only one part
        // or neither was read.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return info;
}

// The Location of a redirect read against the address it came from.
std::optional<std::string> resolveRedirect(const std::string& base, const std::string& location) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> result;
    // Setting a second URL on the same handle resolves it against the first: "/new.txt" read
    // against an address ending in "/lists/old.txt" keeps scheme and host and replaces the whole
    // path.
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) result = std::string(text);
        curl_free(text);
    }
    curl_url_cleanup(handle);
    return result;
}

// Common libcurl codes get a fixed sentence and the rest libcurl's own text. The printed form
// keeps the number, so a time-out prints as "transfer(28)" however it is worded.
BlocklistError transferError(CURLcode code) {
    std::string description;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: description = "A server with the specified hostname could not be found."; break;
        case CURLE_COULDNT_CONNECT: description = "Could not connect to the server."; break;
        case CURLE_OPERATION_TIMEDOUT: description = "The request timed out."; break;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING: description = "The network connection was lost."; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            description = "An SSL error has occurred and a secure connection to the server cannot be made.";
            break;
        case CURLE_TOO_MANY_REDIRECTS: description = "Too many redirects occurred trying to open the address."; break;
        default: description = curl_easy_strerror(code); break;
    }
    return BlocklistError::transfer(description, "transfer(" + std::to_string(static_cast<int>(code)) + ")");
}

BlocklistError insecureRedirect() {
    return BlocklistError::transfer("The server sent the download to an address that isn't secure. Brenvik downloads lists over https only.",
                                    "insecureRedirect");
}

// One HTTP exchange, redirects followed by hand so that each target is checked first.
struct Response {
    // Stays 0 when the status line has no readable number, which the handlers in checkURL and
    // download refuse like any other unexpected status.
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
};

// Set the handlers first, then call run. They are called on the thread that called run, from
// inside libcurl's callbacks.
class Transfer {
public:
    // Both return false to stop the transfer early (not an error).
    std::function<bool(const Response&)> onResponse;
    // The view points into libcurl's buffer and must be used before the handler returns.
    std::function<bool(std::string_view)> onData;
    // expected is 0 while the size is unknown.
    std::function<void(curl_off_t received, curl_off_t expected)> onProgress;

    // Keeps a reference and a pointer, so both objects must outlive the Transfer. cancellation may
    // be null: the transfer then can't be cancelled.
    Transfer(const BlocklistTransferOptions& options, BlocklistCancellation* cancellation, long timeoutSeconds)
        : options_(options), cancellation_(cancellation), timeoutSeconds_(timeoutSeconds) {}

    // Runs to the end of the final response, or until a handler stops it. Throws BlocklistError.
    void run(std::string url, const std::vector<std::string>& requestHeaders) {
        ensureCurlInitialised();
        if (!BlocklistDownloader::isAllowedAddress(url)) throw insecureRedirect();
        for (int hop = 0;; ++hop) {
            // Hop 0 is the first request, so ten redirects are followed and an eleventh throws
            // before its request is sent.
            if (hop > 10) throw transferError(CURLE_TOO_MANY_REDIRECTS);
            const auto next = runOnce(url, requestHeaders);
            if (!next) return;
            // The target is judged together with the address that named it, so url may change only
            // after this check.
            if (!BlocklistDownloader::isAllowedAddress(*next, &url)) throw insecureRedirect();
            url = *next;
        }
    }

private:
    // Made anew for each hop on runOnce's stack and handed to the three callbacks as their user
    // pointer, so nothing of a redirect's answer reaches the next hop.
    struct State {
        Transfer* self;
        Response response;
        bool headersComplete = false;
        bool stoppedByHandler = false;
        std::optional<std::string> redirect;
        std::string currentURL;
    };

    static bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

    // libcurl passes one whole header line per call, the status line and the closing blank line
    // included. Returning length goes on; returning 0 makes libcurl end the transfer with a write
    // error, which runOnce then reads by way of the flags in State.
    static size_t headerCallback(char* data, size_t size, size_t count, void* user) {
        auto* state = static_cast<State*>(user);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.rfind("HTTP/", 0) == 0) {
            // One request can bring several header blocks, such as a 100 before the 200. Starting
            // afresh at each status line keeps only the headers of the last.
            state->response = Response{};
            state->headersComplete = false;
            const auto space = line.find(' ');
            if (space != std::string_view::npos) {
                long status = 0;
                // In "HTTP/1.1 206 Partial Content" parsing starts after the first space and stops
                // at the next, which gives 206.
                std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
                state->response.status = status;
            }
            return length;
        }
        if (line.empty()) {
            if (state->response.status >= 100 && state->response.status < 200) return length;  // an interim answer
            // From here on progressCallback may report.
            state->headersComplete = true;
            if (isRedirect(state->response.status)) {
                auto location = state->response.headers.find("location");
                // A redirect status without a Location falls through to onResponse like any other
                // status, so a bare 302 ends as "http(302)".
                if (location != state->response.headers.end()) {
                    state->redirect = resolveRedirect(state->currentURL, location->second);
                    // An empty string marks a Location that couldn't be resolved. redirect is
                    // still set, so runOnce reports a bad reply instead of taking the stop for a
                    // normal end.
                    if (!state->redirect) state->redirect = std::string();
                    return 0;  // nothing of a redirect's body is wanted
                }
            }
            if (state->self->onResponse && !state->self->onResponse(state->response)) {
                state->stoppedByHandler = true;
                return 0;
            }
            return length;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            // Names are stored in lower case, so "Content-Length" is found as "content-length". A
            // repeated header replaces the earlier value.
            state->response.headers[lowerASCII(std::string(line.substr(0, colon)))] = std::string(value);
        }
        return length;
    }

    // Follows the same rule as headerCallback: any result other than length ends the transfer.
    static size_t writeCallback(char* data, size_t size, size_t count, void* user) {
        auto* state = static_cast<State*>(user);
        const std::size_t length = size * count;
        if (state->redirect) return 0;
        if (state->self->onData && !state->self->onData(std::string_view(data, length))) {
            state->stoppedByHandler = true;
            return 0;
        }
        return length;
    }

    // libcurl calls this during the transfer, also while no data arrives. A non-zero result aborts
    // the request, which runOnce reports as cancelled.
    static int progressCallback(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
        auto* state = static_cast<State*>(user);
        if (state->self->cancellation_ && state->self->cancellation_->isCancelled()) return 1;
        if (state->headersComplete && !state->redirect && state->self->onProgress) state->self->onProgress(dlnow, dltotal);
        return 0;
    }

    // The redirect target when the answer was a redirect, else nothing.
    std::optional<std::string> runOnce(const std::string& url, const std::vector<std::string>& requestHeaders) {
        // Locals are destroyed in reverse order, so the multi handle goes before the easy handle,
        // which must already have been removed from it. Each path past curl_multi_add_handle
        // removes it first.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
        std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
        if (!easy || !multi) throw transferError(CURLE_OUT_OF_MEMORY);
        State state{this, {}, false, false, std::nullopt, url};

        curl_slist* headers = nullptr;
        for (const auto& h : requestHeaders) headers = curl_slist_append(headers, h.c_str());
        // libcurl does not copy the header list, so it has to live until the transfer has ended.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // A second bar next to isAllowedAddress: libcurl itself refuses other schemes such as file
        // or ftp.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Were libcurl to follow redirects itself, run would never see the targets and could not
        // check them.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its time-outs, which would hit the whole process in
        // a program with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &state);
        // Despite its name this turns progress on: without the 0, libcurl never calls
        // progressCallback.
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, timeoutSeconds_);
        // Idle time-out: fewer than one byte a second over the whole interval ends the request.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // With 60, a minute of near silence ends the request as a time-out, while a slow download
        // that keeps moving may take as long as it needs.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, timeoutSeconds_);
        // Loopback addresses are reached directly even when the environment names a proxy.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Brenvik");
        if (options_.certificateAuthorityPEM) {
            curl_blob blob{const_cast<char*>(options_.certificateAuthorityPEM->data()), options_.certificateAuthorityPEM->size(),
                           CURL_BLOB_COPY};
            // CURL_BLOB_COPY makes libcurl take its own copy, so blob may go out of scope right
            // after this call.
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        }

        curl_multi_add_handle(multi.get(), e);
        CURLM* m = multi.get();
        // attach refuses when cancel came first, and then no request is sent. curl_multi_wakeup is
        // the multi call that libcurl allows from another thread while this one waits in
        // curl_multi_poll.
        if (cancellation_ && !cancellation_->attach([m] { curl_multi_wakeup(m); })) {
            curl_multi_remove_handle(m, e);
            throw BlocklistError::cancelled();
        }
        struct Detach {
            BlocklistCancellation* c;
            ~Detach() {
                if (c) c->detach();
            }
        } detach{cancellation_};

        CURLcode result = CURLE_OK;
        for (;;) {
            int running = 0;
            curl_multi_perform(m, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
                // The outcome of the transfer comes only through this queue; curl_multi_perform
                // tells just how many transfers still run.
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            if (!running) break;
            if (cancellation_ && cancellation_->isCancelled()) break;
            // Sleeps until there is network activity, a wake-up or a second has passed, then the
            // loop looks at everything again.
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
        curl_multi_remove_handle(m, e);

        // The order of these checks matters. A cancel, a redirect and a handler's stop can each
        // leave a libcurl error in result, so the real reason is looked up first and result counts
        // only when none of them applies.
        if (cancellation_ && cancellation_->isCancelled()) throw BlocklistError::cancelled();
        if (state.redirect) {
            if (state.redirect->empty()) throw transferError(CURLE_WEIRD_SERVER_REPLY);
            return state.redirect;
        }
        // Looks the same to run as a normal end; the caller learns of the stop from what its
        // handler recorded.
        if (state.stoppedByHandler) return std::nullopt;
        if (result != CURLE_OK) throw transferError(result);
        return std::nullopt;
    }

    const BlocklistTransferOptions& options_;
    BlocklistCancellation* cancellation_;
    long timeoutSeconds_;
};

// The whole text must be a number: "+12" gives 12 and "-5" gives -5, while "12 kB", "*", an empty
// text or a value beyond 64 bits gives nothing.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> totalFromContentRange(const std::string& header) {
    std::vector<std::string_view> pieces;
    std::string_view rest(header);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed and the same
        // piece would be read for ever.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.empty()) return std::nullopt;
    return parseSignedDecimal(pieces.back());
}

}  // namespace

// ---- Errors ----

std::string BlocklistInstallError::errorDescription() const {
    switch (kind_) {
        case Kind::http:
            if (status_ == 404) return "The file wasn't found (HTTP 404).";
            return "The server answered with an error (HTTP " + std::to_string(status_) + ").";
        case Kind::notABlocklist: return problemText(problem_);
        case Kind::notAvailable: return "This list isn't available in this version of Brenvik.";
        // The size is written into the sentence, so it has to change together with the byte
        // limits.
        case Kind::tooLarge: return "The file is too large. Brenvik reads lists up to 64 MB.";
        case Kind::damaged: return "The downloaded file is damaged. Try again.";
        case Kind::tooManyEntries: return "The list has too many entries.";
        case Kind::noEntries: return "The file has no entries Brenvik can use.";
        case Kind::invalidURL: return "Enter the address of a list, starting with https://";
    }
    return {};
}

// A short, stable form with the status or problem in brackets, such as "http(404)";
// BlocklistError::install stores it next to the sentence for the user.
std::string BlocklistInstallError::printedForm() const {
    switch (kind_) {
        case Kind::http: return "http(" + std::to_string(status_) + ")";
        case Kind::notABlocklist: return "notABlocklist(" + problemName(problem_) + ")";
        case Kind::notAvailable: return "notAvailable";
        case Kind::tooLarge: return "tooLarge";
        case Kind::damaged: return "damaged";
        case Kind::tooManyEntries: return "tooManyEntries";
        case Kind::noEntries: return "noEntries";
        case Kind::invalidURL: return "invalidURL";
    }
    return {};
}

// Status and problem count only for the kinds that carry them: two http errors with 404 and 500
// differ, two tooLarge errors are equal.
bool BlocklistInstallError::operator==(const BlocklistInstallError& other) const {
    if (kind_ != other.kind_) return false;
    if (kind_ == Kind::http) return status_ == other.status_;
    if (kind_ == Kind::notABlocklist) return problem_ == other.problem_;
    return true;
}

// Keeps the install error itself beside its two texts, so callers can compare it instead of
// reading strings. The other kinds carry none.
BlocklistError BlocklistError::install(BlocklistInstallError error) {
    return BlocklistError(Kind::install, error, error.errorDescription(), error.printedForm());
}

BlocklistError BlocklistError::transfer(std::string description, std::string printedForm) {
    return BlocklistError(Kind::transfer, std::nullopt, std::move(description), std::move(printedForm));
}

BlocklistError BlocklistError::cancelled() { return BlocklistError(Kind::cancelled, std::nullopt, "cancelled", "cancelled"); }

BlocklistError BlocklistError::file(std::string description, std::string printedForm) {
    return BlocklistError(Kind::file, std::nullopt, std::move(description), std::move(printedForm));
}

// ---- Cancellation ----

void BlocklistCancellation::cancel() {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the wake-up, so the loop in runOnce finds the flag when its wait ends.
        cancelled_ = true;
        wake = wake_;
    }
    if (wake) wake();
}

// The flag and the wake function share one mutex, so a cancel is either seen here, giving false,
// or comes later and finds the function stored.
bool BlocklistCancellation::attach(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return false;
    wake_ = std::move(wake);
    return true;
}

void BlocklistCancellation::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = nullptr;
}

// ---- Downloader ----

BlocklistDownloader::BlocklistDownloader(BlocklistTransferOptions options) : options_(std::move(options)) {}

// The folder from the options wins, then the system's. The error_code overload doesn't throw when
// that folder is missing, and "/tmp" is used instead.
std::filesystem::path BlocklistDownloader::temporaryFolder() const {
    if (!options_.temporaryFolder.empty()) return options_.temporaryFolder;
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : folder;
}

bool BlocklistDownloader::isAllowedAddress(const std::string& url, const std::string* redirectedFrom) {
    const auto info = urlInfo(url);
    if (!info || info->host.empty()) return false;
    if (info->scheme == "https") return true;
    if (info->scheme != "http" || !isLoopbackHost(info->host)) return false;
    if (!redirectedFrom) return true;
    const auto from = urlInfo(*redirectedFrom);
    return from && isLoopbackHost(from->host);
}

// Judges a list by its first bytes, without storing anything. Throws an install error for a bad
// status, an oversized file or text that is no blocklist, and passes on what run throws.
BlocklistURLCheck BlocklistDownloader::checkURL(const std::string& url, BlocklistCancellation* cancellation) const {
    std::string buffer;
    buffer.reserve(probeByteCount);
    std::optional<std::int64_t> total;
    std::optional<int> failedStatus;
    bool reachedLimit = false;

    Transfer transfer(options_, cancellation, 60);
    transfer.onResponse = [&](const Response& response) {
        if (response.status != 200 && response.status != 206) {
            failedStatus = static_cast<int>(response.status);
            return false;
        }
        if (response.status == 206) {
            // In a 206 answer Content-Length counts only the part sent, so the size of the file
            // must come from Content-Range.
            auto range = response.headers.find("content-range");
            if (range != response.headers.end()) total = totalFromContentRange(range->second);
        } else {
            auto length = response.headers.find("content-length");
            if (length != response.headers.end()) {
                auto value = parseSignedDecimal(length->second);
                // A length of 0 is treated as unknown.
                if (value && *value >= 1) total = value;
            }
        }
        return true;
    };
    transfer.onData = [&](std::string_view chunk) {
        // Can't wrap below zero: the buffer never grows past probeByteCount, because only what
        // fits is appended.
        const std::size_t room = probeByteCount - buffer.size();
        buffer.append(chunk.substr(0, room));
        if (buffer.size() >= probeByteCount) {
            reachedLimit = true;
            return false;  // the rest of the file is never fetched
        }
        return true;
    };
    // The range asks for the first 65536 bytes. A server may ignore it and send everything with a
    // 200, which is why onData stops by itself. identity asks for plain bytes, as libcurl isn't
    // told to decode here.
    transfer.run(url, {"Range: bytes=0-65535", "Accept-Encoding: identity"});
    if (failedStatus) throw BlocklistError::install(BlocklistInstallError::http(*failedStatus));

    bool isWholeFile = false;
    // A filled probe is treated as part of a file, and its size is checked only if the server gave
    // one.
    if (reachedLimit) {
        if (total && *total > customListByteLimit) throw BlocklistError::install(BlocklistInstallError::tooLarge());
    } else if (!total) {
        isWholeFile = true;
    } else {
        if (*total > customListByteLimit) throw BlocklistError::install(BlocklistInstallError::tooLarge());
        // With a total of 5000, 5000 bytes received make a whole file and 1200 a part.
        isWholeFile = static_cast<std::int64_t>(buffer.size()) >= *total;
    }

    auto inspected = cg::BlocklistPreview::inspect(buffer, isWholeFile);
    if (auto* problem = std::get_if<cg::BlocklistPreview::Problem>(&inspected)) {
        throw BlocklistError::install(BlocklistInstallError::notABlocklist(*problem));
    }
    BlocklistURLCheck check;
    check.url = url;
    check.preview = std::get<cg::BlocklistPreview>(inspected);
    check.isWholeFile = isWholeFile;
    // Without a stated size a whole file is as long as what arrived, say 812 bytes. It stays empty
    // when the probe filled up and the server named no size.
    check.totalBytes = (!total && isWholeFile) ? std::optional<std::int64_t>(static_cast<std::int64_t>(buffer.size())) : total;
    return check;
}

// Gives the path of a finished temporary file, which the caller then owns and has to move or
// delete. On a throw the file is removed. Exactly maxBytes is still accepted.
std::filesystem::path BlocklistDownloader::download(const std::string& url, std::int64_t maxBytes, const Progress& onProgress,
                                                    BlocklistCancellation& cancellation) const {
    const auto destination = temporaryFolder() / (std::string(temporaryFilePrefix) + cg::UUID::random().uuidString());
    // Private from the first byte: the list may reveal what the user subscribes to.
    FileHandle file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd < 0) throwErrno("fileWriteUnknown");
    bool keep = false;
    // Set up only after open has succeeded: O_EXCL fails on an existing name, and that file must
    // not be deleted here.
    struct Cleanup {
        const std::filesystem::path& path;
        bool& keep;
        ~Cleanup() {
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{destination, keep};

    std::int64_t received = 0;
    bool exceeded = false;
    std::optional<int> failedStatus;
    std::optional<std::error_code> writeError;
    // Starts at a value no step can have, so the first report goes out even when the size is
    // unknown.
    int lastReported = -2;  // per mille; -1 stands for "size unknown"

    Transfer transfer(options_, &cancellation, static_cast<long>(options_.requestTimeout.count()));
    transfer.onResponse = [&](const Response& response) {
        // No range is requested, so only 200 brings the whole file. Stopping here also keeps an
        // error page out of the file.
        if (response.status != 200) {
            failedStatus = static_cast<int>(response.status);
            return false;
        }
        return true;
    };
    transfer.onData = [&](std::string_view chunk) {
        received += static_cast<std::int64_t>(chunk.size());
        // Counted before writing, so the chunk that crosses the limit never reaches the disk.
        if (received > maxBytes) {
            exceeded = true;
            return false;
        }
        while (!chunk.empty()) {
            const ssize_t n = ::write(file.fd, chunk.data(), chunk.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // Recorded instead of thrown, because an exception must not pass through libcurl's
                // C code. The errno is kept now, since later calls may change it.
                writeError = std::error_code(errno, std::generic_category());
                return false;
            }
            // write may take fewer bytes than it was given; the rest goes in the next round.
            chunk.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    transfer.onProgress = [&](curl_off_t now, curl_off_t expected) {
        if (!onProgress || now > maxBytes) return;
        // Reports go to the main thread; one per change of a tenth of a percent is plenty.
        const int step = expected < 1 ? -1 : static_cast<int>(std::min<double>(1.0, double(now) / double(expected)) * 1000);
        // At 1,234 of 10,000 bytes the step is 123; at 1,239 it is still 123 and nothing is sent;
        // at 1,245 it is 124 and a report goes out.
        if (step == lastReported) return;
        lastReported = step;
        onProgress(expected < 1 ? std::nullopt : std::optional<double>(std::min(1.0, double(now) / double(expected))));
    };

    try {
        transfer.run(url, {});
    } catch (const BlocklistError& error) {
        // run can also throw after the limit was hit, for instance when a cancel arrives at that
        // moment; the size is then the reason given.
        if (exceeded) throw BlocklistError::install(BlocklistInstallError::tooLarge());
        throw;
    }
    if (exceeded) throw BlocklistError::install(BlocklistInstallError::tooLarge());
    if (writeError) throwFileError(*writeError, "fileWriteUnknown");
    if (failedStatus) throw BlocklistError::install(BlocklistInstallError::http(*failedStatus));
    // A full disk may show only here, so the file is kept only after this has succeeded.
    if (::fsync(file.fd) != 0) throwErrno("fileWriteUnknown");
    keep = true;
    return destination;
}

// Reads in chunks, so memory use doesn't grow with the size of the file.
std::string BlocklistDownloader::sha256Hex(const std::filesystem::path& file) {
    FileHandle handle(openForReading(file));
    cg::platform::crypto::Sha256 hash;
    readInChunks(handle.fd, [&](std::string_view chunk) { hash.update(cg::platform::crypto::asBytes(chunk)); });
    const auto digest = hash.finish();
    return cg::platform::crypto::toHex(digest);
}

// Goes from cheap to costly: the size needs no reading, the hash reads the whole file, and the
// table is opened only once its bytes match the release. The first check that fails decides the
// error.
void BlocklistDownloader::verify(const std::filesystem::path& file, const cg::BlocklistRelease& release) {
    struct stat attributes {};
    if (::stat(file.c_str(), &attributes) != 0) throwErrno("fileReadNoSuchFile");
    if (static_cast<std::int64_t>(attributes.st_size) != release.byteSize) {
        throw BlocklistError::install(BlocklistInstallError::damaged());
    }
    // A plain text comparison, so the release must write its hash in the same letter case as
    // toHex.
    if (sha256Hex(file) != release.sha256) throw BlocklistError::install(BlocklistInstallError::damaged());
    std::shared_ptr<const cg::BlocklistTable> table;
    try {
        table = cg::BlocklistTable::open(file);
    } catch (const cg::BlocklistFileError& error) {
        // Not reported as damaged: the bytes matched the hash, so another download would bring the
        // same file.
        throw BlocklistError::file("The downloaded file isn't a list Brenvik can open.", error.description());
    }
    if (table->count() != release.entryCount) throw BlocklistError::install(BlocklistInstallError::damaged());
}

// Fills the output details from the subscription and hands over to the overload for several
// sources. The one date sets both the version text and the date field.
cg::BlocklistCompiler::Result BlocklistDownloader::compile(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           const cg::BlocklistSubscription& subscription, double date) {
    cg::BlocklistCompiler::Output output;
    output.id = subscription.id;
    output.name = subscription.name;
    output.version = cg::BlocklistVersion::stringForDate(date);
    output.matchSubdomains = subscription.matchSubdomains;
    output.date = date;
    if (subscription.customURL) output.sourceURLs = {*subscription.customURL};
    return compile(std::vector<std::filesystem::path>{source}, destination, output);
}

// Feeds all sources to one compiler, so they become one table under a single localEntryLimit.
// Compiler errors leave as BlocklistError.
cg::BlocklistCompiler::Result BlocklistDownloader::compile(const std::vector<std::filesystem::path>& sources,
                                                           const std::filesystem::path& destination,
                                                           const cg::BlocklistCompiler::Output& output) {
    try {
        cg::BlocklistCompiler compiler(localEntryLimit);
        for (const auto& source : sources) {
            FileHandle handle(openForReading(source));
            readInChunks(handle.fd, [&](std::string_view chunk) { compiler.consume(chunk); });
            // Each source ends its own last line: a list without a final line feed must not run
            // into the first line of the next.
            if (sources.size() > 1) compiler.consume("\n");
        }
        return compiler.write(destination, output);
    } catch (const cg::BlocklistCompilerError& error) {
        switch (error.code()) {
            case cg::BlocklistCompilerError::Code::tooManyEntries:
                throw BlocklistError::install(BlocklistInstallError::tooManyEntries());
            case cg::BlocklistCompilerError::Code::noEntries: throw BlocklistError::install(BlocklistInstallError::noEntries());
            case cg::BlocklistCompilerError::Code::metadataTooLarge:
                throw BlocklistError::file("The list's description is too long to be saved.", error.what());
        }
        // Reached only by a code the switch doesn't list, which goes on unchanged.
        throw;
    } catch (const std::system_error& error) {
        throwFileError(error.code(), "fileWriteUnknown");
    }
}

// Copies source beside destination and renames the copy over it, so a reader finds either the old
// file or the complete new one. source is left where it was.
void BlocklistDownloader::replaceFile(const std::filesystem::path& destination, const std::filesystem::path& source) {
    // Must be in the destination's own folder, since rename can't cross file systems. The source
    // may lie on another one, which is why it is copied first.
    const auto temporary = destination.parent_path() / ("." + cg::UUID::random().uuidString() + ".tmp");
    {
        FileHandle input(openForReading(source));
        FileHandle output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (output.fd < 0) throwErrno("fileWriteUnknown");
        try {
            readInChunks(input.fd, [&](std::string_view chunk) {
                while (!chunk.empty()) {
                    const ssize_t n = ::write(output.fd, chunk.data(), chunk.size());
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        // Throwing is fine here, unlike in download: no C code lies in between,
                        // and the catch below removes the partial copy.
                        throwErrno("fileWriteUnknown");
                    }
                    chunk.remove_prefix(static_cast<std::size_t>(n));
                }
            });
            // The data must be on disk before the rename, or a crash could leave the final name on
            // an incomplete file.
            if (::fsync(output.fd) != 0) throwErrno("fileWriteUnknown");
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno and hide why the rename failed.
        const int error = errno;
        ::unlink(temporary.c_str());
        throwFileError(std::error_code(error, std::generic_category()), "fileWriteUnknown");
    }
}

}  // namespace brenvik::services

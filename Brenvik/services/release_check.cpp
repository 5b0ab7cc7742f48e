/*
 * Asks a web service over HTTPS whether newer releases exist and tells the user through a
 * presenter. AppUpdateService starts a check, the client's serial worker fetches and interprets
 * the answer, and the result returns on the main queue to the handler chosen at the start.
 * Failures travel as values in the answer and the result, so each stage turns them into text or a
 * dialog. The flag that marks a check under way has no lock, so checks have to be started on the
 * main queue too.
 */
#include "services/release_check.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "services/app_version.h"

#ifndef BRENVIK_RELEASE_SERVICE_URL
#define BRENVIK_RELEASE_SERVICE_URL "https://www.corvane.com"
#endif
#ifndef BRENVIK_RELEASE_NOTES_URL
#define BRENVIK_RELEASE_NOTES_URL "https://www.corvane.com/brenvik/releases"
#endif

namespace brenvik::services {

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
constexpr long kTimeoutSeconds = 60;

struct Download {
    std::string bytes;
    bool tooLarge = false;
    const std::atomic<bool>* cancelled = nullptr;
};

// libcurl calls this for each chunk of the body. Returning less than it was offered makes the
// transfer fail, and tooLarge records why. With 65000 bytes held, a chunk of 600 would make 65600,
// over the 65536 limit, so it is refused whole.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const std::size_t length = size * count;
    if (download->bytes.size() + length > kMaxAnswerBytes) {
        download->tooLarge = true;
        return 0;
    }
    download->bytes.append(data, length);
    return length;
}

// libcurl calls this regularly during a transfer, and a nonzero return aborts it. A null flag
// means that the request cannot be cancelled.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* download = static_cast<Download*>(user);
    return download->cancelled && download->cancelled->load() ? 1 : 0;
}

// Percent-encodes every byte outside the unreserved URL characters, so "1.2+b" becomes "1.2%2Bb".
// The loop variable is unsigned because a negative char would index outside the hex digits.
std::string encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

// Looks at the transport error first, since status and body mean something only once the exchange
// has succeeded. A 200 answer has to carry an integer count; any other status may carry an error
// text for the user.
ReleaseCheckResult interpretReleaseCheckAnswer(const ReleaseCheckAnswer& answer) {
    using Error = ReleaseCheckAnswer::TransportError;
    switch (answer.error) {
        case Error::none: break;
        case Error::cannotConnect: return ReleaseCheckResult::failed("Cannot connect to server");
        case Error::timedOut: return ReleaseCheckResult::failed("Request timed out");
        case Error::notConnected: return ReleaseCheckResult::failed("No internet connection available");
        case Error::other: return ReleaseCheckResult::failed("Network error: " + answer.errorDescription);
    }
    if (answer.status == 200) {
        if (!answer.body) return ReleaseCheckResult::failed("Could not parse response");
        nlohmann::json json;
        try {
            json = nlohmann::json::parse(*answer.body);
        } catch (const nlohmann::json::parse_error& e) {
            return ReleaseCheckResult::failed(std::string("Failed to parse JSON: ") + e.what());
        }
        if (json.is_object()) {
            auto it = json.find("new_releases_count");
            // A count of 0 is a success without a newer release, and 2 is a success with one. A
            // count sent as the string "2" or as 2.5 is a failure.
            if (it != json.end() && it->is_number_integer()) return ReleaseCheckResult::success(it->get<std::int64_t>() > 0);
        }
        return ReleaseCheckResult::failed("Could not parse new_releases_count");
    }
    if (answer.body) {
        // With exceptions off, malformed text gives a discarded value, which is not an object, so
        // an HTML error page ends in the general message below.
        auto json = nlohmann::json::parse(*answer.body, nullptr, false);
        if (json.is_object()) {
            auto it = json.find("error");
            if (it != json.end() && it->is_string()) return ReleaseCheckResult::failed(it->get<std::string>());
        }
    }
    return ReleaseCheckResult::failed("Unknown error occurred");
}

// Trailing slashes are dropped from the base so that the path does not begin with a double slash.
std::string releaseCheckURL(const std::string& base, const std::string& buildNumber) {
    std::string root = base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + "/api/releases/check-new-updates?platform=linux&build_number=" + encode(buildNumber);
}

std::string CurlReleaseCheckClient::defaultServiceURL() {
    // A variable that is set but empty counts as unset.
    if (const char* value = std::getenv("BRENVIK_RELEASE_SERVICE_URL"); value && *value) return value;
    return BRENVIK_RELEASE_SERVICE_URL;
}

CurlReleaseCheckClient::CurlReleaseCheckClient(std::string base, std::shared_ptr<cg::platform::Queue> mainQueue)
    : base_(std::move(base)),
      mainQueue_(mainQueue ? std::move(mainQueue) : cg::platform::mainQueue()),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      worker_(std::make_unique<cg::platform::SerialQueue>("com.corvane.CorvaneGuard.release-check")) {}

// The flag has to be set before the worker goes: a running transfer then stops at its next
// progress call, where the wait could otherwise last until the timeout.
CurlReleaseCheckClient::~CurlReleaseCheckClient() {
    cancelled_->store(true);
    worker_.reset();
}

// The job holds copies of all it needs and not the client itself. Jobs share one serial worker, so
// overlapping calls run one after another.
void CurlReleaseCheckClient::checkNewUpdates(std::function<void(ReleaseCheckResult)> completion) {
    const std::string url = releaseCheckURL(base_, AppVersion::current().buildNumber);
    auto mainQueue = mainQueue_;
    auto cancelled = cancelled_;
    worker_->async([url, mainQueue, cancelled, completion = std::move(completion)]() mutable {
        auto result = interpretReleaseCheckAnswer(fetch(url, cancelled.get()));
        // Once the destructor has set the flag, the result is dropped and the completion is not
        // called.
        if (cancelled->load()) return;
        mainQueue->async([completion = std::move(completion), result] { completion(result); });
    });
}

ReleaseCheckAnswer CurlReleaseCheckClient::fetch(const std::string& url, const std::atomic<bool>* cancelled) {
    static std::once_flag once;
    // Global setup has to happen once, before the first handle, and fetch may be called from
    // several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    ReleaseCheckAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) {
        answer.error = ReleaseCheckAnswer::TransportError::other;
        answer.errorDescription = "the HTTP client could not start";
        return answer;
    }
    Download download;
    download.cancelled = cancelled;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
    // Without this, libcurl may use signals for timeouts, which is unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    // Progress reporting is off by default, and cancelling depends on it.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    const CURLcode code = curl_easy_perform(curl);
    long osErrno = 0;
    // Both values have to be read before the cleanup frees the handle.
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);

    using Error = ReleaseCheckAnswer::TransportError;
    if (code != CURLE_OK) {
        // Tested before the curl code, because an unreachable network can also surface as a failed
        // connection and would then be reported as a server problem.
        if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
            answer.error = Error::notConnected;
        } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) {
            answer.error = Error::cannotConnect;
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            answer.error = Error::timedOut;
        } else {
            answer.error = Error::other;
            // The size limit comes first, since libcurl itself would only describe a failed write.
            // Its error buffer can stay empty, and the generic text for the code then fills in.
            answer.errorDescription = download.tooLarge ? "the answer is too large"
                                      : errorBuffer[0]  ? errorBuffer
                                                        : curl_easy_strerror(code);
        }
        return answer;
    }
    // An empty body stays unset, so a 200 without content is reported as an unparsable response
    // and not as a JSON syntax error.
    if (!download.bytes.empty()) answer.body = std::move(download.bytes);
    return answer;
}

namespace {
std::mutex gSharedMutex;
std::shared_ptr<AppUpdateService> gShared;
}  // namespace

std::shared_ptr<AppUpdateService> AppUpdateService::create(std::shared_ptr<ReleaseCheckClient> client,
                                                           std::shared_ptr<UpdatePresenter> presenter,
                                                           std::shared_ptr<cg::platform::Queue> mainQueue) {
    // The private constructor rules out make_shared. The object has to be owned by a shared_ptr,
    // because weak_from_this yields nothing usable otherwise.
    return std::shared_ptr<AppUpdateService>(
        new AppUpdateService(std::move(client), std::move(presenter), std::move(mainQueue)));
}

AppUpdateService::AppUpdateService(std::shared_ptr<ReleaseCheckClient> client, std::shared_ptr<UpdatePresenter> presenter,
                                   std::shared_ptr<cg::platform::Queue> mainQueue)
    : client_(std::move(client)),
      presenter_(std::move(presenter)),
      mainQueue_(mainQueue ? std::move(mainQueue) : cg::platform::mainQueue()) {}

// Returns a copy taken under the lock, so the caller's service survives a later setShared. It is
// null until one is set.
std::shared_ptr<AppUpdateService> AppUpdateService::shared() {
    std::lock_guard lock(gSharedMutex);
    return gShared;
}

void AppUpdateService::setShared(std::shared_ptr<AppUpdateService> service) {
    std::lock_guard lock(gSharedMutex);
    gShared = std::move(service);
}

std::string AppUpdateService::releaseNotesURL() { return BRENVIK_RELEASE_NOTES_URL; }

// A request made during a check is dropped, not queued, even when the running one is in the
// background and the new one comes from the user. The weak pointer keeps a pending request from
// prolonging the service's life.
void AppUpdateService::check(void (AppUpdateService::*handler)(const ReleaseCheckResult&)) {
    if (checking_) return;
    checking_ = true;
    std::weak_ptr<AppUpdateService> weak = weak_from_this();
    client_->checkNewUpdates([weak, handler](ReleaseCheckResult result) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the handler runs, so the handler may start another check.
        self->checking_ = false;
        ((*self).*handler)(result);
    });
}

void AppUpdateService::checkInBackground() { check(&AppUpdateService::handleBackgroundCheckResult); }
void AppUpdateService::checkByUser() { check(&AppUpdateService::handleUserCheckResult); }

void AppUpdateService::handleBackgroundCheckResult(const ReleaseCheckResult& result) {
    if (!result.succeeded()) {
        cg::Logger::error("Error checking for updates in background: " + result.failure);
        return;
    }
    if (*result.hasNewerRelease && presenter_) presenter_->showNewerReleaseAvailable(releaseNotesURL());
}

void AppUpdateService::handleUserCheckResult(const ReleaseCheckResult& result) {
    if (!result.succeeded()) {
        cg::Logger::error("Error checking for updates: " + result.failure);
        std::weak_ptr<AppUpdateService> weak = weak_from_this();
        // The failure is shown in a later turn of the main queue, after this handler has returned,
        // and only if the service still exists by then.
        mainQueue_->async([weak] {
            auto self = weak.lock();
            if (self && self->presenter_) self->presenter_->showUpdateCheckFailed();
        });
        return;
    }
    if (!presenter_) return;
    if (*result.hasNewerRelease) {
        presenter_->showNewerReleaseAvailable(releaseNotesURL());
    } else {
        presenter_->showUpToDate();
    }
}

}  // namespace brenvik::services

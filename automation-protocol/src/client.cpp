#include "automation/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace automation {

namespace {

namespace fs = std::filesystem;
using Clock = AutomationClient::Clock;

// What the payload holds depends on the case: a URL, a file problem, a version or free text. It
// must already be fit to show, as it is pasted in unchanged.
std::string describe(AutomationClientError::Case errorCase, const std::optional<std::string>& payload) {
    using Case = AutomationClientError::Case;
    const std::string text = payload.value_or("");
    switch (errorCase) {
        case Case::untrustedServer:
            return "Another program is answering on Brenvik's port (" + text +
                   "), so the access token wasn't sent. Quit it, or restart Brenvik so it picks another port.";
        case Case::incompatible:
            // The one case where a missing payload changes the sentence: "2.1" gives "the running
            // Brenvik 2.1.", none gives "the running Brenvik." with no stray space.
            return "This tool doesn't match the running Brenvik" + (payload ? " " + *payload : std::string()) +
                   ". Use the brenvik-mcp or brenvik-cli installed with the Brenvik you run.";
        case Case::invalidResponse:
            return "Brenvik sent an unexpected response: " + text;
        case Case::connectionFailed:
            return "Couldn't reach Brenvik: " + text;
        case Case::notEnabled:
            return "Brenvik's MCP & Command Line server is off. Turn it on in Brenvik › Settings › MCP.";
        case Case::turnedOff:
            return "Brenvik's MCP & Command Line server is turned off. Turn it on in Brenvik › Settings › MCP.";
        case Case::notRunning:
            return "Brenvik is not running.";
        case Case::serverNotResponding:
            return "Brenvik is running, but its MCP & Command Line server isn't answering. Check Brenvik › Settings › MCP.";
        case Case::appNotFound:
            return "Brenvik couldn't be found. Install it in /usr or /opt, then turn on Settings › MCP.";
        case Case::launchTimedOut:
            return "Brenvik didn't start its MCP & Command Line server in time. Open Brenvik and check Settings › MCP.";
        case Case::endpointUnreadable:
            return "Brenvik's server file " + text + ". Turn the server off and on in Brenvik › Settings › MCP to write it again.";
        case Case::healthCheckUnanswered:
            return "Brenvik did not answer its health check at " + text +
                   " in time: it may be busy or stuck. Wait and try again, or restart Brenvik.";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // still warn when a new case lacks its text.
    return text;
}

// Where requests for an endpoint may go: plain http to 127.0.0.1 on a real port, nowhere else.
struct LoopbackTarget {
    std::uint16_t port = 0;
    std::string basePath;

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port) + basePath + std::string(path);
    }
};

// The host is compared as text, so "localhost" and "[::1]" are refused along with https and a URL
// that names no port. An empty result means no request may be made at all.
std::optional<LoopbackTarget> loopbackTarget(const AutomationEndpoint& endpoint) {
    const auto url = endpoint.baseURL();
    // The range test has to come before the cast to 16 bits below, where 70000 would wrap to 4464
    // and name a different port.
    if (!url || url->scheme != "http" || url->host != "127.0.0.1" || !url->port || *url->port == 0 || *url->port > 65535) {
        return std::nullopt;
    }
    LoopbackTarget target;
    target.port = static_cast<std::uint16_t>(*url->port);
    // Without a query or fragment find_first_of returns npos and the whole path is kept.
    // "/v1/?x=1" is cut to "/v1/", then the loop makes it "/v1"; a bare "/" ends up empty.
    target.basePath = url->path.substr(0, url->path.find_first_of("?#"));
    while (target.basePath.ends_with('/')) target.basePath.pop_back();
    return target;
}

// Header values come from files and agents: control characters would split the header.
std::string headerSafe(std::string_view value) {
    std::string result;
    result.reserve(value.size());
    for (char c : value) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would fail the
        // test below; as unsigned they are 0x80 and up and are kept. "a\r\nb" becomes "ab", and
        // tabs go too.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) result += c;
    }
    return result;
}

// Called by the constructor and again by each request. The once flag keeps threads from running
// libcurl's global setup at the same time.
void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Result of one transfer. Read status only when the outcome is replied and error only when it is
// failed; body can hold part of a reply after any other outcome.
struct HTTPExchange {
    // A reply of any HTTP status, 401 and 500 included, counts as replied; judging the status is
    // left to the caller.
    enum class Outcome { replied, failed, tooLarge, cancelled, untrustedPeer };
    Outcome outcome = Outcome::failed;
    long status = 0;
    std::string body;
    std::string error;
    // Connected or not, nothing answered within the time allowed.
    bool timedOut = false;
};

// Decides, from the server and client ports of the connection, whether it may carry the request.
using PeerCheck = std::function<bool(std::uint16_t serverPort, std::uint16_t clientPort)>;

// Shared between performRequest and its libcurl callbacks. It borrows what it points to, all of
// which must outlive the transfer. The two flags record why a callback stopped it, which the
// libcurl result code alone doesn't tell.
struct TransferContext {
    std::string* body;
    std::size_t limit;
    bool tooLarge = false;
    const std::stop_token* stop;
    const PeerCheck* peerCheck = nullptr;
    bool untrustedPeer = false;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* context = static_cast<TransferContext*>(user);
    const std::size_t bytes = size * count;
    // Subtracting can't wrap, because the body never grows past limit, while adding the sizes
    // might. With a limit of 100 and 90 bytes held, 10 more are taken and 11 are refused.
    if (bytes > context->limit - context->body->size()) {
        context->tooLarge = true;
        // Reporting fewer bytes than were delivered makes libcurl end the transfer with a write
        // error; the flag set above tells this apart from other failures.
        return 0;
    }
    context->body->append(data, bytes);
    return bytes;
}

// libcurl calls this repeatedly during a transfer, also while it waits for data. A non-zero result
// aborts it, which is how a stop request ends a request in flight.
int checkCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* context = static_cast<TransferContext*>(user);
    return context->stop->stop_requested() ? 1 : 0;
}

// Runs once the connection is made and before any byte of the request is sent.
int checkPeer(void* user, char*, char*, int serverPort, int clientPort) {
    auto* context = static_cast<TransferContext*>(user);
    // libcurl hands the ports over as int. The range tests run first, so the casts can't change a
    // value and a port of 0 or -1 is refused without asking peerCheck.
    const bool trusted = serverPort > 0 && serverPort <= 0xffff && clientPort > 0 && clientPort <= 0xffff &&
                         (*context->peerCheck)(static_cast<std::uint16_t>(serverPort), static_cast<std::uint16_t>(clientPort));
    if (trusted) return CURL_PREREQFUNC_OK;
    // An abort here yields the same libcurl code as a cancelled transfer, so this flag is what
    // tells the two apart.
    context->untrustedPeer = true;
    return CURL_PREREQFUNC_ABORT;
}

// The server answers a client that only stopped sending, and drops the call of one that resets
// the connection: a call given up (cancelled, timed out) closes with a reset, so the app stops
// its work for it.
int resetOnClose(void*, curl_socket_t socket, curlsocktype) {
    // Linger switched on with a time of 0 makes close() drop unsent data and send a reset. It
    // applies to each connection, finished ones too, but by then the reply has been read in full.
    const linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    return CURL_SOCKOPT_OK;
}

// One request to a loopback URL: no proxy from the environment, no redirects, http only, no
// cookies or credentials kept, a hard cap on the bytes read.
HTTPExchange performRequest(const std::string& url, const std::string* postBody, const std::vector<std::string>& headers,
                            double timeoutSeconds, std::size_t maxBytes, const std::stop_token& stop,
                            const PeerCheck* peerCheck = nullptr) {
    ensureCurlInitialised();
    HTTPExchange exchange;
    // A new handle for each request, so no connection or state carries over between calls. Its
    // cleanup when the function returns also closes the connection.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        exchange.error = "couldn't create an HTTP request";
        return exchange;
    }
    CURL* curl = handle.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // Filled by position, so the order must follow the fields of TransferContext: body, limit,
    // tooLarge, stop, peerCheck.
    TransferContext context{&exchange.body, maxBytes, false, &stop, peerCheck};
    // 0.25 seconds becomes 250. libcurl takes 0 as no limit, so timeoutSeconds must not round down
    // to 0 milliseconds.
    const auto timeoutMs = static_cast<long>(std::llround(timeoutSeconds * 1000.0));

    curl_slist* headerList = nullptr;
    for (const auto& header : headers) headerList = curl_slist_append(headerList, header.c_str());
    // libcurl doesn't copy the list, so the guard has to keep it alive until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headerList, &curl_slist_free_all);

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The asterisk matches every host, so proxy variables in the environment can't route the
    // request through another machine.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &resetOnClose);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
    // Ends the transfer early when the server declares a length over the cap. A reply without a
    // declared length gets past this and is stopped by collectBody.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    // Despite its name this turns the progress callback on: with libcurl's default of 1,
    // checkCancelled would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &checkCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
    if (headerList) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    if (peerCheck) {
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &checkPeer);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &context);
    }
    if (postBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The body isn't copied, so it must stay unchanged until the transfer returns. Its size is
        // set separately, so libcurl doesn't look for a terminating zero.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    }

    const CURLcode result = curl_easy_perform(curl);
    // Tested before the result code: a refused peer also ends as an aborted callback, and would
    // pass for a cancellation if stop had been requested meanwhile.
    if (context.untrustedPeer) {
        exchange.outcome = HTTPExchange::Outcome::untrustedPeer;
    } else if (result == CURLE_OK) {
        exchange.outcome = HTTPExchange::Outcome::replied;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.status);
    } else if (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
        exchange.outcome = HTTPExchange::Outcome::cancelled;
    } else if (context.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        // Covers both ways to exceed the cap: the declared length, which has its own result code,
        // and the bytes counted by collectBody, which sets the flag.
        exchange.outcome = HTTPExchange::Outcome::tooLarge;
    } else {
        exchange.outcome = HTTPExchange::Outcome::failed;
        // The buffer holds the detailed message when libcurl wrote one; otherwise the general text
        // for the code is used.
        exchange.error = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
        exchange.timedOut = result == CURLE_OPERATION_TIMEDOUT;
    }
    return exchange;
}

void interruptibleSleep(Clock::duration duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wake-up doesn't end the sleep: only the elapsed
    // duration or a stop request does. Nobody else needs to notify, so the mutex and condition can
    // be local.
    wake.wait_for(lock, stop, duration, [] { return false; });
}

void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw AutomationClientCancelled();
}

// Judges only what the file says: it was read, the server is on and the protocol version matches
// exactly. Whether anything answers is for isHealthy to find out.
bool isUsable(const std::optional<AutomationEndpoint>& endpoint) {
    return endpoint && endpoint->enabled && endpoint->protocolVersion == AutomationProtocol::version;
}

// The failure an unusable endpoint file stands for; problem: why a file that is there was not taken.
[[noreturn]] void throwFileFailure(const std::optional<AutomationEndpoint>& endpoint, const fs::path& file,
                                   const std::string& problem) {
    // The order of these tests decides the message. A problem text means there is a file that
    // couldn't be taken; without one, the absent endpoint is reported as a server never enabled.
    if (!endpoint && !problem.empty()) throw AutomationClientError::endpointUnreadable(file.string() + " can't be read: " + problem);
    if (!endpoint) throw AutomationClientError::notEnabled();
    if (!endpoint->enabled) throw AutomationClientError::turnedOff();
    // Reached by elimination: the file was read and is enabled, so the version must differ. That
    // holds only if callers pass an endpoint that failed isUsable.
    throw AutomationClientError::incompatible(endpoint->appVersion);
}

}  // namespace

// Members are initialised in the order they are declared, so description_ must be declared after
// case_ and payload_. It reads payload_ because the parameter has been moved from by then.
AutomationClientError::AutomationClientError(Case errorCase, std::optional<std::string> payload)
    : case_(errorCase), payload_(std::move(payload)), description_(describe(case_, payload_)) {}

void PosixSpawnAppLauncher::launch(const fs::path& app) {
    std::string program = app.string();
    std::string argument(AutomationProtocol::launchArgument);
    // posix_spawn takes mutable char pointers and a null at the end, hence the local strings,
    // which must live until it returns.
    char* arguments[] = {program.data(), argument.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The app gets /dev/null for its three standard streams, so it can't read the client's input
    // or mix its own output into the client's.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Closes descriptors from 3 up in the child, so the app doesn't hold the client's pipes and
    // sockets open after the client ends. The call exists from glibc 2.34 on, hence the condition.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals both survive an exec. The empty mask unblocks them all and the
    // defaults set undoes ignored ones, so the app doesn't start with the client's signal setup.
    // SIGKILL and SIGSTOP are left out because their action can't be changed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own session: the terminal's hang-up or Ctrl-C for the client never reaches the app.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // Returns the error number directly rather than through errno. The program is taken as a path
    // and not searched for in PATH.
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw AutomationClientError::connectionFailed("couldn't open " + program + ": " +
                                                      std::generic_category().message(error));
    }
    // Waits for the child so that it doesn't stay a zombie if it exits before the client. Detached
    // because the app may run far longer than the call that launched it; pid is copied, as this
    // function's locals are soon gone.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Kept behind a pointer because a mutex and atomics can't be moved, while the client can. A
// moved-from client has no State, so it may only be assigned to or destroyed.
struct AutomationClient::State {
    fs::path endpointFile;
    std::optional<fs::path> appURL;
    std::string clientName;
    AutomationServerVerification verification;
    Services services;
    // The timeouts are atomic because the setters may run while another thread is in a call. A
    // wait already under way keeps the value it was given.
    std::atomic<double> launchTimeout{defaultLaunchTimeout};
    std::atomic<double> startupTimeout{defaultStartupTimeout};

    // One launch at a time; a caller that waited re-checks before launching.
    std::mutex launchMutex;
    std::condition_variable_any launchChanged;
    bool launchInProgress = false;
};

AutomationClient::AutomationClient(fs::path endpointFile, std::optional<fs::path> appURL, std::string clientName,
                                   AutomationServerVerification verification, Services services)
    : state_(std::make_unique<State>()) {
    state_->endpointFile = std::move(endpointFile);
    state_->appURL = std::move(appURL);
    state_->clientName = std::move(clientName);
    state_->verification = std::move(verification);
    // The system inspector isn't owned here, so the shared pointer gets a deleter that does
    // nothing.
    if (!services.inspector) {
        services.inspector = std::shared_ptr<const AutomationProcessInspector>(&AutomationProcessInspector::system(),
                                                                               [](const AutomationProcessInspector*) {});
    }
    if (!services.launcher) services.launcher = std::make_shared<PosixSpawnAppLauncher>();
    if (!services.now) services.now = [] { return Clock::now(); };
    if (!services.sleep) services.sleep = &interruptibleSleep;
    // Stored only after the gaps are filled, so the rest of the code uses these four services
    // without testing them for null.
    state_->services = std::move(services);
    ensureCurlInitialised();
}

// Defined here, where State is complete; unique_ptr couldn't delete it where the type is only
// declared.
AutomationClient::~AutomationClient() = default;
AutomationClient::AutomationClient(AutomationClient&&) noexcept = default;
AutomationClient& AutomationClient::operator=(AutomationClient&&) noexcept = default;

AutomationClient AutomationClient::forCurrentTool(std::string clientName) {
    return forCurrentTool(std::move(clientName), AutomationAppLocator::processEnvironment(),
                          AutomationAppLocator::currentExecutableURL());
}

AutomationClient AutomationClient::forCurrentTool(std::string clientName, const AutomationAppLocator::Environment& environment,
                                                  const fs::path& executableURL, Services services) {
    const auto host = AutomationAppLocator::hostApp(environment, executableURL);
    fs::path file = AutomationAppLocator::endpointFile(environment, host);
    // Presence counts here, even with an empty value.
    const bool redirectedFile = environment.contains(AutomationAppLocator::endpointFileVariable);
    const bool namedApp = environment.contains(AutomationAppLocator::appVariable);
    // A redirected endpoint file with no named app is the one combination that skips this branch.
    // Naming the app as well brings back the check of its bundle identifier and the ability to
    // launch it.
    if (!redirectedFile || namedApp) {
        return AutomationClient(std::move(file), host, std::move(clientName),
                                AutomationServerVerification::app(AutomationAppLocator::bundleIdentifier(host)),
                                std::move(services));
    }
    // Without an app path nothing can be launched: a call that asks for it ends in appNotFound.
    return AutomationClient(std::move(file), std::nullopt, std::move(clientName),
                            AutomationServerVerification::listeningProcess(), std::move(services));
}

const fs::path& AutomationClient::endpointFile() const { return state_->endpointFile; }
const std::optional<fs::path>& AutomationClient::appURL() const { return state_->appURL; }
const std::string& AutomationClient::clientName() const { return state_->clientName; }
const AutomationServerVerification& AutomationClient::verification() const { return state_->verification; }
double AutomationClient::launchTimeout() const { return state_->launchTimeout.load(); }
void AutomationClient::setLaunchTimeout(double seconds) { state_->launchTimeout.store(seconds); }
double AutomationClient::startupTimeout() const { return state_->startupTimeout.load(); }
void AutomationClient::setStartupTimeout(double seconds) { state_->startupTimeout.store(seconds); }

double AutomationClient::clampedRequestTimeout(double seconds) {
    // NaN fails both comparisons below and would be returned as it is, so it is caught first.
    // Infinity needs no test of its own and becomes the maximum.
    if (std::isnan(seconds)) return maximumRequestTimeout;
    if (seconds < minimumRequestTimeout) return minimumRequestTimeout;
    if (seconds > maximumRequestTimeout) return maximumRequestTimeout;
    return seconds;
}

Clock::time_point AutomationClient::deadlineAfter(Clock::time_point now, double seconds) {
    // Written as a negation so that NaN is caught together with zero and negative values: each
    // gives a deadline that has already come.
    if (!(seconds > 0)) return now;
    const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count();
    // Converting a huge or infinite number of seconds to clock ticks would overflow, so whatever
    // doesn't fit before the clock's end becomes its last time point.
    if (seconds >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

AutomationCallResponse AutomationClient::call(std::string_view tool, const AutomationJSON& arguments,
                                              const std::optional<std::string>& client, bool launching, double timeout,
                                              std::stop_token stop) const {
    const std::string name = client.value_or(state_->clientName);
    const AutomationEndpoint endpoint = reachableEndpoint(launching, stop);
    try {
        return send(endpoint, tool, arguments, name, timeout, stop);
    } catch (const AutomationClientError& error) {
        // Matches the exact payload that send gives for status 401; other bad replies carry longer
        // text, such as "HTTP 500". Timeouts and lost connections aren't repeated, so a tool that
        // may already have run isn't run twice.
        if (error.errorCase() != AutomationClientError::Case::invalidResponse || error.payload() != "401") throw;
    }
    // The token in hand was stale: read the file afresh, never launching, and try once more.
    const AutomationEndpoint fresh = reachableEndpoint(false, stop);
    // Outside the try block, so a second 401 goes to the caller instead of looping.
    return send(fresh, tool, arguments, name, timeout, stop);
}

// The quiet form of reachableEndpoint: one round of file, health and process checks, with an empty
// result instead of an error saying which one failed.
std::optional<AutomationEndpoint> AutomationClient::verifiedEndpoint(std::stop_token stop) const {
    auto endpoint = AutomationEndpoint::read(state_->endpointFile);
    if (!isUsable(endpoint)) return std::nullopt;
    if (isHealthy(*endpoint, stop) && isServedByBrenvik(*endpoint)) return endpoint;
    return std::nullopt;
}

AutomationEndpoint AutomationClient::reachableEndpoint(bool launching, std::stop_token stop) const {
    throwIfCancelled(stop);
    std::string problem;
    const auto endpoint = AutomationEndpoint::read(state_->endpointFile, &problem);
    // Comes before any launch: with no usable file, or with the server switched off, the call
    // fails here even when launching is allowed.
    if (!isUsable(endpoint)) throwFileFailure(endpoint, state_->endpointFile, problem);
    if (isHealthy(*endpoint, stop) && isServedByBrenvik(*endpoint)) return *endpoint;
    // A cancelled probe looks like an unhealthy server, so without this check a cancelled call
    // could go on to launch the app.
    throwIfCancelled(stop);

    const auto& verification = state_->verification;
    // Running means the process the endpoint file names is this very program file: another
    // copy of the program run by the same user is not the app whose server the file describes.
    auto appIsRunning = [&](const std::optional<AutomationEndpoint>& named) {
        if (verification.kind != AutomationServerVerification::Kind::app || !state_->appURL || !named || !named->pid) return false;
        const auto pids = state_->services.inspector->runningApps(*state_->appURL);
        // If the file names pid 4120 and the inspector lists only 3900, the app counts as not
        // running and a launch may follow.
        return std::find(pids.begin(), pids.end(), *named->pid) != pids.end();
    };
    // The app is already up, so no second copy is started; its server gets the startup timeout to
    // begin answering.
    if (appIsRunning(endpoint)) return waitForServer(startupTimeout(), AutomationClientError::serverNotResponding(), stop);
    if (!launching) throw AutomationClientError::notRunning();
    if (!state_->appURL) throw AutomationClientError::appNotFound();

    {
        std::unique_lock lock(state_->launchMutex);
        // Returns false only when stop was requested while another launch was still under way. The
        // flag isn't this call's then, so it must leave before setting it.
        if (!state_->launchChanged.wait(lock, stop, [&] { return !state_->launchInProgress; })) {
            throw AutomationClientCancelled();
        }
        // A flag marks the turn instead of a held mutex, so the lock is free during the long wait
        // and waiting calls can still be cancelled.
        state_->launchInProgress = true;
    }
    // Gives the turn back however the function is left, by return or exception. Without it one
    // failed launch would block later ones for good.
    struct Release {
        State& state;
        ~Release() {
            {
                std::lock_guard lock(state.launchMutex);
                state.launchInProgress = false;
            }
            state.launchChanged.notify_all();
        }
    } release{*state_};

    // Another call may have launched the app while this one waited for its turn.
    if (auto ready = verifiedEndpoint(stop)) return *ready;
    // Reads the file again because a launch by another call may have written a new pid since the
    // first read.
    if (appIsRunning(AutomationEndpoint::read(state_->endpointFile))) return waitForServer(startupTimeout(), AutomationClientError::serverNotResponding(), stop);
    state_->services.launcher->launch(*state_->appURL);
    return waitForServer(launchTimeout(), AutomationClientError::launchTimedOut(), stop);
}

AutomationEndpoint AutomationClient::waitForServer(double timeout, const AutomationClientError& failure,
                                                   std::stop_token stop) const {
    const auto& services = state_->services;
    // Zero, negative and NaN timeouts fail at once, without a single probe.
    if (!(timeout > 0)) throw failure;
    const auto deadline = deadlineAfter(services.now(), timeout);
    std::optional<std::string> untrustedURL;
    // The last probe took the connection but never answered: the app is there, not starting.
    std::optional<std::string> unansweredURL;
    // The deadline is tested only between rounds, so the wait can overrun by one probe and one
    // sleep. The file is read in each round because a starting app may write a new port or token.
    while (services.now() < deadline) {
        throwIfCancelled(stop);
        const auto endpoint = AutomationEndpoint::read(state_->endpointFile);
        if (isUsable(endpoint)) {
            bool unanswered = false;
            const bool healthy = isHealthy(*endpoint, stop, &unanswered);
            if (healthy && isServedByBrenvik(*endpoint)) return *endpoint;
            // Something answers there, but it is not the app.
            if (healthy) untrustedURL = endpoint->url;
            // Overwritten by each probe, so an earlier silence is forgotten once the server
            // refuses or replies. untrustedURL, in contrast, stays set until the wait ends.
            unansweredURL = unanswered ? std::optional<std::string>(endpoint->url) : std::nullopt;
        } else {
            std::string problem;
            // The second read fetches the reason, and lets a file that was just being replaced
            // pass: if it is usable now, the loop sleeps and probes it in the next round. Two
            // failures in a row end the wait.
            const auto again = AutomationEndpoint::read(state_->endpointFile, &problem);
            if (!isUsable(again)) throwFileFailure(again, state_->endpointFile, problem);
        }
        throwIfCancelled(stop);
        services.sleep(pollInterval, stop);
        throwIfCancelled(stop);
    }
    // The most specific finding wins: a stranger on the port, then a silent server, then the
    // caller's general failure.
    if (untrustedURL) throw AutomationClientError::untrustedServer(*untrustedURL);
    if (unansweredURL) throw AutomationClientError::healthCheckUnanswered(*unansweredURL);
    throw failure;
}

bool AutomationClient::isHealthy(const AutomationEndpoint& endpoint, std::stop_token stop, bool* unanswered) const {
    const auto target = loopbackTarget(endpoint);
    // Leaves unanswered untouched, so a caller that passes it must set it beforehand.
    if (!target) return false;
    const HTTPExchange exchange =
        performRequest(target->url(AutomationProtocol::healthPath), nullptr, {}, probeTimeout, maxHealthBytes, stop);
    if (unanswered) *unanswered = exchange.timedOut;
    if (exchange.outcome != HTTPExchange::Outcome::replied || exchange.status != 200) return false;
    try {
        const AutomationHealth health = AutomationHealth::decode(exchange.body);
        // A 200 with ok set isn't enough: another local service could answer that way, so the app
        // name has to match too.
        return health.ok && health.app == AutomationHealth::appName;
    } catch (const JSONDecodingError&) {
        return false;
    }
}

bool AutomationClient::isServedByBrenvik(const AutomationEndpoint& endpoint) const {
    if (!endpoint.pid || *endpoint.pid < 1) return false;
    const auto target = loopbackTarget(endpoint);
    if (!target) return false;
    const auto& inspector = *state_->services.inspector;
    // The pid comes from a file that may be out of date, so the inspector has to confirm it
    // together with the port before it counts.
    if (!inspector.process(*endpoint.pid, target->port)) return false;
    const auto& verification = state_->verification;
    if (verification.kind == AutomationServerVerification::Kind::listeningProcess) return true;
    return inspector.appBundleIdentifier(*endpoint.pid) == verification.bundleIdentifier;
}

AutomationCallResponse AutomationClient::send(const AutomationEndpoint& endpoint, std::string_view tool,
                                              const AutomationJSON& arguments, std::string_view client, double timeout,
                                              std::stop_token stop) const {
    // Separates a URL that can't be parsed, reported as a bad response, from one that parses but
    // leads elsewhere, reported as untrusted below.
    if (!endpoint.baseURL()) throw AutomationClientError::invalidResponse("bad endpoint URL " + endpoint.url);
    const auto target = loopbackTarget(endpoint);
    // Checked again although reachableEndpoint has just done so, because this is the last point
    // before the token goes into a header.
    if (!target || !isServedByBrenvik(endpoint)) throw AutomationClientError::untrustedServer(endpoint.url);
    if (!arguments.isEncodable()) throw AutomationEncodingError("The arguments hold a number JSON can't express.");

    const AutomationCallRequest request{std::string(tool), arguments, std::string(client)};
    const std::string body = request.encodedData();
    // Token and client name are filtered so that neither can add a header line. "Expect:" with no
    // value removes libcurl's own header, which would make it wait for a 100 Continue before
    // sending a larger body.
    const std::vector<std::string> headers{
        "Content-Type: application/json",
        "Authorization: Bearer " + headerSafe(endpoint.token),
        std::string(AutomationProtocol::clientHeader) + ": " + headerSafe(client),
        "Expect:",
    };
    // The port was checked above, but another user's listener may have taken it since: the
    // connection that carries the token must itself end in a socket of ours.
    const auto& inspector = *state_->services.inspector;
    // Holding the inspector by reference is fine because State owns it and performRequest returns
    // only after the last callback.
    const PeerCheck peerIsOurs = [&inspector](std::uint16_t serverPort, std::uint16_t clientPort) {
        return inspector.connectionPeerIsOurs(serverPort, clientPort);
    };
    const HTTPExchange exchange = performRequest(target->url(AutomationProtocol::callPath), &body, headers,
                                                 clampedRequestTimeout(timeout), state_->services.maxResponseBytes, stop,
                                                 &peerIsOurs);
    switch (exchange.outcome) {
        case HTTPExchange::Outcome::untrustedPeer:
            throw AutomationClientError::untrustedServer(endpoint.url);
        case HTTPExchange::Outcome::cancelled:
            throw AutomationClientCancelled();
        case HTTPExchange::Outcome::tooLarge:
            throw AutomationClientError::invalidResponse("reply larger than " +
                                                         std::to_string(state_->services.maxResponseBytes) + " bytes");
        case HTTPExchange::Outcome::failed:
            throw AutomationClientError::connectionFailed(exchange.error);
        case HTTPExchange::Outcome::replied:
            break;
    }
    // call compares this payload with "401" to decide on its retry, so the two texts must change
    // together.
    if (exchange.status == 401) throw AutomationClientError::invalidResponse("401");
    // A small reply can take far more memory once decoded, so the decoded size is bounded as well
    // as the bytes received, and before decoding starts.
    if (!jsonDecodesWithin(exchange.body, state_->services.maxDecodedBytes)) {
        throw AutomationClientError::invalidResponse("reply too large to read");
    }
    try {
        return AutomationCallResponse::decode(exchange.body);
    } catch (const JSONDecodingError&) {
        // Only a body that doesn't decode is an error here: an HTML page with status 404 becomes
        // "HTTP 404", while a well-formed reply is returned whatever its status, 401 aside.
        throw AutomationClientError::invalidResponse("HTTP " + std::to_string(exchange.status));
    }
}

}  // namespace automation

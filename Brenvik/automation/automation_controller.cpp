#include "automation/automation_controller.h"

#include <unistd.h>

#include <cmath>

#include "automation/endpoint.h"
#include "automation/guard.h"
#include "automation/protocol.h"
#include "automation/text.h"
#include "foundation/app_config.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "platform/dispatch.h"
#include "platform/memory.h"
#include "services/app_version.h"

namespace brenvik::automation {

using ::automation::AutomationCallRequest;
using ::automation::AutomationEndpoint;
using ::automation::AutomationHealth;
using ::automation::AutomationHTTPRequest;
using ::automation::AutomationHTTPResponse;
using ::automation::AutomationHTTPServer;
namespace Protocol = ::automation::AutomationProtocol;
namespace Guard = ::automation::AutomationRequestGuard;

namespace {
AutomationController* gShared = nullptr;
// An answer above this size hands the memory its tree took back to the system once sent.
constexpr std::size_t kLargeAnswerBytes = 1 << 20;
}  // namespace

AutomationController& AutomationController::shared() {
    if (!gShared) gShared = new AutomationController();
    return *gShared;
}

void AutomationController::setShared(AutomationController* controller) { gShared = controller; }

AutomationController::AutomationController(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    isEnabled_ = environment_.isEnabledPreference ? environment_.isEnabledPreference()
                                                  : cg::AppConfig::shared().isAutomationServerEnabled();
    endpointFile_ = environment_.endpointFile;
    if (endpointFile_.empty()) {
        endpointFile_ = cg::FileService::shared()->applicationSupportFolderURL() / std::string(Protocol::endpointFileName);
    }
    if (!environment_.appVersion) {
        const auto& version = services::AppVersion::current().appVersion;
        if (!version.empty()) environment_.appVersion = version;
    }
    gate_->controller = this;
    setToken(Guard::makeToken());
}

AutomationController::~AutomationController() {
    if (gShared == this) gShared = nullptr;
    {
        std::lock_guard lock(gate_->mutex);
        gate_->controller = nullptr;
    }
    if (server_) server_->stop();
}

void AutomationController::setState(AutomationControllerState state) {
    if (state_ == state) return;
    state_ = std::move(state);
    emit stateChanged();
}

void AutomationController::setToken(std::string token) {
    token_ = std::move(token);
    std::lock_guard lock(gate_->mutex);
    gate_->token = token_;
}

void AutomationController::ensureRouter() {
    if (!router_) router_ = std::make_unique<AutomationCommandRouter>(environment_.router);
}

void AutomationController::start() {
    if (didStart_) return;
    didStart_ = true;
    if (isEnabled_) {
        startServer();
        return;
    }
    std::error_code error;
    if (std::filesystem::exists(endpointFile_, error)) writeEndpoint(std::nullopt, false);
}

void AutomationController::startServer() {
    stopServer();
    setState(AutomationControllerState::starting());
    ensureRouter();
    setToken(Guard::makeToken());
    std::weak_ptr<Gate> weakGate = gate_;
    const auto version = environment_.appVersion;
    AutomationHTTPServer::Options options;
    options.headCheck = [weakGate](const AutomationHTTPRequest& head) -> std::optional<AutomationHTTPResponse> {
        auto gate = weakGate.lock();
        if (!gate) return quittingResponse();
        return refusal(*gate, head);
    };
    auto server = std::make_shared<AutomationHTTPServer>(
        [weakGate, version](AutomationHTTPRequest request, AutomationHTTPServer::Reply reply) {
            auto gate = weakGate.lock();
            if (!gate) {
                reply.send(quittingResponse());
                return;
            }
            handle(gate, std::move(request), std::move(reply), version);
        },
        std::move(options));
    server_ = server;
    const auto preferred = environment_.preferredPort.value_or(Protocol::preferredPort);
    cg::platform::mainQueue()->async([weakGate, server, preferred] {
        auto gate = weakGate.lock();
        AutomationController* self = gate ? gate->controller : nullptr;
        if (!self || self->server_ != server) return;
        try {
            const std::uint16_t port = server->start(preferred);
            if (self->server_ != server) {
                server->stop();
                return;
            }
            self->setState(AutomationControllerState::running(port));
            self->writeEndpoint(port, true);
            // Linux has no automatic termination to hold off; the hold is only recorded.
            self->isHoldingTermination_ = true;
            cg::Logger::info("[Automation] Server listening on 127.0.0.1:" + std::to_string(port));
        } catch (const std::exception& error) {
            if (self->server_ != server) return;
            self->server_.reset();
            self->setState(AutomationControllerState::failed(error.what()));
            cg::Logger::error(std::string("[Automation] Server failed to start: ") + error.what());
        }
    });
}

void AutomationController::stopServer() {
    if (server_) {
        server_->stop();
        server_.reset();
    }
    setState(AutomationControllerState::off());
    isHoldingTermination_ = false;
}

bool AutomationController::setEnabled(bool enabled) {
    const bool stored = environment_.setEnabledPreference ? environment_.setEnabledPreference(enabled)
                                                          : cg::AppConfig::shared().setIsAutomationServerEnabled(enabled);
    // The switch lives in the preferences file: one it did not take would be undone by the
    // next launch, so the server stays as the file has it (the store logged why).
    if (!stored) return false;
    if (isEnabled_ != enabled) {
        isEnabled_ = enabled;
        emit isEnabledChanged();
    }
    if (enabled) {
        startServer();
    } else {
        stopServer();
        writeEndpoint(std::nullopt, false);
    }
    return true;
}

void AutomationController::regenerateToken() {
    setToken(Guard::makeToken());
    if (state_.kind == AutomationControllerState::Kind::running) {
        writeEndpoint(state_.port, true);
        return;
    }
    std::error_code error;
    if (std::filesystem::exists(endpointFile_, error)) writeEndpoint(std::nullopt, isEnabled_);
}

void AutomationController::clearActivities() {
    if (activities_.empty()) return;
    activities_.clear();
    emit activitiesChanged();
}

void AutomationController::writeEndpoint(std::optional<std::uint16_t> port, bool enabled) {
    const auto previous = AutomationEndpoint::read(endpointFile_);
    AutomationEndpoint endpoint;
    endpoint.url = port ? AutomationEndpoint::urlForPort(*port)
                        : previous ? previous->url : AutomationEndpoint::urlForPort(Protocol::preferredPort);
    endpoint.token = token_;
    endpoint.enabled = enabled;
    endpoint.pid = static_cast<std::int32_t>(::getpid());
    endpoint.appVersion = environment_.appVersion;
    endpoint.protocolVersion = Protocol::version;
    try {
        endpoint.write(endpointFile_);
    } catch (const std::exception& error) {
        cg::Logger::error("[Automation] Couldn't write " + endpointFile_.string() + ": " + error.what());
    }
}

AutomationHTTPResponse AutomationController::quittingResponse() {
    return AutomationHTTPResponse::error(503, AutomationError::unavailable("Brenvik is quitting."));
}

std::optional<AutomationHTTPResponse> AutomationController::refusal(Gate& gate, const AutomationHTTPRequest& request) {
    std::string token;
    {
        std::lock_guard lock(gate.mutex);
        if (!gate.controller) return quittingResponse();
        token = gate.token;
    }
    if (Guard::rejectsBrowserRequest(request)) {
        return AutomationHTTPResponse::error(
            403, AutomationError(AutomationError::Code::unauthorized, "Requests from web pages are not allowed."));
    }
    const bool isHealth = request.path == Protocol::healthPath;
    const bool isCall = request.path == Protocol::callPath;
    if (isHealth && request.method == "GET") return std::nullopt;
    if (!isCall || request.method != "POST") {
        if (isHealth || isCall) {
            return AutomationHTTPResponse::error(405, AutomationError::invalidArguments("Method not allowed."));
        }
        return AutomationHTTPResponse::error(404, AutomationError::notFound("No such endpoint."));
    }
    if (!Guard::isAuthorized(request, token)) {
        return AutomationHTTPResponse::error(
            401, AutomationError(AutomationError::Code::unauthorized, "Missing or wrong access token."));
    }
    return std::nullopt;
}

void AutomationController::handle(const std::shared_ptr<Gate>& gate, AutomationHTTPRequest request,
                                  AutomationHTTPServer::Reply reply, std::optional<std::string> appVersion) {
    // The server ran the same checks on the head; they are repeated on the whole request, since
    // the token may have changed while the body arrived.
    if (auto refused = refusal(*gate, request)) {
        reply.send(std::move(*refused));
        return;
    }
    if (request.path == Protocol::healthPath) {
        reply.send(AutomationHTTPResponse::json(200, AutomationHealth(appVersion)));
        return;
    }
    AutomationCallRequest call;
    try {
        call = AutomationCallRequest::decode(request.body);
    } catch (const ::automation::RepeatedKeyError& error) {
        // Which of the two values would run is the ambiguity: refused, and the key named.
        const std::string why = ::automation::text::escapingControlCharacters(
            ::automation::text::prefixCharacters(error.what(), 200));
        reply.send(
            AutomationHTTPResponse::error(400, AutomationError::invalidArguments("The request body isn't a tool call: " + why + ".")));
        return;
    } catch (...) {
        reply.send(AutomationHTTPResponse::error(400, AutomationError::invalidArguments("The request body isn't a tool call.")));
        return;
    }
    if (!call.client) call.client = request.header(Protocol::clientHeader);
    std::weak_ptr<Gate> weakGate = gate;
    cg::platform::mainQueue()->async([weakGate, call = std::move(call), reply, replies = gate->replies]() mutable {
        auto gate = weakGate.lock();
        AutomationController* controller = gate ? gate->controller : nullptr;
        if (!controller) {
            reply.send(AutomationHTTPResponse::error(503, AutomationError::unavailable("Brenvik is quitting.")));
            return;
        }
        controller->handleCall(
            call,
            [reply, replies](AutomationCallResponse response) {
                // Moved, not copied: a large answer is a deep tree. One made while it is sent
                // is counted here, off the main thread.
                replies->async([reply, response = std::move(response)]() mutable {
                    auto answer = AutomationHTTPResponse::answer(std::move(response));
                    // The tree is gone now; an answer of many megabytes would otherwise leave that
                    // much with the allocator.
                    const bool large = (answer.bodySource ? answer.bodySource->size() : answer.body.size()) > kLargeAnswerBytes;
                    reply.send(std::move(answer));
                    if (large) cg::platform::releaseFreedMemory();
                });
            },
            reply.stopToken());
    });
}

void AutomationController::handleCall(const AutomationCallRequest& request,
                                      std::function<void(AutomationCallResponse)> completion, std::stop_token stop) {
    const AutomationCaller caller(request.client);
    const double date = cg::platform::WallClock::system()->secondsSince1970();
    const auto started = std::chrono::steady_clock::now();
    ensureRouter();
    const std::string summary = argumentSummary(request.arguments);
    QPointer<AutomationController> self(this);
    router_->execute(
        request.tool, request.arguments, caller,
        [self, caller, date, started, tool = request.tool, summary,
         completion = std::move(completion)](AutomationCallResponse response) {
            const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            const auto durationMs = static_cast<std::int64_t>(std::floor(elapsed));
            if (self) {
                AutomationActivity activity;
                activity.id = cg::UUID::random();
                activity.date = date;
                activity.caller = caller.displayName();
                activity.tool = tool;
                activity.arguments = summary;
                activity.durationMs = durationMs;
                if (response.error) activity.error = response.error->message();
                self->activities_.insert(self->activities_.begin(), std::move(activity));
                if (self->activities_.size() > kMaxActivities) self->activities_.resize(kMaxActivities);
                emit self->activitiesChanged();
            }
            // Caller, tool and error text come from the caller: escaped, they cannot forge log
            // lines, and cut, no call makes a long one.
            const std::string outcome = response.error ? "failed: " + loggedText(response.error->message(), 500) : "ok";
            cg::Logger::info("[Automation] " + loggedText(caller.displayName(), 200) + " " + loggedText(tool, 100) + " " +
                             summary + " → " + outcome + " (" + std::to_string(durationMs) + " ms)");
            completion(std::move(response));
        },
        std::move(stop));
}

std::string AutomationController::loggedText(std::string_view text, std::size_t maxCharacters) {
    // No character is shorter than a byte, and none this cut keeps is longer than four.
    const auto head =
        ::automation::text::prefixCharacters(text.substr(0, std::min(text.size(), maxCharacters * 4)), maxCharacters);
    if (head.size() >= text.size()) return ::automation::text::escapingControlCharacters(text);
    return ::automation::text::escapingControlCharacters(head) + "… (cut, " + std::to_string(text.size()) + " bytes in all)";
}

std::string AutomationController::argumentSummary(const JSON& arguments) {
    const auto* object = arguments.objectValue();
    if (!object || object->empty()) return "";
    std::string summary;
    std::size_t characters = 0;
    for (const auto& [key, value] : *object) {
        if (value.isNull()) continue;
        std::string rendered = value.stringValue() ? *value.stringValue() : value.encodedString(false);
        if (::automation::text::characterCount(rendered) > 60) rendered = ::automation::text::prefixCharacters(rendered, 59) + "…";
        std::string entry = loggedText(key, 60) + "=" + ::automation::text::escapingControlCharacters(rendered);
        const auto length = ::automation::text::characterCount(entry);
        // Many arguments: the summary stops at its bound and says how many it left out.
        if (characters + length > kMaxArgumentSummaryCharacters) {
            summary += std::string(summary.empty() ? "…" : " …") + " (cut, " + std::to_string(object->size()) + " arguments in all)";
            break;
        }
        if (!summary.empty()) summary += ' ';
        summary += entry;
        characters += length + 1;
    }
    return summary;
}

}  // namespace brenvik::automation

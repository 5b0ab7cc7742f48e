/*
 * Serves the filter's configuration on the bus and carries out changes to it. A save request is
 * decoded, its caller identified and, unless root, checked with polkit; the change then runs on
 * the work queue, where the file, the rules and the configuration in memory are updated in that
 * order before the signal and the reply go out. Bus handlers and delayed callbacks hold the shared
 * State weakly, so one that runs after State is gone does nothing. One mutex guards the current
 * configuration and the status notes, which are touched from several threads.
 */
#include "filter_manager.h"

#include <systemd/sd-bus.h>

#include <map>
#include <sdbus-c++/sdbus-c++.h>

#include "foundation/log_rate_limit.h"
#include "foundation/logger.h"

namespace brenvik::extension {

namespace {

using VariantMap = std::map<std::string, sdbus::Variant>;

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInteractiveAuthorizationRequired = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

// sdbus-c++ keeps the sd-bus message protected; a pointer to the member, taken through a derived
// class, reads it without copying the message.
struct RawMessage : sdbus::Message {
    static sd_bus_message* of(const sdbus::Message& message) {
        // Named through the derived class, the member pointer still has the base's type, so it
        // applies to any Message. The pointer read is borrowed and valid while a message object
        // holds it.
        void* sdbus::Message::*member = &RawMessage::msg_;
        return static_cast<sd_bus_message*>(message.*member);
    }
};

bool callerAllowsInteraction(const sdbus::Message& message) {
    auto* raw = RawMessage::of(message);
    // The call gives a negative error code, zero or a positive value; an error counts as no
    // interaction allowed.
    return raw && sd_bus_message_get_allow_interactive_authorization(raw) > 0;
}

class PolkitAuthority final : public Authority {
public:
    explicit PolkitAuthority(sdbus::IConnection& connection)
        : proxy_(sdbus::createProxy(connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority")) {}

    void checkAuthorization(const std::string& busName, const std::string& action, bool allowInteraction,
                            std::function<void(Answer)> done) override {
        using Subject = sdbus::Struct<std::string, VariantMap>;
        using Result = sdbus::Struct<bool, bool, std::map<std::string, std::string>>;
        // The subject is the caller's bus name, which polkit resolves to the process and user
        // itself.
        Subject subject{std::string("system-bus-name"), VariantMap{{"name", sdbus::Variant(busName)}}};
        std::map<std::string, std::string> details;
        std::uint32_t flags = allowInteraction ? 1u : 0u;  // AllowUserInteraction
        try {
            proxy_->callMethodAsync("CheckAuthorization")
                .onInterface("org.freedesktop.PolicyKit1.Authority")
                .withTimeout(std::chrono::minutes(5))
                .withArguments(subject, action, details, flags, std::string())
                .uponReplyInvoke([done](const sdbus::Error* error, Result result) {
                    if (error) return done(Answer{false, error->getName() + ": " + error->getMessage()});
                    // polkit's result is (is_authorized, is_challenge, details); the second flag
                    // becomes the challenge.
                    done(Answer{std::get<0>(result), {}, std::get<1>(result)});
                });
        } catch (const sdbus::Error& e) {
            // When the call can't even be sent, done runs here, on the caller's thread, before
            // checkAuthorization returns.
            done(Answer{false, e.getName() + ": " + e.getMessage()});
        }
    }

private:
    std::unique_ptr<sdbus::IProxy> proxy_;
};

VariantMap toVariantMap(const FilterConfiguration& c) {
    VariantMap map{
        {"Enabled", sdbus::Variant(c.enabled)},
        {"LocalizedDescription", sdbus::Variant(c.localizedDescription)},
        {"DisableEncryptedDNSSettings", sdbus::Variant(c.disableEncryptedDNSSettings)},
    };
    // The provider's keys are left out when none was saved, so a client can tell that from both
    // flags being false.
    if (c.provider) {
        map.emplace("FilterSockets", sdbus::Variant(c.provider->filterSockets));
        map.emplace("FilterPackets", sdbus::Variant(c.provider->filterPackets));
    }
    return map;
}

// Booleans and strings pass as themselves; any other type makes the value unreadable.
std::optional<FilterConfiguration> fromVariantMap(const VariantMap& map) {
    // Goes through JSON so that bus input meets the same checks as the stored file. For example,
    // Enabled sent as an integer becomes null and the whole map is refused, while an integer under
    // an unknown key is dropped below and does no harm.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : map) {
        const std::string type = value.peekValueType();
        if (type == "b") {
            object[key] = value.get<bool>();
        } else if (type == "s") {
            object[key] = value.get<std::string>();
        } else {
            object[key] = nullptr;  // fails fromJSON for a known key, ignored for others
        }
    }
    for (auto it = object.begin(); it != object.end();) {
        static const char* known[] = {"Enabled", "LocalizedDescription", "DisableEncryptedDNSSettings", "FilterSockets",
                                      "FilterPackets"};
        bool isKnown = false;
        for (const char* k : known) isKnown = isKnown || it.key() == k;
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = isKnown ? std::next(it) : object.erase(it);
    }
    return FilterConfiguration::fromJSON(object);
}

void replyError(const sdbus::MethodCall& call, const char* name, const std::string& message) {
    try {
        call.createErrorReply(sdbus::Error(name, message)).send();
    } catch (const sdbus::Error&) {
        // The caller is gone.
    }
}

}  // namespace

std::shared_ptr<Authority> makePolkitAuthority(sdbus::IConnection& connection) {
    return std::make_shared<PolkitAuthority>(connection);
}

// Held by shared_ptr so that callbacks can keep weak references to it. The options are set in the
// constructor before any handler is registered and are then read without the lock.
struct FilterManagerObject::State : std::enable_shared_from_this<State> {
    Options options;
    std::unique_ptr<sdbus::IObject> object;
    // Guards current and notes. It isn't recursive, so setNote, noteList and snapshot must not be
    // called while it is held.
    mutable std::mutex mutex;
    FilterConfiguration current;
    std::map<std::string, std::string> notes;
    // A stranger can call as often as the bus lets it; its refusals must not flood the log.
    cg::LogRateLimit refusals{std::chrono::seconds(10)};

    void setNote(const std::string& topic, std::optional<std::string> text) {
        std::lock_guard lock(mutex);
        if (text) {
            notes[topic] = std::move(*text);
        } else {
            notes.erase(topic);
        }
    }
    std::vector<std::string> noteList() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> list;
        // The map is sorted by topic, which gives the list a stable order; the topics themselves
        // aren't returned.
        for (const auto& [topic, text] : notes) list.push_back(text);
        return list;
    }

    FilterConfiguration snapshot() const {
        std::lock_guard lock(mutex);
        return current;
    }

    void load(sdbus::MethodCall call) {
        auto reply = call.createReply();
        reply << toVariantMap(snapshot());
        reply.send();
    }

    // Checks the input before asking for authorization, so a malformed request never brings up a
    // password dialog. The reply is sent later, from proceed or apply, unless a check here fails.
    void save(sdbus::MethodCall call) {
        VariantMap values;
        try {
            call >> values;
        } catch (const sdbus::Error&) {
            return replyError(call, kInvalidArgs, "Expected a{sv}");
        }
        auto requested = fromVariantMap(values);
        if (!requested) return replyError(call, kInvalidArgs, "Bad filter configuration");

        std::optional<uid_t> uid;
        try {
            uid = call.getCredsUid();
        } catch (const sdbus::Error&) {
        }
        // Without a user id the root shortcut can't be decided, so the request ends here.
        if (!uid) return replyError(call, kAccessDenied, "Cannot identify the caller");

        std::weak_ptr<State> weak = weak_from_this();
        // Takes call and the configuration by value, because the answer can come minutes after
        // save has returned. The weak pointer keeps a pending question from holding State alive.
        auto proceed = [weak, call, configuration = *requested](bool authorized, const std::string& failure,
                                                                bool challenge) {
            auto self = weak.lock();
            if (!self) return;
            if (!authorized) {
                // The limit covers the log line alone; the caller gets its error reply each time.
                // A value from admit means this refusal may be logged, and it feeds the suffix
                // about lines held back before.
                if (auto held = self->refusals.admit(self->options.clock->now())) {
                    cg::NELogger::error("Refused a filter configuration change from " + call.getSender() +
                                        (failure.empty() ? std::string() : " (" + failure + ")") +
                                        cg::LogRateLimit::heldBackSuffix(*held));
                }
                // As systemd answers: the caller can tell nobody was there to ask from a refusal.
                if (challenge) {
                    return replyError(call, kInteractiveAuthorizationRequired,
                                      "Interactive authentication required to change the filter configuration");
                }
                return replyError(call, kAccessDenied, "Not authorized to change the filter configuration");
            }
            // Saving and switching rules may be slow, so the thread that brought the answer just
            // queues the work. The queue runs one change at a time, so each apply sees the result
            // of the one before.
            self->options.workQueue->async([weak, call, configuration] {
                if (auto self = weak.lock()) self->apply(call, configuration);
            });
        };
        // Root needs no question to polkit but takes the same path through the work queue.
        if (*uid == 0) return proceed(true, {}, false);
        options.authority->checkAuthorization(
            call.getSender(), kManageFilterAction, callerAllowsInteraction(call),
            [proceed](Authority::Answer answer) { proceed(answer.authorized, answer.failure, answer.challenge); });
    }

    // On the work queue: persist, switch the rules, announce.
    void apply(const sdbus::MethodCall& call, const FilterConfiguration& next) {
        // Taken before anything changes: it decides whether the rules need switching and is what
        // gets written back if that fails.
        FilterConfiguration previous = snapshot();
        if (!options.store->save(next)) return replyError(call, kFailed, "Cannot store the filter configuration");
        // The rules are touched just when the switch flips. Going from on to on with a new
        // description still saves, signals and replies, but leaves the rules alone.
        if (next.enabled != previous.enabled && !options.applyFiltering(next.enabled)) {
            // Writes the earlier configuration back, so that a restart doesn't pick up a switch
            // whose rules were refused. The one in memory hasn't been changed yet and needs no
            // undoing.
            options.store->save(previous);
            return replyError(call, kFailed, next.enabled ? "Cannot install the filtering rules" : "Cannot remove the filtering rules");
        }
        {
            // Updated before the signal, which carries no values: a listener that answers it with
            // LoadConfiguration gets the new settings. The block ends before setNote, which takes
            // the same mutex.
            std::lock_guard lock(mutex);
            current = next;
        }
        // A saved configuration replaces whatever stood in for an unreadable one.
        setNote(kConfigurationTopic, std::nullopt);
        cg::NELogger::info(std::string("Filter configuration saved, filtering ") + (next.enabled ? "on" : "off"));
        // The signal first: a caller that waits for the reply has then seen it too.
        try {
            auto signal = object->createSignal(kFilterManagerInterface, "ConfigurationDidChange");
            object->emitSignal(signal);
        } catch (const sdbus::Error&) {
        }
        try {
            // The change is already in force, so a failed signal or reply is ignored and undoes
            // nothing.
            call.createReply().send();
        } catch (const sdbus::Error&) {
        }
    }
};

FilterManagerObject::FilterManagerObject(Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    if (!state_->options.clock) state_->options.clock = cg::platform::SystemClock::shared();
    // Loaded before the methods are registered, so the first LoadConfiguration already has an
    // answer. The rules aren't touched here; applyStoredConfiguration does that.
    auto loaded = state_->options.store->loadReportingProblems();
    state_->current = loaded.configuration;
    state_->setNote(kConfigurationTopic, loaded.problem);
    state_->object = sdbus::createObject(*state_->options.connection, kFilterManagerPath);
    // State owns the bus object and the object owns its handlers, so a shared pointer captured in
    // them would form a cycle and State would never be freed.
    std::weak_ptr<State> weak = state_;
    state_->object->registerMethod(kFilterManagerInterface, "LoadConfiguration", "", "a{sv}", [weak](sdbus::MethodCall call) {
        if (auto self = weak.lock()) self->load(std::move(call));
    });
    state_->object->registerMethod(kFilterManagerInterface, "SaveConfiguration", "a{sv}", "", [weak](sdbus::MethodCall call) {
        if (auto self = weak.lock()) self->save(std::move(call));
    });
    state_->object->registerProperty("BuildNumber").onInterface(kFilterManagerInterface).withGetter([build = state_->options.buildNumber] {
        return build;
    });
    state_->object->registerProperty("ShortVersion").onInterface(kFilterManagerInterface).withGetter([version = state_->options.shortVersion] {
        return version;
    });
    state_->object->registerProperty("StatusNotes").onInterface(kFilterManagerInterface).withGetter([weak] {
        auto self = weak.lock();
        return self ? self->noteList() : std::vector<std::string>{};
    });
    state_->object->registerSignal(kFilterManagerInterface, "ConfigurationDidChange", "");
    // Puts the interface on the bus; methods, properties and signals must be registered before
    // this call.
    state_->object->finishRegistration();
}

FilterManagerObject::~FilterManagerObject() {
    state_->object.reset();
}

bool FilterManagerObject::applyStoredConfiguration() {
    auto loaded = state_->options.store->loadReportingProblems();
    {
        std::lock_guard lock(state_->mutex);
        state_->current = loaded.configuration;
    }
    state_->setNote(kConfigurationTopic, loaded.problem);
    // Runs for off as well as on, unlike a save, since at start-up there is no earlier switch to
    // compare with. On false, configuration() still reports what was stored, not what the rules
    // do.
    return state_->options.applyFiltering(loaded.configuration.enabled);
}

FilterConfiguration FilterManagerObject::configuration() const { return state_->snapshot(); }

void FilterManagerObject::setStatusNote(const std::string& topic, std::optional<std::string> text) {
    state_->setNote(topic, std::move(text));
}

std::vector<std::string> FilterManagerObject::statusNotes() const { return state_->noteList(); }

}  // namespace brenvik::extension

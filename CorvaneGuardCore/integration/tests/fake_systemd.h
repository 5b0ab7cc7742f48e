/*
 * Serves the D-Bus calls of systemd's manager and of the filter host from plain fields that a test
 * sets and reads. Each fake claims its bus name on a connection of its own and handles calls on
 * that connection's event loop thread, so the shared fields are guarded by a mutex. Unit jobs
 * change the unit's state and then announce it with signals, while saves replace the stored
 * configuration and announce that. The two fakes are not linked: starting the unit does not create
 * a filter host.
 */
#pragma once
// Fakes of systemd's manager with the filter host's unit, and of the filter host's FilterManager
// object, on the system bus that DBUS_SYSTEM_BUS_ADDRESS names (a private dbus-daemon).

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cg::testing {

inline constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
inline constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
inline constexpr const char* kService = "org.freedesktop.systemd1.Service";
inline constexpr const char* kFilter = "com.corvane.CorvaneGuard.FilterManager";
inline constexpr const char* kUnitName = "com.corvane.CorvaneGuard.NetworkExtension.service";

// Object paths allow only letters, digits and underscores between slashes, so the unit name is
// escaped: each dot becomes _2e, as in com_2ecorvane_2eCorvaneGuard. The library allocates the
// string, and it is freed here after being copied.
inline std::string unitPath() {
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", kUnitName, &path);
    std::string out(path);
    std::free(path);
    return out;
}

// systemd's manager and our unit, as far as the controller uses them.
class FakeSystemd {
public:
    FakeSystemd() {
        connection_ = sdbus::createSystemBusConnection("org.freedesktop.systemd1");
        manager_ = sdbus::createObject(*connection_, "/org/freedesktop/systemd1");
        // Answers with the same path for whatever name is asked, even when loadState says
        // otherwise; a missing unit shows only in its LoadState property.
        manager_->registerMethod("LoadUnit").onInterface(kManager).implementedAs([this](const std::string& name) {
            record("LoadUnit " + name);
            return sdbus::ObjectPath(unitPath());
        });
        for (const char* member : {"StartUnit", "StopUnit", "RestartUnit"}) {
            std::string m = member;
            // Taking a Result lets the handler send the reply itself, which runJob needs to put
            // the JobRemoved signal before or after it.
            manager_->registerMethod(member).onInterface(kManager).implementedAs(
                [this, m](sdbus::Result<sdbus::ObjectPath>&& result, const std::string& name, const std::string& mode) {
                    runJob(std::move(result), m, name, mode);
                });
        }
        manager_->registerMethod("EnableUnitFiles").onInterface(kManager).implementedAs(
            [this](const std::vector<std::string>& units, bool runtime, bool force) {
                // The call is recorded before it can fail, so calls() lists refused ones too. Both
                // flags become part of the text that called() has to match.
                record("EnableUnitFiles " + units.at(0) + (runtime ? " runtime" : "") + (force ? " force" : ""));
                failIfAsked("EnableUnitFiles");
                // Locked only now because record and failIfAsked take the same mutex, which is not
                // recursive.
                std::lock_guard lock(mutex);
                unitFileState = "enabled";
                return std::make_tuple(true, std::vector<sdbus::Struct<std::string, std::string, std::string>>{});
            });
        // This one does not consult failMethod, so it always succeeds, and its runtime flag is not
        // recorded.
        manager_->registerMethod("DisableUnitFiles").onInterface(kManager).implementedAs(
            [this](const std::vector<std::string>& units, bool) {
                record("DisableUnitFiles " + units.at(0));
                std::lock_guard lock(mutex);
                unitFileState = "disabled";
                return std::vector<sdbus::Struct<std::string, std::string, std::string>>{};
            });
        manager_->registerMethod("Reload").onInterface(kManager).implementedAs([this] { record("Reload"); });
        manager_->registerMethod("Subscribe").onInterface(kManager).implementedAs([] {});
        manager_->registerSignal("JobRemoved").onInterface(kManager).withParameters<std::uint32_t, sdbus::ObjectPath, std::string, std::string>();
        manager_->finishRegistration();

        unit_ = sdbus::createObject(*connection_, unitPath());
        // Binds a property to a string field through a member pointer. The getter reads the field
        // on each request, so a change by set() is seen by the next read.
        auto property = [this](const char* interface, const char* name, std::string FakeSystemd::*field) {
            unit_->registerProperty(name).onInterface(interface).withGetter([this, field] {
                std::lock_guard lock(mutex);
                return this->*field;
            });
        };
        property(kUnit, "LoadState", &FakeSystemd::loadState);
        property(kUnit, "ActiveState", &FakeSystemd::activeState);
        property(kUnit, "SubState", &FakeSystemd::subState);
        property(kUnit, "UnitFileState", &FakeSystemd::unitFileState);
        unit_->registerProperty("MainPID").onInterface(kService).withGetter([this] {
            std::lock_guard lock(mutex);
            return mainPid;
        });
        unit_->finishRegistration();
        // The loop starts only after both objects are registered, so no call is handled by a
        // half-built fake.
        connection_->enterEventLoopAsync();
    }
    // Stops the handlers before the fields they use are destroyed.
    ~FakeSystemd() { connection_->leaveEventLoop(); }

    // Changes the state silently: no signal is sent, so a client learns of it only when it next
    // reads the properties. subState is left alone, and leaving out pid resets the main process to
    // 0.
    void set(std::string load, std::string active, std::string file, std::uint32_t pid = 0) {
        std::lock_guard lock(mutex);
        loadState = std::move(load);
        activeState = std::move(active);
        unitFileState = std::move(file);
        mainPid = pid;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return calls_;
    }
    // Compares the whole recorded text, so a job needs its unit name and mode as well as the
    // method.
    bool called(const std::string& call) {
        auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

    std::mutex mutex;
    std::string loadState = "loaded", activeState = "inactive", subState = "dead", unitFileState = "disabled";
    std::uint32_t mainPid = 0;
    // Sent as the result in JobRemoved; anything but "done" also puts the unit in the failed
    // state.
    std::string jobResult = "done";
    // Sends JobRemoved ahead of the reply that names the job, so a client sees a job end before it
    // knows the job's path.
    bool signalBeforeReply = false;
    // failMethod is honoured for StartUnit, StopUnit, RestartUnit and EnableUnitFiles; the other
    // methods ignore it.
    std::string failMethod, failName, failMessage;

private:
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls_.push_back(std::move(call));
    }
    void failIfAsked(const std::string& method) {
        std::lock_guard lock(mutex);
        if (failMethod == method) throw sdbus::Error(failName, failMessage);
    }
    // Plays a whole job within one call: the state has already changed by the time the reply or
    // any signal goes out. Values needed later are copied under the lock and used after it is
    // released.
    void runJob(sdbus::Result<sdbus::ObjectPath>&& result, const std::string& member, const std::string& name,
                const std::string& mode) {
        record(member + " " + name + " " + mode);
        std::string outcome, previous;
        bool early, changed;
        std::uint32_t id;
        {
            std::lock_guard lock(mutex);
            // A refused call makes no job: the state stays as it was, no number is used up and no
            // signal follows.
            if (failMethod == member) {
                result.returnError(sdbus::Error(failName, failMessage));
                return;
            }
            outcome = jobResult;
            early = signalBeforeReply;
            id = ++jobs_;
            previous = activeState;
            // With "done", StopUnit on an active unit gives inactive and pid 0, while a start or
            // restart gives active and pid 4242. A failed job leaves mainPid unchanged.
            if (outcome == "done") {
                activeState = member == "StopUnit" ? "inactive" : "active";
                mainPid = member == "StopUnit" ? 0 : 4242;
            } else {
                activeState = "failed";
            }
            // Restarting an active unit goes from active to active, so changed is false and only
            // JobRemoved tells the client about it.
            changed = previous != activeState;
        }
        sdbus::ObjectPath job("/org/freedesktop/systemd1/job/" + std::to_string(id));
        auto sendJobRemoved = [&] { manager_->emitSignal("JobRemoved").onInterface(kManager).withArguments(id, job, name, outcome); };
        if (early) sendJobRemoved();
        result.returnResults(job);
        if (!early) sendJobRemoved();
        // Must run without the mutex: building this signal reads ActiveState through its getter,
        // which locks it.
        if (changed) unit_->emitPropertiesChangedSignal(kUnit, {"ActiveState"});
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> manager_, unit_;
    std::vector<std::string> calls_;
    std::uint32_t jobs_ = 0;
};

// The filter host's FilterManager object.
class FakeFilterHost {
public:
    // starting: the host owns its name and has not put its objects on the bus yet, as the real
    // one does while it sets up its queues; putObjectsOnBus() ends its start.
    explicit FakeFilterHost(bool starting = false) {
        connection_ = sdbus::createSystemBusConnection("com.corvane.CorvaneGuard.NetworkExtension");
        connection_->enterEventLoopAsync();
        // When starting is true the name is already owned and the loop is running, but calls to
        // the FilterManager object fail until it is registered.
        if (!starting) putObjectsOnBus();
    }
    void putObjectsOnBus() {
        object_ = sdbus::createObject(*connection_, "/com/corvane/CorvaneGuard/FilterManager");
        notifications_ = sdbus::createObject(*connection_, "/com/corvane/CorvaneGuard");
        object_->registerMethod("LoadConfiguration").onInterface(kFilter).implementedAs(
            [this](sdbus::Result<std::map<std::string, sdbus::Variant>>&& result) {
                std::lock_guard lock(mutex);
                // Moving the result away keeps the call open, so the caller waits until its own
                // timeout. Held and failed loads are not counted in loads.
                if (silent) {
                    unanswered.push_back(std::move(result));
                    return;
                }
                if (!loadError.empty()) {
                    result.returnError(sdbus::Error("org.freedesktop.DBus.Error.NoReply", loadError));
                    return;
                }
                ++loads;
                callsChanged.notify_all();
                result.returnResults(configuration);
            });
        object_->registerMethod("SaveConfiguration").onInterface(kFilter).implementedAs(
            [this](const std::map<std::string, sdbus::Variant>& values) {
                {
                    std::lock_guard lock(mutex);
                    // A refused save leaves the configuration and the count untouched and sends no
                    // change signal.
                    if (!saveError.empty()) throw sdbus::Error(saveErrorName, saveError);
                    // Replaces the whole map instead of merging, so a key the caller leaves out is
                    // gone afterwards.
                    configuration = values;
                    ++saves;
                    callsChanged.notify_all();
                }
                // Sent after the lock is released but before the handler returns, so the saving
                // client gets the signal ahead of its reply.
                object_->emitSignal("ConfigurationDidChange").onInterface(kFilter);
            });
        object_->registerProperty("BuildNumber").onInterface(kFilter).withGetter([this] {
            std::lock_guard lock(mutex);
            return build;
        });
        object_->registerProperty("ShortVersion").onInterface(kFilter).withGetter([] { return std::string("1.0"); });
        object_->registerSignal("ConfigurationDidChange").onInterface(kFilter);
        object_->finishRegistration();
    }
    ~FakeFilterHost() {
        // The loop stops first so that no handler can add to unanswered while it is cleared. That
        // vector is declared before connection_ and would otherwise be destroyed after it.
        connection_->leaveEventLoop();
        // Held calls go while their connection is still there.
        unanswered.clear();
    }

    // Posts a notification on the distributed bus as the filter host does: from the owner of
    // its bus name, so the app believes it.
    void post(const std::string& name) {
        // Needs putObjectsOnBus to have run, since notifications_ is null before that. The
        // signal's name is chosen per call and its only argument is an empty map.
        auto signal = notifications_->createSignal("com.corvane.CorvaneGuard.Notifications", name);
        signal << std::map<std::string, sdbus::Variant>{};
        notifications_->emitSignal(signal);
    }

    // A saved configuration without the key counts as disabled.
    bool enabled() {
        std::lock_guard lock(mutex);
        auto it = configuration.find("Enabled");
        return it != configuration.end() && it->second.get<bool>();
    }

    std::mutex mutex;
    std::condition_variable callsChanged;  // loads or saves went up
    std::map<std::string, sdbus::Variant> configuration{{"Enabled", sdbus::Variant(false)}};
    std::string build = "100";
    std::string saveError;
    std::string saveErrorName = "org.freedesktop.DBus.Error.AccessDenied";
    // A host that stopped answering, as its callers see it once their wait ends.
    std::string loadError;
    // A host that owns its name and never answers: its loads are held, not answered.
    bool silent = false;
    std::vector<sdbus::Result<std::map<std::string, sdbus::Variant>>> unanswered;
    int loads = 0, saves = 0;

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::unique_ptr<sdbus::IObject> notifications_;
};

}  // namespace cg::testing

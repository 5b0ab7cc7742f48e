// Test helper: calls the FilterManager object as another user, the way the app does.
// Usage: brenvik_filter_manager_client <uid> <destination> <interactive 0|1> <result file> save <json>
//        brenvik_filter_manager_client <uid> <destination> 0 <result file> load
// Writes one JSON object to the result file: {"error": name} or {"ok": true, "signal": bool,
// "configuration": {...}}. Exit status 0 when the file was written.

#include <grp.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr const char* kPath = "/com/corvane/CorvaneGuard/FilterManager";
constexpr const char* kInterface = "com.corvane.CorvaneGuard.FilterManager";

// Writes a JSON object as the D-Bus dictionary a{sv}. Each append returns a negative number on
// failure, which ends the loop, skips the close and reaches main as the result. A value that is
// neither boolean, string nor integer is left out, with r unchanged.
int appendConfiguration(sd_bus_message* m, const nlohmann::json& config) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : config.items()) {
        if (r < 0) break;
        if (value.is_boolean()) {
            r = sd_bus_message_append(m, "{sv}", key.c_str(), "b", value.get<bool>() ? 1 : 0);
        } else if (value.is_string()) {
            r = sd_bus_message_append(m, "{sv}", key.c_str(), "s", value.get<std::string>().c_str());
        } else if (value.is_number_integer()) {
            // Integers go out as int32 and are not turned into booleans, so {"Enabled": 1} reaches
            // the service with the wrong type, which is what the WrongValueType case needs.
            r = sd_bus_message_append(m, "{sv}", key.c_str(), "i", value.get<int>());
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The reverse of appendConfiguration for the load reply. Entering a dictionary entry gives a
// positive number while entries remain and 0 at the end of the array, which ends the loop.
nlohmann::json readConfiguration(sd_bus_message* m) {
    nlohmann::json out = nlohmann::json::object();
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return out;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read_basic(m, 's', &key);
        const char* contents = nullptr;
        // A variant can only be entered with its exact content signature, so that is looked up
        // first.
        sd_bus_message_peek_type(m, nullptr, &contents);
        sd_bus_message_enter_container(m, 'v', contents);
        if (std::string(contents) == "b") {
            int v = 0;
            sd_bus_message_read_basic(m, 'b', &v);
            out[key] = v != 0;
        } else if (std::string(contents) == "s") {
            const char* v = nullptr;
            sd_bus_message_read_basic(m, 's', &v);
            out[key] = v;
        } else {
            // sd-bus refuses to leave a container that still has unread data, so a value of
            // another type has to be skipped, not just ignored.
            sd_bus_message_skip(m, contents);
        }
        // The inner variant is left first, then the dictionary entry around it.
        sd_bus_message_exit_container(m);
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return out;
}

bool gotSignal = false;
int onSignal(sd_bus_message*, void*, sd_bus_error*) {
    gotSignal = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) return 4;
    uid_t uid = static_cast<uid_t>(std::stoul(argv[1]));
    if (uid != ::geteuid()) {
        // Groups go first and the user last: once setuid has given up root, the other two calls
        // would no longer be permitted.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 4;
    }
    std::string destination = argv[2];
    bool interactive = std::string(argv[3]) == "1";
    std::string resultFile = argv[4];
    std::string command = argv[5];

    nlohmann::json result;
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return 2;
    // Has to come before the call message is created, as the flag is copied from the bus into new
    // method calls.
    sd_bus_set_allow_interactive_authorization(bus, interactive ? 1 : 0);
    std::string match = std::string("type='signal',path='") + kPath + "',interface='" + kInterface + "',member='ConfigurationDidChange'";
    // Subscribed before the call is sent, otherwise the signal of this very save could be missed.
    sd_bus_add_match(bus, nullptr, match.c_str(), onSignal, nullptr);

    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, destination.c_str(), kPath, kInterface,
                                       command == "save" ? "SaveConfiguration" : "LoadConfiguration") < 0) {
        return 2;
    }
    if (command == "save") {
        if (argc < 7 || appendConfiguration(call, nlohmann::json::parse(argv[6])) < 0) return 4;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // A timeout of 0 means the library's default. Signals arriving during the wait are queued, and
    // onSignal runs only in the sd_bus_process loop below.
    int r = sd_bus_call(bus, call, 0, &error, &reply);
    if (r < 0) {
        // A refused call still ends with exit status 0. The D-Bus error name in the result file is
        // what the tests compare.
        result["error"] = error.name ? error.name : "unknown";
    } else {
        result["ok"] = true;
        if (command == "load") result["configuration"] = readConfiguration(reply);
        // The signal goes out before the reply, so it is queued by now.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        result["signal"] = gotSignal;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    std::ofstream(resultFile) << result.dump();
    return 0;
}

// Test helper: posts one notification on the bus as another user, then stays connected until
// the test posts "HelperRelease" (the bus can name a sender only while it is connected).
// Usage: cg_bus_post_helper <uid> <name> <userInfo JSON> [own|-] [count]
// With a count it floods: "HelperFloodStarts" first, then the notification count times.
// Exit status: 0 posted, 2 could not connect (or own the name), 3 post refused, 4 bad usage,
// 5 never released.
// Usage: cg_bus_post_helper exit-while-receiving <name>: exits from main as soon as the first
// <name> arrives, the bus held in a static the way the app holds it, while more keep coming.
// Usage: cg_bus_post_helper listen <uid> <name>: observes <name> as that user with a plain match
// rule, posts "HelperListening" once it does, and on "HelperRelease" exits 0 when <name> came
// before it, 6 when it did not.

#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/bus.h"

namespace {

// Made before main, so it goes after everything made later, as the app's default bus does.
std::shared_ptr<cg::platform::DistributedBus> gBus;
cg::platform::BusSubscription gSubscription;

int exitWhileReceiving(const char* name) {
    std::string error;
    gBus = cg::platform::connectSystemBus(false, &error);
    if (!gBus) return 2;
    std::mutex mutex;
    std::condition_variable cv;
    bool arrived = false;
    gSubscription = gBus->observe(name, [&](std::string_view, const nlohmann::json&, const cg::platform::BusSender&) {
        std::lock_guard<std::mutex> lock(mutex);
        arrived = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived; })) return 5;
    lock.unlock();
    std::exit(0);
}

bool becomeUser(uid_t uid) {
    if (uid == ::geteuid()) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

int listen(uid_t uid, const char* name) {
    if (!becomeUser(uid)) return 4;
    std::string error;
    auto bus = cg::platform::connectSystemBus(false, &error);
    if (!bus) return 2;
    std::mutex mutex;
    std::condition_variable cv;
    bool heard = false, released = false;
    auto observed = bus->observe(name, [&](std::string_view, const nlohmann::json&, const cg::platform::BusSender&) {
        std::lock_guard<std::mutex> lock(mutex);
        heard = true;
    });
    auto release = bus->observe("HelperRelease", [&](std::string_view, const nlohmann::json&, const cg::platform::BusSender&) {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    });
    if (!bus->post("HelperListening", {{"uid", uid}})) return 3;
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) return 5;
    return heard ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "exit-while-receiving") return exitWhileReceiving(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "listen") return listen(static_cast<uid_t>(std::stoul(argv[2])), argv[3]);
    if (argc < 4) return 4;
    uid_t uid = static_cast<uid_t>(std::stoul(argv[1]));
    if (!becomeUser(uid)) return 4;
    bool own = argc > 4 && std::string(argv[4]) == "own";
    const unsigned long count = argc > 5 ? std::stoul(argv[5]) : 1;
    std::string error;
    auto bus = cg::platform::connectSystemBus(own, &error);
    if (!bus) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    auto release = bus->observe("HelperRelease", [&](std::string_view, const nlohmann::json&,
                                                     const cg::platform::BusSender&) {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    });
    auto userInfo = nlohmann::json::parse(argv[3], nullptr, false);
    if (argc > 5 && !bus->post("HelperFloodStarts", nlohmann::json::object())) return 3;
    for (unsigned long i = 0; i < count; ++i) {
        if (!bus->post(argv[2], userInfo)) return 3;
    }
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; }) ? 0 : 5;
}

#pragma once
// The in-process notification center: synchronous on the poster's thread. Observers are
// removed by dropping or resetting the token that addObserver returns.

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cg {

struct Notification {
    std::string name;
    std::any object;
    nlohmann::json userInfo = nlohmann::json::object();
};

class NotificationCenter;

class ObserverToken {
public:
    ObserverToken() = default;
    ObserverToken(std::weak_ptr<NotificationCenter> center, std::uint64_t id) : center_(std::move(center)), id_(id) {}
    ObserverToken(ObserverToken&& other) noexcept { *this = std::move(other); }
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }
    void reset();
    bool active() const { return id_ != 0; }

private:
    std::weak_ptr<NotificationCenter> center_;
    std::uint64_t id_ = 0;
};

class NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
public:
    using Callback = std::function<void(const Notification&)>;

    static std::shared_ptr<NotificationCenter> create();
    // The process's default center.
    static std::shared_ptr<NotificationCenter> defaultCenter();

    [[nodiscard]] ObserverToken addObserver(std::string_view name, Callback callback);
    void removeObserver(std::uint64_t id);
    // Calls every observer of the name on this thread, in the order they were added.
    void post(std::string_view name, std::any object = {}, nlohmann::json userInfo = nlohmann::json::object());
    void post(const Notification& notification);
    // Posts the name with the object and no userInfo on the main thread: at once when called
    // there, otherwise from a block queued on the main queue. The block holds this center
    // weakly, so nothing is posted when the center is gone by then.
    void postMainThread(std::string_view name, std::any object = {});

protected:
    NotificationCenter() = default;

private:
    struct Entry {
        std::uint64_t id;
        std::string name;
        std::shared_ptr<Callback> callback;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t nextID_ = 1;
};

}  // namespace cg

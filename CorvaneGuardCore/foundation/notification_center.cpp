/*
 * Keeps named callbacks in one mutex-guarded list and calls the matching ones on the posting
 * thread. Adding an observer yields a token that holds the center weakly together with the entry's
 * id, and resetting or dropping the token erases the entry. Posting copies the matching callbacks
 * under the lock and calls them after releasing it, so a callback removed in the meantime may
 * still run once.
 */
#include "foundation/notification_center.h"

#include "platform/dispatch.h"

namespace cg {

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
        reset();
        center_ = std::move(other.center_);
        // Zeroing the source's id keeps its destructor from removing the observer that now belongs
        // to this token.
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void ObserverToken::reset() {
    if (id_ == 0) return;
    if (auto center = center_.lock()) center->removeObserver(id_);
    id_ = 0;
}

std::shared_ptr<NotificationCenter> NotificationCenter::create() {
    // make_shared needs a public constructor: the derived struct has one, while the center's own
    // is protected.
    struct Made : NotificationCenter {};
    return std::make_shared<Made>();
}

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
    static auto center = create();
    return center;
}

ObserverToken NotificationCenter::addObserver(std::string_view name, Callback callback) {
    std::lock_guard lock(mutex_);
    auto id = nextID_++;
    // Shared so that post can keep a callback alive after its entry is erased.
    entries_.push_back(Entry{id, std::string(name), std::make_shared<Callback>(std::move(callback))});
    return ObserverToken(weak_from_this(), id);
}

void NotificationCenter::removeObserver(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

void NotificationCenter::post(std::string_view name, std::any object, nlohmann::json userInfo) {
    post(Notification{std::string(name), std::move(object), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    // Observers run outside the lock so they may add or remove observers themselves.
    std::vector<std::shared_ptr<Callback>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            if (e.name == notification.name) targets.push_back(e.callback);
        }
    }
    for (const auto& cb : targets) (*cb)(notification);
}

void NotificationCenter::postMainThread(std::string_view name, std::any object) {
    if (platform::isMainThread()) {
        post(name, std::move(object));
        return;
    }
    platform::mainQueue()->async([weak = weak_from_this(), name = std::string(name), object = std::move(object)]() mutable {
        if (auto center = weak.lock()) center->post(name, std::move(object));
    });
}

}  // namespace cg

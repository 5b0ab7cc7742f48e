#pragma once
// Whether the user's desktop session is the one in front: it resigns when the user switches to
// another session on the same seat (or the session locks away), and becomes active again when
// the user switches back. The app installs the login manager's source; tests post changes by
// hand. Without a session to watch nothing is ever posted.

#include <functional>
#include <memory>

#include "foundation/notification_center.h"

namespace brenvik::services {

enum class SessionActivityChange { didResignActive, didBecomeActive };

class SessionActivitySource {
public:
    virtual ~SessionActivitySource() = default;
    // Calls back on the main thread for every change of that kind, until the token is dropped.
    [[nodiscard]] virtual cg::ObserverToken addObserver(SessionActivityChange change, std::function<void()> callback) = 0;
};

// Keeps the observers of a source. A source calls post() on the main thread for each change it
// sees; tests use it as it is.
class SessionActivityObservers : public SessionActivitySource {
public:
    cg::ObserverToken addObserver(SessionActivityChange change, std::function<void()> callback) override;
    void post(SessionActivityChange change);

private:
    std::shared_ptr<cg::NotificationCenter> center_ = cg::NotificationCenter::create();
};

}  // namespace brenvik::services

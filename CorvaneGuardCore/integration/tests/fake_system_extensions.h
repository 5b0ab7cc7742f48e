/*
 * Records what the code under test asks for and leaves each answer to the test. Extension requests
 * are stored with their queue and delegate, and the test calls the delegate itself. Loads and
 * saves park their completions until the test releases them one at a time, oldest first. The
 * filter manager's state is guarded by a mutex, while the extension manager has no lock, so its
 * calls and the test's reads must not overlap.
 */
#pragma once
// In-memory stand-ins for the system's extension manager and filter manager.

#include <deque>
#include <mutex>
#include <thread>

#include "integration/system_extension_platform.h"

namespace cg::testing {

class FakeExtensionManager : public ExtensionManager {
public:
    // The delegate is held weakly, so storing a request does not keep its sender alive.
    struct Submitted {
        ExtensionRequestPtr request;
        std::shared_ptr<platform::Queue> queue;
        std::weak_ptr<ExtensionRequestDelegate> delegate;
    };

    void submitRequest(ExtensionRequestPtr request, std::shared_ptr<platform::Queue> queue,
                       std::weak_ptr<ExtensionRequestDelegate> delegate) override {
        submitted.push_back({std::move(request), std::move(queue), std::move(delegate)});
    }
    std::optional<PlatformError> addWorkspaceObserver(std::weak_ptr<ExtensionWorkspaceObserver> observer,
                                                      std::shared_ptr<platform::Queue>) override {
        // A set error refuses the registration and the observer is not stored. The delivery queue
        // is dropped in both cases, so a test that calls an observer chooses the thread itself.
        if (observerError) return observerError;
        observers.push_back(observer);
        return std::nullopt;
    }
    // Only counts the call; the observer stays in the list.
    void removeWorkspaceObserver(const ExtensionWorkspaceObserver*) override { ++removals; }

    // Needs at least one submitted request. The reference is good only until the next submission,
    // which may move the vector's elements.
    const Submitted& last() const { return submitted.back(); }
    // Null once the delegate has been destroyed; like last(), it needs a submitted request.
    std::shared_ptr<ExtensionRequestDelegate> delegate() const { return submitted.back().delegate.lock(); }
    std::size_t count(ExtensionRequestKind kind) const {
        std::size_t n = 0;
        for (const auto& s : submitted) n += s.request->kind() == kind;
        return n;
    }

    std::vector<Submitted> submitted;
    std::vector<std::weak_ptr<ExtensionWorkspaceObserver>> observers;
    std::optional<PlatformError> observerError;
    int removals = 0;
};

class FakeFilterManager : public FilterManager {
public:
    void loadFromPreferences(Completion completion) override {
        std::lock_guard lock(mutex);
        pendingLoads.push_back(std::move(completion));
    }
    void saveToPreferences(Completion completion) override {
        std::lock_guard lock(mutex);
        // Copies the configuration as it is at this call, so a later setConfiguration does not
        // change what the test sees as saved.
        saved.push_back(config);
        pendingSaves.push_back(std::move(completion));
    }
    FilterConfiguration configuration() const override {
        std::lock_guard lock(mutex);
        return config;
    }
    void setConfiguration(const FilterConfiguration& c) override {
        std::lock_guard lock(mutex);
        config = c;
    }
    Subscription observeConfigurationChanges(std::function<void()> callback, std::shared_ptr<platform::Queue> queue) override {
        std::lock_guard lock(mutex);
        observers.emplace_back(std::move(callback), std::move(queue));
        // Ending this subscription does nothing: the callback stays in observers and
        // announceChange still queues it.
        return Subscription([] {});
    }
    // The host says its configuration changed, as after a save by anyone (root's busctl too).
    void announceChange() {
        std::vector<std::pair<std::function<void()>, std::shared_ptr<platform::Queue>>> copy;
        {
            std::lock_guard lock(mutex);
            copy = observers;
        }
        // Posted from a copy, with the mutex released, so a callback that calls back into this
        // object does not deadlock.
        for (auto& [callback, queue] : copy) queue->async(callback);
    }

    // Answers the oldest outstanding load or save, as the platform would, off the main thread.
    void answerLoad(std::optional<PlatformError> error = std::nullopt) { answer(pendingLoads, std::move(error)); }
    // An error reaches only the completion; config and saved keep the values of the failed save.
    void answerSave(std::optional<PlatformError> error = std::nullopt) { answer(pendingSaves, std::move(error)); }

    mutable std::mutex mutex;
    FilterConfiguration config;
    std::deque<Completion> pendingLoads, pendingSaves;
    std::vector<FilterConfiguration> saved;
    std::vector<std::pair<std::function<void()>, std::shared_ptr<platform::Queue>>> observers;

private:
    void answer(std::deque<Completion>& pending, std::optional<PlatformError> error) {
        Completion completion;
        {
            std::lock_guard lock(mutex);
            // With nothing outstanding the call does nothing, so a test has to make sure that the
            // load or save has arrived first.
            if (pending.empty()) return;
            completion = std::move(pending.front());
            pending.pop_front();
        }
        // The lock is already released, so the completion may start another load or save. The join
        // means it has returned before the test goes on, which also makes the captures by
        // reference valid. A completion that waits for the calling thread would hang here.
        std::thread([&] { completion(error); }).join();
    }
};

}  // namespace cg::testing

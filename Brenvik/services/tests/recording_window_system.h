/*
 * Keeps two records side by side: a window list that tests may fill or read directly, and a log of
 * requests in call order. Opening, closing, minimizing and raising update both, so a test can
 * check the final state or the sequence that led to it. There is no locking, so use it from one
 * thread at a time.
 */
#pragma once
// A window system that records what services ask of it and keeps a list of windows.

#include <QString>

#include <algorithm>
#include <vector>

#include "services/app_window_system.h"

namespace brenvik::testing {

class RecordingWindowSystem final : public services::AppWindowSystem {
public:
    void openWindow(const QString& identifier) override {
        calls.push_back("open " + identifier);
        auto* window = find(identifier);
        if (!window) {
            windowList.push_back({identifier, identifier, true, false});
        } else {
            // A window already listed is shown and restored in place, so its identifier does not
            // appear twice.
            window->visible = true;
            window->minimized = false;
        }
    }
    void dismissWindow(const QString& identifier) override {
        calls.push_back("close " + identifier);
        // An unknown identifier is still logged but leaves the list as it was.
        windowList.erase(std::remove_if(windowList.begin(), windowList.end(),
                                        [&](const auto& w) { return w.identifier == identifier; }),
                         windowList.end());
    }
    void openSettings() override { calls.push_back("open settings"); }
    std::vector<services::AppWindowState> windows() const override { return windowList; }
    // Logged as "close", so the log does not tell it from dismissWindow.
    void performClose(const QString& identifier) override { dismissWindow(identifier); }
    void miniaturize(const QString& identifier) override {
        calls.push_back("minimize " + identifier);
        if (auto* window = find(identifier)) window->minimized = true;
    }
    void bringToFront(const QString& identifier) override {
        calls.push_back("front " + identifier);
        // Leaves visible alone: a hidden window stays hidden.
        if (auto* window = find(identifier)) window->minimized = false;
    }
    void activateAllWindows() override { calls.push_back("activate"); }
    void setActivationPolicy(services::ActivationPolicy p) override {
        policy = p;
        calls.push_back(p == services::ActivationPolicy::accessory ? "accessory" : "regular");
    }

    // Returns null if nothing matches. The pointer goes into windowList, so adding or erasing a
    // window can invalidate it.
    services::AppWindowState* find(const QString& identifier) {
        for (auto& window : windowList) {
            if (window.identifier == identifier) return &window;
        }
        return nullptr;
    }
    // A minimized window counts as open, a hidden one does not.
    bool isOpen(const QString& identifier) const {
        return std::any_of(windowList.begin(), windowList.end(),
                           [&](const auto& w) { return w.identifier == identifier && w.visible; });
    }

    std::vector<services::AppWindowState> windowList;
    std::vector<QString> calls;
    services::ActivationPolicy policy = services::ActivationPolicy::regular;
};

}  // namespace brenvik::testing

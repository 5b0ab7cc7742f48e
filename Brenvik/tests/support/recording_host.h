/*
 * Simulates the window side of approvals in memory and logs the calls made to it as short strings.
 * Each simulated window is a plain QObject paired with a WindowInfo, which the overrides update as
 * windows open, close or gain a sheet. Tests set the public switches first, let the code under
 * test call the interface, then read `calls` and the window state. A closed window is marked as
 * not visible, and its entry and object stay until the host is destroyed.
 */
#pragma once
// The approval centre's window side for tests: plain QObjects stand in for windows, and every
// call the centre makes is written down ("open", "sheet on mainWindow", "front
// interactiveConnectionAlerts activate", ...).

#include <QCoreApplication>
#include <QEvent>

#include <memory>
#include <string>
#include <vector>

#include "services/approval_interface_host.h"

namespace brenvik::testing {

class RecordingHost : public services::ApprovalInterfaceHost {
public:
    bool active = false;
    // The window router builds the standalone window at once; false: nothing ever shows up.
    bool routerBuildsWindow = true;
    // When false, openStandaloneWindow() still logs the call but reports failure and builds
    // nothing.
    bool routerRegistered = true;
    std::vector<std::string> calls;
    bool openedActivating = false;

    // The host owns the returned object. The window starts out visible.
    QObject* addWindow(const QString& identifier, const QString& title, bool isKey = false) {
        objects_.push_back(std::make_unique<QObject>());
        WindowInfo info;
        info.window = objects_.back().get();
        info.identifier = identifier;
        info.title = title;
        info.isVisible = true;
        info.isKey = isKey;
        infos_.push_back(info);
        return objects_.back().get();
    }
    // The pointer leads into infos_, so it holds only until the next addWindow(), which may move
    // the entries. Null for an unknown window.
    WindowInfo* info(QObject* window) {
        for (auto& i : infos_) {
            if (i.window == window) return &i;
        }
        return nullptr;
    }
    // Finds the first visible window with this identifier, whereas title() also reads hidden ones.
    QObject* window(const QString& identifier) const {
        for (const auto& i : infos_) {
            if (i.identifier == identifier && i.isVisible) return i.window;
        }
        return nullptr;
    }
    QString title(const QString& identifier) const {
        for (const auto& i : infos_) {
            if (i.identifier == identifier) return i.title;
        }
        return {};
    }
    // The user closes a window with its close button.
    void userCloses(QObject* window) {
        QEvent close(QEvent::Close);
        QCoreApplication::sendEvent(window, &close);
        // Looked up after the event was delivered: a filter on the window sees the close while the
        // entry still says visible, and may itself have changed the list.
        if (auto* i = info(window)) i->isVisible = false;
    }
    bool called(const std::string& call) const {
        for (const auto& c : calls) {
            if (c == call) return true;
        }
        return false;
    }

    bool isApplicationActive() const override { return active; }
    std::vector<WindowInfo> windows() const override {
        std::vector<WindowInfo> out;
        for (const auto& i : infos_) {
            if (i.window) out.push_back(i);
        }
        return out;
    }
    bool openStandaloneWindow(bool activate) override {
        calls.push_back("open");
        openedActivating = activate;
        if (!routerRegistered) return false;
        // A visible standalone window is reused, so opening twice does not make two. The call
        // succeeds even when no window was built.
        if (routerBuildsWindow && !window("interactiveConnectionAlerts")) addWindow("interactiveConnectionAlerts", "Connection Approval");
        return true;
    }
    QObject* beginSheet(QObject* parent, const QString& title) override {
        calls.push_back("sheet on " + name(parent));
        QObject* sheet = addWindow("interactiveConnectionAlertSheet", title);
        // Both entries are looked up after addWindow(), which may have moved them.
        info(sheet)->sheetParent = parent;
        if (auto* p = info(parent)) p->hasAttachedSheet = true;
        return sheet;
    }
    void endSheet(QObject* sheet) override {
        calls.push_back("end sheet");
        if (auto* i = info(sheet)) {
            // The parent is released before the link to it is cleared, because the link is what
            // finds it.
            if (auto* p = info(i->sheetParent)) p->hasAttachedSheet = false;
            i->sheetParent = nullptr;
            i->isVisible = false;
        }
    }
    void closeWindow(QObject* window) override {
        calls.push_back("close " + name(window));
        userCloses(window);
    }
    void setWindowTitle(QObject* window, const QString& title) override {
        if (auto* i = info(window)) i->title = title;
    }
    void keepAbove(QObject* window) override { calls.push_back("keep above " + name(window)); }
    void bringToFront(QObject* window, bool activate) override {
        calls.push_back("front " + name(window) + (activate ? " activate" : " quiet"));
    }
    void requestAttention() override { calls.push_back("attention"); }

private:
    std::string name(QObject* window) {
        auto* i = info(window);
        return i ? i->identifier.toStdString() : std::string("?");
    }
    // Held by pointer so that the objects keep their addresses when the vector grows; entries and
    // tests refer to them by address.
    std::vector<std::unique_ptr<QObject>> objects_;
    std::vector<WindowInfo> infos_;
};

}  // namespace brenvik::testing

#pragma once
// The per-app information popover without widgets: who the app is (name, kind, paths, user,
// first seen, how many destinations), the one list action that fits its state or the two
// answers to its waiting approval request, and the package check that stands in for its code
// signature, loaded on demand from the cache or in the background.

#include <QLocale>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "flow/uuid.h"
#include "integration/code_signature_info.h"
#include "platform/dispatch.h"
#include "viewmodels/allow_list_view_model.h"
#include "viewmodels/block_list_view_model.h"
#include "viewmodels/hierarchical_table_item.h"
#include "viewmodels/internet_access_policy_store.h"

namespace brenvik::services {
class InteractiveConnectionAlertCenter;
}

namespace brenvik::viewmodels {

struct AppInfoLabel {
    QString title;
    QString symbol;
    bool operator==(const AppInfoLabel&) const = default;
};

namespace app_info {
using Facts = std::vector<std::pair<QString, QString>>;
AppInfoLabel processKind(const cg::Process& process);
// Executable, App Bundle (only when it differs), User ID, First Seen, Connections.
Facts detailRows(const cg::Process& process, const QLocale& locale);
// The app path, else the executable, trimmed; none when blank (a blank app path does not
// fall back).
std::optional<std::string> signatureInspectionPath(const cg::Process& process);
AppInfoLabel listActionLook(RuleBlockStatus status);
// The signature popover's verdict (title, symbol) and its five lines.
AppInfoLabel signatureVerdict(const cg::CodeSignatureInfo& info);
Facts signatureLines(const cg::CodeSignatureInfo& info);
}  // namespace app_info

class AppInfoPopoverModel : public QObject {
    Q_OBJECT
public:
    struct Signatures {
        std::function<std::optional<cg::CodeSignatureInfo>(const std::string&)> cachedInfo;
        std::function<cg::CodeSignatureInfo(const std::string&)> inspect;
        std::shared_ptr<cg::platform::Queue> background;
        // The shared service and a concurrent queue.
        static Signatures system();
    };

    AppInfoPopoverModel(ProcessPtr process, BlockListViewModel& blockList, AllowListViewModel& allowList,
                        services::InteractiveConnectionAlertCenter* alertCenter, Signatures signatures,
                        QObject* parent = nullptr);

    const cg::Process& process() const { return *process_; }
    QString name() const;
    std::optional<QString> bundleID() const;
    AppInfoLabel kind() const { return app_info::processKind(*process_); }
    bool isSystemProcess() const { return process_->isSystemProcess(); }
    // The mark of a program installed from the system packages and unmodified: only the package
    // check tells, whatever desktop entry names the program (no identifier names a vendor here).
    bool isAppleApp() const { return isAppleSignedApp_; }
    QString appleMarkText() const;
    app_info::Facts detailRows(const QLocale& locale = QLocale()) const { return app_info::detailRows(*process_, locale); }

    // The waiting request of this app, only in Require Approval mode.
    std::optional<cg::InteractiveConnectionAlert> waitingAlert() const;
    RuleBlockStatus blockStatus() const;
    // The list action performed with the status it was shown for; the popover stays open.
    // The list command of the action button; the sentence to show when the settings file refused
    // it, else nothing.
    std::optional<std::string> performListAction(RuleBlockStatus status);
    // Answers the waiting request for the whole app; the caller closes the popover.
    void resolveWaitingAlert(cg::InteractiveConnectionDecisionAction action);

    // ---- signature ----
    bool hasSignatureButton() const { return app_info::signatureInspectionPath(*process_).has_value(); }
    // The program's file is no longer there: its signature cannot be checked, and the popover says
    // so instead of offering a check that finds nothing.
    bool isProgramFileGone() const;
    void loadSignatureInfo();
    void resetSignatureInfo();
    const std::optional<cg::CodeSignatureInfo>& signatureInfo() const { return signatureInfo_; }
    const std::optional<std::string>& signatureInfoPath() const { return signatureInfoPath_; }
    bool isLoadingSignatureInfo() const { return isLoadingSignatureInfo_; }
    bool isAppleSignedApp() const { return isAppleSignedApp_; }

    // ---- declared internet-access policy ----
    // Loads the app's policy through the store (again, when the store knew it already; the
    // known one shows meanwhile).
    void setInternetAccessPolicies(std::shared_ptr<InternetAccessPolicyStore> policies);
    PolicyPtr internetAccessPolicy() const;

signals:
    void changed();

private:
    void applyInspectedSignatureInfo(cg::CodeSignatureInfo info, const cg::UUID& loadID);

    ProcessPtr process_;
    BlockListViewModel& blockList_;
    AllowListViewModel& allowList_;
    services::InteractiveConnectionAlertCenter* alertCenter_;
    Signatures signatures_;
    std::optional<cg::CodeSignatureInfo> signatureInfo_;
    std::optional<std::string> signatureInfoPath_;
    bool isLoadingSignatureInfo_ = false;
    cg::UUID signatureLoadID_;
    bool isAppleSignedApp_ = false;
    std::shared_ptr<InternetAccessPolicyStore> policies_;
};

}  // namespace brenvik::viewmodels

#pragma once
// The detail of the selected app under the approval list: who the app is (with the verdict of
// the package check), its facts, the selected destination with its own rule, and the controls
// that decide the app as a whole. Decides nothing itself: every choice leaves through a callback.

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "approval/interactive_connection_alerts.h"
#include "integration/code_signature_info.h"
#include "platform/dispatch.h"

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

class QScrollArea;

namespace brenvik::views {

class SignaturePopoverContent;
class TrustSummary;

class ApprovalDetailPane : public QWidget {
    Q_OBJECT
public:
    using Action = cg::InteractiveConnectionDecisionAction;
    // May be slow; runs on the lookup queue, never on the main thread.
    using SignatureProvider = std::function<cg::CodeSignatureInfo(const std::string& path)>;

    struct Inputs {
        cg::InteractiveConnectionAlert alert;
        std::optional<cg::InteractiveConnectionDestination> selectedDestination;
        bool isDecided = false;
        std::optional<Action> decidedAction;
        std::optional<Action> destinationRule;
        std::function<void(std::optional<Action>)> onDestinationRule;
        std::function<void(Action)> onDecision;
        std::function<void(Action)> onResolveAll;
    };

    ApprovalDetailPane(SignatureProvider provider, std::shared_ptr<cg::platform::Queue> lookupQueue, QWidget* parent = nullptr);
    void setInputs(Inputs inputs);

    TrustSummary* trustSummary() const { return summary_; }
    // The popup of "See signature", while open.
    SignaturePopoverContent* signaturePopover() const;
    void openSignaturePopover();

private:
    void rebuild();
    void resetSignatureState();
    void loadSignatureInfo();
    void applySignatureInfo(const QUuid& loadID, const cg::CodeSignatureInfo& info);
    void refreshSignatureViews();
    std::optional<cg::CodeSignatureInfo> currentSignatureInfo() const;
    bool isLoadingCurrentSignature() const;
    std::string signaturePath() const;

    SignatureProvider provider_;
    std::shared_ptr<cg::platform::Queue> lookupQueue_;
    Inputs inputs_;
    bool hasInputs_ = false;

    std::optional<cg::CodeSignatureInfo> signatureInfo_;
    std::optional<std::string> signatureInfoPath_;
    bool isLoadingSignatureInfo_ = false;
    QUuid signatureLoadID_ = QUuid::createUuid();

    QLabel* icon_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* bundle_ = nullptr;
    TrustSummary* summary_ = nullptr;
    QPushButton* seeSignature_ = nullptr;
    QVBoxLayout* facts_ = nullptr;
    QScrollArea* factsScroll_ = nullptr;
    QWidget* rulesHost_ = nullptr;
    QVBoxLayout* rules_ = nullptr;
    // The destination last scrolled into view (once per selection, not on every refresh).
    std::optional<std::string> shownDestinationID_;
    QVBoxLayout* bottom_ = nullptr;
    QPointer<QFrame> popover_;
    SignaturePopoverContent* popoverContent_ = nullptr;
};

}  // namespace brenvik::views

#pragma once
// An app's declared internet-access policy: the green badge a row or the information popover
// shows while it holds a policy, and the panel the badge opens (who declared it, what the app
// says of itself, every connection and service as a card with its chips).

#include <QToolButton>
#include <QWidget>

#include "integration/internet_access_policy.h"

class QLabel;

namespace brenvik::views {

class InternetAccessPolicyPopoverView : public QWidget {
    Q_OBJECT
public:
    explicit InternetAccessPolicyPopoverView(cg::InternetAccessPolicy policy, QWidget* parent = nullptr);
    const cg::InternetAccessPolicy& policy() const { return policy_; }
    // Every text shown, in order (headings, cards, chips), for checks.
    QStringList texts() const;

private:
    cg::InternetAccessPolicy policy_;
};

// Opens the policy panel as a popup under a global rectangle (a badge drawn in a table row).
QWidget* presentInternetAccessPolicy(const cg::InternetAccessPolicy& policy, const QRect& anchor, QWidget* parent);

class InternetAccessPolicyBadge : public QToolButton {
    Q_OBJECT
public:
    InternetAccessPolicyBadge(cg::InternetAccessPolicy policy, bool displaysTitle, QWidget* parent = nullptr);
    void setPolicy(cg::InternetAccessPolicy policy);
    // The open panel, if any.
    InternetAccessPolicyPopoverView* popover() const;

private:
    void present();
    cg::InternetAccessPolicy policy_;
    QWidget* popup_ = nullptr;
};

}  // namespace brenvik::views

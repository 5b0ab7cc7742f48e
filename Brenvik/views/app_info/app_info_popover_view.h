#pragma once
// The popover beside an app of the activity table: who the app is, its one list action (or the
// answers to its waiting request), and the Signature button with the package-check popover.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "viewmodels/app_info_popover.h"

class QPushButton;
class QVBoxLayout;

namespace brenvik::views {

// The package check's result, or "Loading Signature" while it runs.
class AppSignatureInfoPopoverContent : public QWidget {
    Q_OBJECT
public:
    explicit AppSignatureInfoPopoverContent(const viewmodels::AppInfoPopoverModel& model, QWidget* parent = nullptr);
    void refresh();

private:
    void fitHeight();
    const viewmodels::AppInfoPopoverModel& model_;
    QWidget* body_ = nullptr;
    QVBoxLayout* layout_;
};

class AppInfoPopoverView : public QWidget {
    Q_OBJECT
public:
    AppInfoPopoverView(std::unique_ptr<viewmodels::AppInfoPopoverModel> model, std::function<void()> dismiss,
                       QWidget* parent = nullptr);
    ~AppInfoPopoverView() override;

    viewmodels::AppInfoPopoverModel& model() { return *model_; }
    QPushButton* signatureButton() const { return signatureButton_; }
    // The open signature popover, if any.
    QWidget* signaturePopover() const { return signaturePopup_; }
    void showSignaturePopover();

    // Opens the popover as a popup beside the given global rectangle (a table row).
    static AppInfoPopoverView* present(std::unique_ptr<viewmodels::AppInfoPopoverModel> model, const QRect& anchor,
                                       QWidget* parent);

private:
    void rebuild();
    void placeSignaturePopover();
    QWidget* buildHeader(QWidget* parent);
    QWidget* buildDetails(QWidget* parent);
    QWidget* buildActions(QWidget* parent);

    std::unique_ptr<viewmodels::AppInfoPopoverModel> model_;
    std::function<void()> dismiss_;
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
    QPushButton* signatureButton_ = nullptr;
    QWidget* signaturePopup_ = nullptr;
    std::optional<std::string> inspectionPath_;
};

}  // namespace brenvik::views

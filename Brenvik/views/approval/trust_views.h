#pragma once
// The verdict of the package check that stands in for a code signature on this system: a
// one-line summary under the app's name, and a popup with the full facts. Plus the label/value
// row the detail pane and the popup share.

#include <QFrame>
#include <QWidget>

#include <optional>

#include "integration/code_signature_info.h"
#include "views/common/wrapping_text.h"

class QLabel;

namespace brenvik::views {

// A label 94 points wide and a selectable value that wraps; an empty value reads "Not available".
class DetailLine : public QWidget {
    Q_OBJECT
public:
    DetailLine(const QString& label, const QString& value, QWidget* parent = nullptr);
    QString label() const;
    QString value() const;

private:
    QLabel* label_;
    WrappingText* value_;
};

class TrustSummary : public QWidget {
    Q_OBJECT
public:
    explicit TrustSummary(QWidget* parent = nullptr);
    void setState(const std::optional<cg::CodeSignatureInfo>& info, bool isLoading);
    // The text shown, for tests and accessibility.
    QString text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    QString text_;
    bool loading_ = false;
    int spinnerAngle_ = 0;
};

// The popup's body: the facts when known, else a loading or unavailable panel with the path.
class SignaturePopoverContent : public QFrame {
    Q_OBJECT
public:
    explicit SignaturePopoverContent(QWidget* parent = nullptr);
    void setState(const QString& path, bool isLoading, const std::optional<cg::CodeSignatureInfo>& info);
    QString headline() const { return headline_; }

private:
    void rebuild();
    QString path_;
    bool loading_ = false;
    std::optional<cg::CodeSignatureInfo> info_;
    QString headline_;
};

}  // namespace brenvik::views

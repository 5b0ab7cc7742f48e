#include "views/common/alert_box.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>

#include <algorithm>

namespace brenvik::views {

namespace {

// Room the window manager's title bar takes besides the title: its icon and three buttons.
constexpr int kTitleBarChrome = 140;

// Keeps the alert as wide as its window title needs, whatever later sets the title: a message
// box sizes itself to its text when shown, which left titles cut ("Uninst…Brenvik").
class TitleWidth final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Seen before the box's own show handling, which sizes it to the minimum of its layout.
        if (event->type() != QEvent::Show) return false;
        auto* box = static_cast<QMessageBox*>(watched);
        auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        auto* layout = box->layout();
        if (!text || !layout) return false;
        int beside = layout->contentsMargins().left() + layout->contentsMargins().right() + 12;
        if (auto* icon = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")); icon && !icon->isHidden()) {
            beside += icon->sizeHint().width();
        }
        // Only a text narrower than the title is held wider: a longer one wraps as the box decides.
        const int need = alertWidthForTitle(box->windowTitle()) - beside;
        int longest = 0;
        for (const auto& line : text->text().split(QLatin1Char('\n'))) longest = std::max(longest, text->fontMetrics().horizontalAdvance(line));
        text->setMinimumWidth(longest < need ? need : 0);
        return false;
    }
};

}  // namespace

int alertWidthForTitle(const QString& windowTitle) {
    // The window manager draws the title in the desktop's font, usually bold.
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(windowTitle) + kTitleBarChrome;
}

QMessageBox* makeTitledAlert(QMessageBox::Icon icon, const QString& title, const QString& message, QWidget* parent) {
    auto* box = new QMessageBox(icon, title, title, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    setAlertMessage(*box, message);
    box->installEventFilter(new TitleWidth(box));
    return box;
}

void setAlertMessage(QMessageBox& alert, const QString& message) {
    alert.setInformativeText(message);
    // The text format set on the box is the main text's only.
    if (auto* informative = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        informative->setTextFormat(Qt::PlainText);
    }
}

}  // namespace brenvik::views

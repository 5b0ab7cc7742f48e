#include "render_for_review.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <memory>

#include <gtest/gtest.h>

#include "views/common/theme.h"

namespace brenvik::testing {

void setAppearance(Appearance appearance) {
    QApplication::setPalette(appearance == Appearance::dark ? views::darkPalette() : views::lightPalette());
}

QString renderForReview(QWidget& widget, const QString& name) {
    widget.ensurePolished();
    if (widget.size().isEmpty() || !widget.testAttribute(Qt::WA_Resized)) widget.adjustSize();
    widget.show();
    QApplication::processEvents();
    const QByteArray folder = qgetenv("BRENVIK_SCREENSHOTS");
    if (folder.isEmpty()) return {};
    QDir().mkpath(QString::fromLocal8Bit(folder));
    const QString path = QDir(QString::fromLocal8Bit(folder)).filePath(name + ".png");
    widget.grab().save(path);
    return path;
}

namespace {

// What a screen reader says of each control: a button needs a name (its text, or one given
// when it shows a symbol alone), a field a name or a description (a line edit's placeholder is
// its description).
void expectControlsNamed(QWidget& root, const QString& name) {
    for (auto* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&root)) continue;
        auto* accessible = QAccessible::queryAccessibleInterface(widget);
        if (!accessible) continue;
        const auto role = accessible->role();
        const bool field = role == QAccessible::EditableText || role == QAccessible::ComboBox || role == QAccessible::SpinBox;
        const bool named = !accessible->text(QAccessible::Name).isEmpty();
        const bool described = !accessible->text(QAccessible::Description).isEmpty();
        if (qobject_cast<QAbstractButton*>(widget) ? named : !field || named || described) continue;
        ADD_FAILURE() << name.toStdString() << ": a " << widget->metaObject()->className()
                      << " says nothing to a screen reader (tooltip \"" << widget->toolTip().toStdString() << "\", object \""
                      << widget->objectName().toStdString() << "\")";
    }
}

}  // namespace

void renderInBothAppearances(const QString& name, const std::function<QWidget*()>& make,
                             const std::function<void(QWidget&)>& check) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        setAppearance(appearance);
        std::unique_ptr<QWidget> widget(make());
        if (check) check(*widget);
        renderForReview(*widget, name + (appearance == Appearance::dark ? "-dark" : "-light"));
        expectControlsNamed(*widget, name);
    }
    setAppearance(Appearance::light);
}

}  // namespace brenvik::testing

#include "render_for_review.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

#include <memory>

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

void renderInBothAppearances(const QString& name, const std::function<QWidget*()>& make,
                             const std::function<void(QWidget&)>& check) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        setAppearance(appearance);
        std::unique_ptr<QWidget> widget(make());
        if (check) check(*widget);
        renderForReview(*widget, name + (appearance == Appearance::dark ? "-dark" : "-light"));
    }
    setAppearance(Appearance::light);
}

}  // namespace brenvik::testing

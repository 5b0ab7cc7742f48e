/*
 * Keeps the mark as a dynamic property on the widget itself, so an unmarked widget reads as false.
 */
#include "views/common/truncation.h"

#include <QVariant>
#include <QWidget>

namespace brenvik::views {

namespace {
constexpr char kTruncates[] = "brenvikTruncates";
}

void allowTruncation(QWidget& widget) { widget.setProperty(kTruncates, true); }

bool truncationAllowed(const QWidget& widget) { return widget.property(kTruncates).toBool(); }

}  // namespace brenvik::views

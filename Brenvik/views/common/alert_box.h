#pragma once
// The one way the app builds an alert of a title and a message.

#include <QMessageBox>

namespace brenvik::views {

// The title stands as the alert's text and window title (a desktop may draw a window-modal
// dialog without a title bar), the message under it. Both are plain text: messages carry
// error texts from the system, file names and texts read from imported files, never markup.
// No buttons yet; the caller owns the alert.
QMessageBox* makeTitledAlert(QMessageBox::Icon icon, const QString& title, const QString& message, QWidget* parent = nullptr);

}  // namespace brenvik::views

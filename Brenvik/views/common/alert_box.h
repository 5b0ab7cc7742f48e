#pragma once
// The one way the app builds an alert of a title and a message.

#include <QMessageBox>

namespace brenvik::views {

// The title stands as the alert's text and window title (a desktop may draw a window-modal
// dialog without a title bar), the message under it. Both are plain text: messages carry
// error texts from the system, file names and texts read from imported files, never markup.
// The alert is wide enough for the window manager to draw its whole title. No buttons yet; the
// caller owns the alert.
QMessageBox* makeTitledAlert(QMessageBox::Icon icon, const QString& title, const QString& message, QWidget* parent = nullptr);

// Replaces the message of an alert made above, still as plain text.
void setAlertMessage(QMessageBox& alert, const QString& message);

// The narrowest an alert may be so that a window manager's title bar holds its window title
// (text, buttons and frame included).
int alertWidthForTitle(const QString& windowTitle);

}  // namespace brenvik::views

#pragma once
// Dates and times as the screens show them: one format, the locale's, in every screen (App
// Details read 24 h while the approval window read 12 h for the same locale).

#include <QLocale>
#include <QString>

namespace brenvik::viewmodels {

enum class TimeDetail { minutes, seconds };

// The date in the locale's abbreviated style and the time in its short (minutes) or medium
// (seconds) style, for a moment in seconds since 1970.
QString localDateTimeText(double secondsSince1970, const QLocale& locale, TimeDetail detail);

}  // namespace brenvik::viewmodels

#include "viewmodels/date_text.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace brenvik::viewmodels {

QString localDateTimeText(double secondsSince1970, const QLocale& locale, TimeDetail detail) {
    // The POSIX locale names no conventions of its own; ICU's root for it is US English.
    const icu::Locale where = locale.language() == QLocale::C ? icu::Locale("en_US") : icu::Locale(locale.name().toStdString().c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, detail == TimeDetail::seconds ? icu::DateFormat::kMedium : icu::DateFormat::kShort, where));
    if (!format) return {};
    icu::UnicodeString shown;
    format->format(secondsSince1970 * 1000.0, shown);
    std::string utf8;
    shown.toUTF8String(utf8);
    return QString::fromStdString(utf8);
}

}  // namespace brenvik::viewmodels

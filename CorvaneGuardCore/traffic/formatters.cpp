/*
 * Turns byte counts, rates and chart periods into display text through ICU. Byte texts share a
 * process-wide cache of number formatters keyed by locale, guarded by one mutex. Period texts use
 * date formatters that the constructor builds once for a fixed locale and time zone; title,
 * subtitle, axisMarks and slotLabel pick among them by the period's timeframe and send every
 * moment through format, which converts seconds to ICU's milliseconds.
 */
#include "traffic/formatters.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

namespace cg {

namespace {

// The English text is the key and the fallback; the build ships no other table yet.
std::string localized(const char* english) { return english; }

// Indexed by how many times the count was divided by 1000, so the units are decimal and the last
// valid index is 6.
constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};

// Allocated once and not destroyed, so formatting that still runs during process exit doesn't meet
// a dead mutex. The cache below is kept the same way.
std::mutex& formatterCacheLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Returns a reference into the cache that outlives the lock. This works because std::map doesn't
// move its nodes on insertion and entries are not erased or replaced; a container that relocates
// its values would need a different scheme.
const icu::number::LocalizedNumberFormatter& numberFormatter(const std::string& localeID) {
    static auto* cache = new std::map<std::string, std::unique_ptr<icu::number::LocalizedNumberFormatter>>;
    std::lock_guard lock(formatterCacheLock());
    auto& slot = (*cache)[localeID];
    if (!slot) {
        // At most three significant digits without trailing zeros: 1.5 stays "1.5" and 12.34
        // becomes "12.3" in an English locale.
        slot = std::make_unique<icu::number::LocalizedNumberFormatter>(
            icu::number::NumberFormatter::withLocale(icu::Locale::createCanonical(localeID.c_str()))
                .precision(icu::number::Precision::minMaxSignificantDigits(1, 3))
                .roundingMode(UNUM_ROUND_HALFEVEN));
    }
    // Formatters are never changed once stored, so they are used outside the lock.
    return *slot;
}

// Expands a skeleton, which names the wanted fields but not their order, into the locale's own
// pattern. If no pattern generator can be created, the skeleton itself serves as the pattern, so a
// formatter is still returned.
std::unique_ptr<icu::DateFormat> fromSkeleton(const char* skeleton, const icu::Locale& locale, const Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
    icu::UnicodeString pattern = U_SUCCESS(status) ? generator->getBestPattern(icu::UnicodeString(skeleton), status)
                                                   : icu::UnicodeString(skeleton);
    // ICU calls do nothing when handed a failed status, so an error from the pattern lookup must
    // be cleared before the formatter is constructed.
    status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    // The formatter takes ownership of the zone. Without it, texts would follow the process's
    // default zone while the slots follow the calendar's.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar.timeZoneID())));
    return format;
}

}  // namespace

// Counts below 1000 are printed exactly. Larger ones are scaled until three digits suffice: 1,500
// gives 1.5 and "1.5 KB", and the largest 64-bit count gives about 18.4 and "18.4 EB".
std::string TrafficByteFormatter::stringFromBytes(std::uint64_t bytes, const std::string& localeID) {
    if (bytes < 1000) return std::to_string(bytes) + " B";
    double x = static_cast<double>(bytes) / 1000.0;
    int unit = 1;
    // The limit is 999.5 and not 1000 because rounding to three digits would turn 999.6 KB into
    // "1,000 KB"; one more division makes it "1 MB". The unit check keeps the index inside kUnits.
    while (x >= 999.5 && unit < 6) {
        x /= 1000.0;
        ++unit;
    }
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = numberFormatter(localeID).formatDouble(x, status);
    std::string number;
    if (U_SUCCESS(status)) formatted.toString(status).toUTF8String(number);
    // If ICU fails, a plain number with one decimal is used, so the unit never stands alone.
    if (U_FAILURE(status) || number.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", x);
        number = buf;
    }
    return number + " " + kUnits[unit];
}

std::string TrafficByteFormatter::stringFromBytesPerSecond(double rate, const std::string& localeID) {
    std::uint64_t count = 0;
    // Zero, negative, NaN and infinite rates leave the count at 0. A rate of 0.4 also rounds to 0,
    // while 0.5 rounds up to 1.
    if (rate > 0 && std::isfinite(rate)) {
        double rounded = std::round(rate);
        // The literal becomes 2^64 as a double. Casting a double that large to a 64-bit integer is
        // undefined, so such rates are capped before the cast.
        count = rounded >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
    }
    return stringFromBytes(count, localeID) + "/s";
}

// Locale and time zone are fixed here for all formatters, so a change of either needs a new
// object.
TrafficPeriodFormatter::TrafficPeriodFormatter(Calendar calendar, std::string localeID)
    : calendar_(std::move(calendar)), localeID_(std::move(localeID)) {
    auto locale = icu::Locale::createCanonical(localeID_.c_str());
    // The "j" in a skeleton stands for the hour in the locale's preferred 12- or 24-hour cycle.
    timeFormatter_ = fromSkeleton("jmm", locale, calendar_);
    secondsFormatter_ = fromSkeleton("jmmss", locale, calendar_);
    weekdayFormatter_ = fromSkeleton("EEE", locale, calendar_);
    dayMonthFormatter_ = fromSkeleton("MMMd", locale, calendar_);
    weekdayDayMonthFormatter_ = fromSkeleton("EEEMMMd", locale, calendar_);
    fullDateFormatter_ = fromSkeleton("yMMMd", locale, calendar_);
    monthYearFormatter_ = fromSkeleton("yMMMM", locale, calendar_);
    dayNumberFormatter_ = fromSkeleton("d", locale, calendar_);
    // Supplies words such as "Today" and "Yesterday" and falls back to a full date for days that
    // have none. The factory may return null, which title checks before use.
    relativeDayFormatter_.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kFullRelative, locale));
    if (relativeDayFormatter_) {
        relativeDayFormatter_->adoptTimeZone(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(calendar_.timeZoneID())));
        // A title starts its line: "Today", not ICU's mid-sentence "today".
        UErrorCode status = U_ZERO_ERROR;
        relativeDayFormatter_->setContext(UDISPCTX_CAPITALIZATION_FOR_BEGINNING_OF_SENTENCE, status);
    }
}

TrafficPeriodFormatter::~TrafficPeriodFormatter() = default;

std::string TrafficPeriodFormatter::format(const icu::DateFormat& formatter, double t) const {
    icu::UnicodeString text;
    // ICU dates are doubles counting milliseconds since 1970, whereas periods count seconds.
    formatter.format(t * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Names a period relative to now where it can. A period containing now is the current one; for
// weeks and months, one whose successor contains now is the last one. Asking next() instead of
// subtracting a fixed length copes with months of unequal length.
std::string TrafficPeriodFormatter::title(const TrafficChartPeriod& period, double now) const {
    // Yields the month and day of the start; the hour title adds the clock time itself.
    auto startTime = [&] { return format(*dayMonthFormatter_, period.start); };
    switch (period.timeframe) {
        case TrafficTimeframe::fiveMinutes: return localized("Live");
        case TrafficTimeframe::hour:
            if (period.contains(now)) return localized("Current Hour");
            return startTime() + ", " + format(*timeFormatter_, period.start);
        case TrafficTimeframe::day:
            return relativeDayFormatter_ ? format(*relativeDayFormatter_, period.start) : format(*fullDateFormatter_, period.start);
        case TrafficTimeframe::week: {
            if (period.contains(now)) return localized("This Week");
            auto following = period.next(calendar_);
            // If there is no following period, the title falls through to the dated form.
            if (following && following->contains(now)) return localized("Last Week");
            return localized("Week of ") + startTime();
        }
        case TrafficTimeframe::month: {
            if (period.contains(now)) return localized("This Month");
            auto following = period.next(calendar_);
            if (following && following->contains(now)) return localized("Last Month");
            return format(*monthYearFormatter_, period.start);
        }
    }
    return {};
}

std::string TrafficPeriodFormatter::subtitle(const TrafficChartPeriod& period) const {
    static const std::string dash = " \u2013 ";
    switch (period.timeframe) {
        case TrafficTimeframe::fiveMinutes: return localized("Last 5 minutes");
        case TrafficTimeframe::hour: return format(*timeFormatter_, period.start) + dash + format(*timeFormatter_, period.end);
        case TrafficTimeframe::day: return format(*fullDateFormatter_, period.start);
        case TrafficTimeframe::week:
        case TrafficTimeframe::month:
            // The end is exclusive, so one second is taken off to name the last day inside. A week
            // from the 6th up to midnight of the 13th reads 6 to 12.
            return format(*dayMonthFormatter_, period.start) + dash + format(*dayMonthFormatter_, period.end - 1);
    }
    return {};
}

// Labels a subset of the slots, each mark carrying its slot index. Every break here leaves the
// switch, not the loop, so a slot without a label is simply passed over.
std::vector<TrafficAxisMark> TrafficPeriodFormatter::axisMarks(const TrafficChartPeriod& period) const {
    std::vector<TrafficAxisMark> marks;
    auto n = static_cast<long long>(period.slotCount());
    for (long long i = 0; i < n; ++i) {
        double t = static_cast<double>(period.slotStarts[static_cast<std::size_t>(i)]);
        switch (period.timeframe) {
            case TrafficTimeframe::fiveMinutes: {
                long long back = n - 1 - i;
                // Counts back from the newest slot, 12 slots of 5 seconds to the minute. With 60
                // slots, index 59 is "Now", 47 is "-1m" and 11 is "-4m".
                if (back % 12 != 0) break;
                marks.push_back({i, back == 0 ? localized("Now") : "-" + std::to_string(back / 12) + "m"});
                break;
            }
            case TrafficTimeframe::hour:
                if (calendar_.minute(t) % 10 == 0) marks.push_back({i, format(*timeFormatter_, t)});
                break;
            case TrafficTimeframe::day: {
                int minute = calendar_.minute(t);
                int hour = calendar_.hour(t);
                // Marks fall at hours 0, 6, 12 and 18. The minute test keeps slots shorter than an
                // hour from repeating a mark, and a negative hour is let through and gets one.
                if (minute == 0 && (hour < 0 || hour % 6 == 0)) marks.push_back({i, format(*timeFormatter_, t)});
                break;
            }
            case TrafficTimeframe::week:
                if (calendar_.hour(t) == 0) marks.push_back({i, format(*weekdayFormatter_, t)});
                break;
            case TrafficTimeframe::month: {
                int day = calendar_.dayOfMonth(t);
                bool lastSlot = i == n - 1;
                // Marks days 1, 5, 10, 15, 20, 25 and 30, but leaves out the 30th when it is the
                // last slot, at the very edge of the axis. In a 31-day month the 30th keeps its
                // mark.
                if (day == 1 || (day % 5 == 0 && !(day == 30 && lastSlot))) {
                    marks.push_back({i, format(*dayNumberFormatter_, t)});
                }
                break;
            }
        }
    }
    return marks;
}

std::string TrafficPeriodFormatter::slotLabel(const TrafficChartPeriod& period, long long index) const {
    // The negative test must come first, since the cast would turn -1 into a huge unsigned value.
    // An index outside the period gives an empty text.
    if (index < 0 || static_cast<std::size_t>(index) >= period.slotCount()) return {};
    static const std::string dash = " \u2013 ";
    double start = static_cast<double>(period.slotStarts[static_cast<std::size_t>(index)]);
    // The width comes from the period, not from a constant, because calendar slots can differ in
    // length.
    double end = start + period.slotDuration(index);
    switch (period.timeframe) {
        case TrafficTimeframe::fiveMinutes:
            return format(*secondsFormatter_, start) + dash + format(*secondsFormatter_, end);
        case TrafficTimeframe::hour:
        case TrafficTimeframe::day: return format(*timeFormatter_, start) + dash + format(*timeFormatter_, end);
        case TrafficTimeframe::week:
            return format(*weekdayDayMonthFormatter_, start) + ", " + format(*timeFormatter_, start) + dash +
                   format(*timeFormatter_, end);
        case TrafficTimeframe::month: return format(*weekdayDayMonthFormatter_, start);
    }
    return {};
}

}  // namespace cg

/*
 * Declares the text side of the traffic charts: free functions for amounts, and a class that holds
 * one set of ICU date formatters for a given calendar and locale. Callers pass in the period to
 * describe and, for the title, the current time; nothing here reads a clock. ICU's date class is
 * only forward-declared, which keeps its headers out of the files that include this one.
 */
#pragma once
// Texts of the traffic views: byte counts and rates, chart titles, axis marks and slot labels.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "traffic/calendar.h"
#include "traffic/chart_period.h"

#include <unicode/uversion.h>

// ICU puts its classes in a versioned namespace, so the forward declaration has to use these
// macros to name the same class.
U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace cg {

namespace TrafficByteFormatter {
std::string stringFromBytes(std::uint64_t bytes, const std::string& localeID);
std::string stringFromBytesPerSecond(double rate, const std::string& localeID);
}  // namespace TrafficByteFormatter

struct TrafficAxisMark {
    // Position in the period's slotStarts, not a time.
    long long index = 0;
    std::string label;
    bool operator==(const TrafficAxisMark&) const = default;
};

class TrafficPeriodFormatter {
public:
    TrafficPeriodFormatter(Calendar calendar, std::string localeID);
    // Defined in the .cpp, where icu::DateFormat is a complete type; unique_ptr can't delete an
    // incomplete one.
    ~TrafficPeriodFormatter();
    TrafficPeriodFormatter(const TrafficPeriodFormatter&) = delete;
    TrafficPeriodFormatter& operator=(const TrafficPeriodFormatter&) = delete;

    const Calendar& calendar() const { return calendar_; }
    const std::string& locale() const { return localeID_; }

    std::string title(const TrafficChartPeriod& period, double now) const;
    std::string subtitle(const TrafficChartPeriod& period) const;
    std::vector<TrafficAxisMark> axisMarks(const TrafficChartPeriod& period) const;
    std::string slotLabel(const TrafficChartPeriod& period, long long index) const;

private:
    std::string format(const icu::DateFormat& formatter, double t) const;

    Calendar calendar_;
    std::string localeID_;
    std::unique_ptr<icu::DateFormat> timeFormatter_;
    std::unique_ptr<icu::DateFormat> secondsFormatter_;
    std::unique_ptr<icu::DateFormat> weekdayFormatter_;
    std::unique_ptr<icu::DateFormat> dayMonthFormatter_;
    std::unique_ptr<icu::DateFormat> weekdayDayMonthFormatter_;
    std::unique_ptr<icu::DateFormat> fullDateFormatter_;
    // May be null if ICU could not create it; title then uses fullDateFormatter_.
    std::unique_ptr<icu::DateFormat> relativeDayFormatter_;
    std::unique_ptr<icu::DateFormat> monthYearFormatter_;
    std::unique_ptr<icu::DateFormat> dayNumberFormatter_;
};

}  // namespace cg

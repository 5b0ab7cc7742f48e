#pragma once
// A calendar in one time zone and locale (first day of the week, day and month lengths),
// over ICU. Times are seconds since 1970 as doubles.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace cg {

class Calendar {
public:
    enum class Component { hour, day, weekOfYear, month };
    struct Interval {
        double start;
        double end;
    };

    // An unknown zone id falls back to GMT, as ICU does.
    Calendar(const std::string& timeZoneID, const std::string& localeID);
    // The process's current zone (TZ) and locale.
    static Calendar current();
    Calendar(const Calendar& other);
    Calendar& operator=(const Calendar& other);
    ~Calendar();

    // The interval of the component that contains t, or none when the calendar cannot tell.
    std::optional<Interval> interval(Component component, double t) const;
    double startOfDay(double t) const;
    std::optional<double> addingDays(double t, int days) const;
    int minute(double t) const;
    int hour(double t) const;
    int dayOfMonth(double t) const;
    // 1 = Sunday … 7 = Saturday.
    int firstWeekday() const;

    const std::string& timeZoneID() const { return zoneID_; }
    const std::string& localeID() const { return localeID_; }

private:
    std::string zoneID_;
    std::string localeID_;
    mutable std::mutex mutex_;
    std::unique_ptr<icu::Calendar> calendar_;
};

}  // namespace cg

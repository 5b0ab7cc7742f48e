/*
 * Answers calendar questions through one ICU calendar object that is moved to the asked time for
 * each query. That makes even the const methods change shared state, so they take the mutex before
 * touching it. Times come in as seconds, go to ICU as milliseconds and are turned back on the way
 * out. The interval method does the main work, and startOfDay rests on it.
 */
#include "traffic/calendar.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cmath>

namespace cg {

namespace {

std::unique_ptr<icu::Calendar> makeCalendar(const std::string& zone, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    // createInstance takes ownership of the zone, even when it fails, hence the release.
    std::unique_ptr<icu::Calendar> cal(
        icu::Calendar::createInstance(tz.release(), icu::Locale::createCanonical(locale.c_str()), status));
    if (U_FAILURE(status) || !cal) {
        // ICU calls do nothing when handed a failed status, so it has to be reset before the
        // second attempt.
        status = U_ZERO_ERROR;
        cal.reset(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), icu::Locale::getRoot(), status));
    }
    // Lenient mode lets ICU settle a local time that does not exist, such as a midnight skipped by
    // a clock change, instead of reporting an error.
    cal->setLenient(true);
    return cal;
}

// Setting fields just marks them. The getTime at the end makes ICU work out the instant, so that a
// following add starts from it.
void setToStartOfDay(icu::Calendar& cal, UErrorCode& status) {
    cal.set(UCAL_HOUR_OF_DAY, 0);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
    (void)cal.getTime(status);
}

}  // namespace

Calendar::Calendar(const std::string& timeZoneID, const std::string& localeID)
    : zoneID_(timeZoneID), localeID_(localeID), calendar_(makeCalendar(timeZoneID, localeID)) {}

Calendar Calendar::current() {
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    tz->getID(id);
    std::string zone;
    id.toUTF8String(zone);
    return Calendar(zone, icu::Locale::getDefault().getName());
}

Calendar::Calendar(const Calendar& other) : zoneID_(other.zoneID_), localeID_(other.localeID_) {
    // The clone needs the other object's lock, as a query on another thread could be moving that
    // calendar. The new object gets its own mutex.
    std::lock_guard lock(other.mutex_);
    calendar_.reset(other.calendar_->clone());
}

Calendar& Calendar::operator=(const Calendar& other) {
    if (this != &other) {
        // The clone is made under the other's lock, which is released before this object's lock is
        // taken. The two are never held together, so a = b and b = a on two threads cannot
        // deadlock.
        std::unique_ptr<icu::Calendar> copy;
        {
            std::lock_guard lock(other.mutex_);
            copy.reset(other.calendar_->clone());
        }
        std::lock_guard lock(mutex_);
        zoneID_ = other.zoneID_;
        localeID_ = other.localeID_;
        calendar_ = std::move(copy);
    }
    return *this;
}

Calendar::~Calendar() = default;

std::optional<Calendar::Interval> Calendar::interval(Component component, double t) const {
    if (!std::isfinite(t)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto& cal = *calendar_;
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(t * 1000.0, status);
    if (component == Component::hour) {
        // Hours are measured back from t in absolute time, so a repeated local hour and zones
        // with quarter-hour offsets both give the real hour that holds t.
        int minute = cal.get(UCAL_MINUTE, status);
        int second = cal.get(UCAL_SECOND, status);
        int ms = cal.get(UCAL_MILLISECOND, status);
        if (U_FAILURE(status)) return std::nullopt;
        // In GMT, t = 7384.25 is 02:03:04.250, so 184 seconds and 0.25 are taken off, giving 7200
        // and the interval 7200 to 10800.
        double start = std::floor(t * 1000.0) / 1000.0 - (minute * 60 + second) - ms / 1000.0;
        // Removes floating-point residue, which could otherwise push a later floor one second too
        // low.
        start = std::round(start * 1000.0) / 1000.0;
        return Interval{start, start + 3600.0};
    }
    switch (component) {
        case Component::day: break;
        case Component::weekOfYear: {
            int dow = cal.get(UCAL_DAY_OF_WEEK, status);
            // Days back to the first day of the week. With Monday (2) first, a Sunday (1) gives (1
            // - 2 + 7) % 7 = 6; adding 7 keeps the result from going negative.
            int back = (dow - static_cast<int>(cal.getFirstDayOfWeek()) + 7) % 7;
            cal.add(UCAL_DATE, -back, status);
            break;
        }
        case Component::month: cal.set(UCAL_DATE, 1); break;
        case Component::hour: break;
    }
    setToStartOfDay(cal, status);
    double start = cal.getTime(status) / 1000.0;
    int step = component == Component::weekOfYear ? 7 : 1;
    // Steps by calendar units rather than seconds, so days of 23 or 25 hours and months of any
    // length end where they should.
    cal.add(component == Component::month ? UCAL_MONTH : UCAL_DATE, step, status);
    // Needed again because the start may not be 00:00: if midnight was skipped and the day began
    // at 01:00, the step lands on 01:00 of the next day.
    setToStartOfDay(cal, status);
    double end = cal.getTime(status) / 1000.0;
    if (U_FAILURE(status) || !(end > start)) return std::nullopt;
    return Interval{start, end};
}

double Calendar::startOfDay(double t) const {
    auto day = interval(Component::day, t);
    // When no interval can be found, t itself is returned, so callers cannot tell this from a time
    // already at the start of a day.
    return day ? day->start : t;
}

std::optional<double> Calendar::addingDays(double t, int days) const {
    std::lock_guard lock(mutex_);
    UErrorCode status = U_ZERO_ERROR;
    calendar_->setTime(t * 1000.0, status);
    // Keeps the local clock time, so the result may be 23 or 25 hours away for one day.
    calendar_->add(UCAL_DATE, days, status);
    double out = calendar_->getTime(status) / 1000.0;
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

namespace {
// The caller must hold the mutex, because this moves the calendar. A failure gives -1, which is no
// valid minute, hour or day.
int field(icu::Calendar& cal, double t, UCalendarDateFields f) {
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(t * 1000.0, status);
    int v = cal.get(f, status);
    return U_FAILURE(status) ? -1 : v;
}
}  // namespace

int Calendar::minute(double t) const {
    std::lock_guard lock(mutex_);
    return field(*calendar_, t, UCAL_MINUTE);
}

int Calendar::hour(double t) const {
    std::lock_guard lock(mutex_);
    return field(*calendar_, t, UCAL_HOUR_OF_DAY);
}

int Calendar::dayOfMonth(double t) const {
    std::lock_guard lock(mutex_);
    return field(*calendar_, t, UCAL_DATE);
}

int Calendar::firstWeekday() const {
    // No time is set here, but an assignment on another thread could be replacing the calendar.
    std::lock_guard lock(mutex_);
    return static_cast<int>(calendar_->getFirstDayOfWeek());
}

}  // namespace cg

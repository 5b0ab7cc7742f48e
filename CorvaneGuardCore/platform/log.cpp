/*
 * Sends each log entry to one process-wide sink, which is picked on the first write and kept until
 * setLogSink swaps it. gSinkMutex guards only that shared pointer; the stderr and capture sinks
 * lock their own state, because several threads may write to them at once. A scoped capture puts
 * its own sink in place and hands the earlier one back when it ends, so nested captures must end
 * in reverse order.
 */
#include "platform/log.h"

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace cg::platform {

namespace {

// Syslog priorities, where a lower number is more severe; a value outside the enum is logged as
// info.
int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return 7;
        case LogLevel::Info: return 6;
        case LogLevel::Error: return 3;
    }
    return 6;
}

class JournalSink final : public LogSink {
public:
    void write(const LogRecord& r) override {
        // The field list is variadic, so the closing nullptr is what ends it.
        sd_journal_send("MESSAGE=%s", r.message.c_str(), "PRIORITY=%d", priorityOf(r.level), "SUBSYSTEM=%s",
                        r.subsystem.c_str(), "CATEGORY=%s", r.category.c_str(), nullptr);
    }
};

class StderrSink final : public LogSink {
public:
    void write(const LogRecord& r) override {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "[%s:%s] %s\n", r.subsystem.c_str(), r.category.c_str(), r.message.c_str());
    }

private:
    std::mutex mutex_;
};

bool journaldAvailable() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0;
}

// Never destroyed: threads that log while the process exits must still find a sink.
std::mutex& gSinkMutex = *new std::mutex;
std::shared_ptr<LogSink>& gSink = *new std::shared_ptr<LogSink>;

std::shared_ptr<LogSink> defaultSink() {
    // Only the first character counts: "1" and "10" both force stderr, "true" does not.
    if (const char* forced = std::getenv("BRENVIK_LOG_STDERR"); forced && *forced == '1') return makeStderrSink();
    return journaldAvailable() ? makeJournalSink() : makeStderrSink();
}

}  // namespace

std::shared_ptr<LogSink> makeJournalSink() { return std::make_shared<JournalSink>(); }
std::shared_ptr<LogSink> makeStderrSink() { return std::make_shared<StderrSink>(); }

void logWrite(std::string_view subsystem, std::string_view category, LogLevel level, std::string_view message) {
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard lock(gSinkMutex);
        if (!gSink) gSink = defaultSink();
        sink = gSink;
    }
    // Written outside the lock, so a slow sink holds up no other caller; the local shared_ptr
    // keeps it alive if setLogSink replaces it meanwhile.
    sink->write(LogRecord{std::string(subsystem), std::string(category), level, std::string(message)});
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(gSinkMutex);
    // Null when nothing was logged yet; passing that back later makes the next logWrite choose the
    // default again.
    auto previous = gSink;
    gSink = std::move(sink);
    return previous;
}

void CaptureLogSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> CaptureLogSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(r.message);
    return out;
}

bool CaptureLogSink::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

void CaptureLogSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureLogSink>()) { previous_ = setLogSink(sink_); }

ScopedLogCapture::~ScopedLogCapture() { setLogSink(previous_); }

}  // namespace cg::platform

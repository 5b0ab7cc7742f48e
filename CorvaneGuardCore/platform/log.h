#pragma once
// The system log: journald entries with SUBSYSTEM and CATEGORY fields, stderr when journald is
// absent, and a capture sink that tests install to read what was logged.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cg::platform {

enum class LogLevel { Debug, Info, Error };

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Writes one entry to the installed sink (journald by default).
void logWrite(std::string_view subsystem, std::string_view category, LogLevel level, std::string_view message);

// Replaces the process's sink; nullptr restores the default. Returns the previous sink.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

std::shared_ptr<LogSink> makeJournalSink();
std::shared_ptr<LogSink> makeStderrSink();

class CaptureLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    // True when any captured message contains the text.
    bool contains(std::string_view text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// Installs a capture sink for the lifetime of the object.
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    CaptureLogSink& sink() { return *sink_; }
    std::vector<std::string> messages() const { return sink_->messages(); }
    bool contains(std::string_view text) const { return sink_->contains(text); }

private:
    std::shared_ptr<CaptureLogSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

}  // namespace cg::platform

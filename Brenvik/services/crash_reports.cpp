/*
 * Fills fixed buffers with the report folder and version header at construction, then installs
 * handlers for five fatal signals and for std::terminate. Both handlers go through writeReport,
 * which assembles the path and opening text in stack buffers and writes them to a new file. They
 * depend on the file-level globals, so these must be filled before a handler is installed.
 * gWriting lets one report through per process.
 */
#include "services/crash_reports.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "foundation/app_config.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "platform/files.h"
#include "services/app_version.h"

namespace brenvik::services {

namespace {

// Everything the handler needs is prepared before a crash: it may only call async-signal-safe
// functions.
char gFolder[4096];
char gHeader[256];
std::terminate_handler gPreviousTerminate = nullptr;
// Set by the first report and never cleared, so a crash while reporting, or the abort after an
// uncaught exception, does not start a second one.
volatile sig_atomic_t gWriting = 0;

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Appends a decimal number without the library's formatting. Digits come out lowest first and are
// copied back in reverse: 305 is stored as 5, 0, 3 and written as 305. The do loop makes 0 come
// out as "0", and 24 places are enough for the 20 digits of a 64-bit value.
void appendNumber(char* out, std::size_t& length, std::size_t capacity, unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < 24);
    while (count > 0 && length + 1 < capacity) out[length++] = digits[--count];
    out[length] = '\0';
}

// Text that does not fit is cut, and one byte is kept for the terminator, so the result is a valid
// C string whenever length starts below capacity.
void appendText(char* out, std::size_t& length, std::size_t capacity, const char* text) {
    while (*text && length + 1 < capacity) out[length++] = *text++;
    out[length] = '\0';
}

void writeAll(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t written = ::write(fd, text, left);
        if (written <= 0) return;
        // A write may take only part of the text, so the loop goes on from where it stopped.
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

void writeReport(const char* what) {
    if (gWriting) return;
    gWriting = 1;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Holds the longest possible path: a folder of 4095 characters, two 20-digit numbers and the
    // fixed pieces come to 4147, plus the terminator.
    char path[4200];
    std::size_t length = 0;
    appendText(path, length, sizeof path, gFolder);
    appendText(path, length, sizeof path, "/crash-");
    appendNumber(path, length, sizeof path, static_cast<unsigned long long>(now.tv_sec));
    appendText(path, length, sizeof path, "-");
    appendNumber(path, length, sizeof path, static_cast<unsigned long long>(::getpid()));
    appendText(path, length, sizeof path, ".txt");
    // Created with its final mode; an existing file is never reused.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    char line[256];
    std::size_t lineLength = 0;
    appendText(line, lineLength, sizeof line, gHeader);
    appendText(line, lineLength, sizeof line, "Time: ");
    appendNumber(line, lineLength, sizeof line, static_cast<unsigned long long>(now.tv_sec));
    appendText(line, lineLength, sizeof line, "\nReason: ");
    writeAll(fd, line);
    writeAll(fd, what);
    writeAll(fd, "\n\nStack:\n");
    void* frames[64];
    int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void onFatalSignal(int signal) {
    const char* name = "fatal signal";
    switch (signal) {
        case SIGSEGV: name = "SIGSEGV (invalid memory access)"; break;
        case SIGABRT: name = "SIGABRT (abort)"; break;
        case SIGBUS: name = "SIGBUS (bus error)"; break;
        case SIGFPE: name = "SIGFPE (arithmetic error)"; break;
        case SIGILL: name = "SIGILL (illegal instruction)"; break;
    }
    // The signal stays blocked while its own handler runs, so the raise below takes effect once
    // this function returns, with the default action already restored.
    writeReport(name);
    // The default action ends the process with the same signal, so its parent sees a crash.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void onTerminate() {
    // An uncaught exception: name it, then let abort report the stack.
    std::string what = "uncaught exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what += ": ";
            what += e.what();
        } catch (...) {
        }
    }
    // Writes the report, stack included, while the throwing context is still there. The SIGABRT
    // that follows enters onFatalSignal, finds gWriting set and adds no file.
    writeReport(what.c_str());
    if (gPreviousTerminate) gPreviousTerminate();
    std::abort();
}

}  // namespace

std::filesystem::path CrashReports::defaultFolder() {
    return cg::FileService::shared()->applicationSupportFolderURL() / "CrashReports";
}

CrashReports& CrashReports::shared() {
    // The preference is read on the first call only, as the static is built once.
    static CrashReports instance(cg::AppConfig::shared().isUseCrashReport(), defaultFolder());
    return instance;
}

CrashReports::CrashReports(std::optional<bool> allowed, const std::filesystem::path& folder) : folder_(folder) {
    // A preference that was never set is an empty optional, which also differs from true, so
    // reports stay off.
    if (allowed != true) return;
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // A longer folder would be cut in gFolder and name another place, so reports stay off instead;
    // 4095 characters is the most accepted.
    if (text.empty() || text.size() >= sizeof gFolder) return;
    if (auto error = cg::platform::ensureDirectory(text, 0700)) {
        cg::Logger::error("Crash reports are off: cannot create " + text + ": " + error.message());
        return;
    }
    // Copying one byte less than the size leaves the last byte of the zero-initialised global as
    // terminator.
    std::strncpy(gFolder, text.c_str(), sizeof gFolder - 1);
    const std::string header = "Brenvik " + AppVersion::current().appVersion + " (" +
                               AppVersion::current().buildNumber + ")\n";
    std::strncpy(gHeader, header.c_str(), sizeof gHeader - 1);
    // Loads the unwinder now: the first backtrace() may allocate.
    void* warmUp[1];
    ::backtrace(warmUp, 1);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a repeat of the same signal ends the
    // process instead of entering the handler again.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    gPreviousTerminate = std::set_terminate(onTerminate);
    started_ = true;
}

}  // namespace brenvik::services

#pragma once
// Crash reports, kept on this computer only and only when the user allows them: a fatal signal
// or an uncaught exception writes one small text file (what happened, the version, a stack
// trace) into the app's data folder. Nothing is sent anywhere.

#include <filesystem>
#include <optional>

namespace brenvik::services {

class CrashReports {
public:
    // The process's instance. Created once; starts the handlers when the preference allows
    // crash reports at that moment (a later change counts from the next launch).
    static CrashReports& shared();
    // Starts when `allowed` holds true; the folder is created (0700) first.
    CrashReports(std::optional<bool> allowed, const std::filesystem::path& folder);

    bool isStarted() const { return started_; }
    const std::filesystem::path& folder() const { return folder_; }

    // <app data folder>/CrashReports
    static std::filesystem::path defaultFolder();

private:
    bool started_ = false;
    std::filesystem::path folder_;
};

}  // namespace brenvik::services

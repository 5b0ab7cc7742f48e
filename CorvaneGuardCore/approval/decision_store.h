#pragma once
// Remembered approval decisions: one list in memory and in one JSON file, newest first after a
// reload, merged by subject on record and import. Each process has its own store; processes
// meet only through the file.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "foundation/protected.h"

namespace cg {

class InteractiveConnectionDecisionStore {
public:
    // The process's store at FileService's decisions file, built and read on first use.
    static InteractiveConnectionDecisionStore& shared();

    // At FileService's decisions file as it is now (a later change of it does not move the
    // store). Reads the file once.
    InteractiveConnectionDecisionStore();
    // Reads the file once.
    explicit InteractiveConnectionDecisionStore(std::filesystem::path fileURL);

    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::vector<InteractiveConnectionDecision> decisions() const { return decisions_.get(); }

    // Never fails. A missing or unreadable file reads as empty; an element that does not decode
    // is skipped and logged, so one bad entry never costs the others.
    void reload();

    // What the last reload found (a successful save makes the file readable). Lets a caller that
    // would write the whole list tell "no decisions" from "decisions it could not read".
    enum class FileState { missing, readable, unreadable };
    FileState fileState() const { return fileState_.load(); }

    // Each saving operation writes the whole list atomically and then publishes
    // InteractiveConnectionDecisionsDidChangeNotification on the main thread. A failure is
    // returned and changes nothing. Saves are serialised, so two concurrent changes never
    // lose one.
    std::error_code record(const InteractiveConnectionDecision& decision, std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code importDecisions(const std::vector<InteractiveConnectionDecision>& incoming,
                                    std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code replaceDecisions(std::vector<InteractiveConnectionDecision> decisions,
                                     std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code removeDecisionIDs(const std::set<UUID>& ids, std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code removeAll();

    // Two decisions about the same app, or the same destination of the same app.
    static bool sameSubject(const InteractiveConnectionDecision& a, const InteractiveConnectionDecision& b);
    // The file's text: pretty-printed, keys sorted, "/" escaped as the file format has it.
    static std::string encodeFile(const std::vector<InteractiveConnectionDecision>& decisions);

private:
    template <typename Change>
    std::error_code save(Change&& change, std::vector<InteractiveConnectionDecision>* result);

    std::filesystem::path fileURL_;
    std::mutex saveMutex_;
    Protected<std::vector<InteractiveConnectionDecision>> decisions_;
    std::atomic<FileState> fileState_{FileState::missing};
};

}  // namespace cg

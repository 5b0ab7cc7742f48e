#pragma once
// Remembered approval decisions: one list in memory and in one JSON file, newest first after a
// reload, merged by subject on record and import. Each process has its own store; processes
// meet only through the file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "approval/interactive_connection_alerts.h"
#include "foundation/protected.h"

namespace cg {

// Why a save of the decisions store failed, besides the platform's own errors.
enum class DecisionStoreError {
    // The file could not be read for good (not a JSON array, cut short, not a file): it was moved
    // aside, and a change made against the list it held is not saved.
    movedAside = 1,
    // The list would make a file larger than a read accepts; nothing was written.
    tooLarge = 2,
};
const std::error_category& decisionStoreCategory();
std::error_code make_error_code(DecisionStoreError error);

class InteractiveConnectionDecisionStore {
public:
    // The process's store at FileService's decisions file, built and read on first use.
    static InteractiveConnectionDecisionStore& shared();

    // At FileService's decisions file as it is now (a later change of it does not move the
    // store). Reads the file once.
    InteractiveConnectionDecisionStore();
    // Reads the file once. Files are read and written up to the cap; tests lower it.
    explicit InteractiveConnectionDecisionStore(std::filesystem::path fileURL, std::uint64_t maximumFileBytes = kMaximumFileBytes);

    // Decisions a person made fill far less; a larger file is moved aside instead of costing the
    // app many times its size to read.
    static constexpr std::uint64_t kMaximumFileBytes = 16 * 1024 * 1024;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::vector<InteractiveConnectionDecision> decisions() const { return decisions_.get(); }

    // Never fails. A missing or unreadable file reads as empty; an element that does not decode
    // is skipped and logged, so one bad entry never costs the others. Nothing is written; a file
    // that cannot be read for good (not a JSON array, cut short, over the size cap, not a file)
    // is moved aside (logged, movedAsideTo(), and DecisionsFileMovedAsideNotification posted on
    // the default center, so the app tells the user, as for the settings file); fileState() then
    // says unreadable, and the next reload finds no file. Waits for a save that runs, so the list
    // it sets is never older than one saved meanwhile.
    void reload();

    // What the last reload found (a successful save makes the file readable). Lets a caller that
    // would write the whole list tell "no decisions" from "decisions it could not read".
    enum class FileState { missing, readable, unreadable };
    FileState fileState() const { return fileState_.load(); }

    // Each saving operation writes the whole list atomically and then publishes
    // InteractiveConnectionDecisionsDidChangeNotification on the main thread. A failure is
    // returned and changes nothing. Saves are serialised, so two concurrent changes never
    // lose one. A save never writes over what it cannot read: a change made against the list
    // (record, import, update, remove) writes back the file's elements that do not decode as they were,
    // and a file that cannot be read for good is moved aside first (as by reload), the change
    // then failing with DecisionStoreError::movedAside. Replacing the whole list and
    // removing all, asked to drop everything, go on after the move. A read error that may pass
    // fails the save.
    std::error_code record(const InteractiveConnectionDecision& decision, std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code importDecisions(const std::vector<InteractiveConnectionDecision>& incoming,
                                    std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code replaceDecisions(std::vector<InteractiveConnectionDecision> decisions,
                                     std::vector<InteractiveConnectionDecision>* result = nullptr);
    // The list change makes of the list as it is at the save, sorted newest first: a change worked
    // out against a list read earlier (an import's merge) never drops one saved meanwhile. change
    // runs under the save's lock and must not call the store.
    using ListChange = std::function<std::vector<InteractiveConnectionDecision>(std::vector<InteractiveConnectionDecision>)>;
    std::error_code updateDecisions(const ListChange& change, std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code removeDecisionIDs(const std::set<UUID>& ids, std::vector<InteractiveConnectionDecision>* result = nullptr);
    std::error_code removeAll();

    // Where the last unreadable file was moved; empty when none was.
    std::filesystem::path movedAsideTo() const { return movedAsideTo_.get(); }

    // Two decisions about the same app, or the same destination of the same app.
    static bool sameSubject(const InteractiveConnectionDecision& a, const InteractiveConnectionDecision& b);
    // The file's text: pretty-printed, keys sorted, "/" escaped as the file format has it; then
    // the elements kept because they do not decode, each as the JSON text it was read as.
    // Compact: without indentation or escaped "/", for a list whose pretty text is over the cap
    // (a compact file near the cap, written elsewhere, grows by a third pretty-printed).
    static std::string encodeFile(const std::vector<InteractiveConnectionDecision>& decisions,
                                  const std::vector<std::string>& keptElements = {}, bool compact = false);

private:
    enum class Basis { currentList, nothing };
    template <typename Change>
    std::error_code save(Basis basis, Change&& change, std::vector<InteractiveConnectionDecision>* result);
    // Reads the file before a save: the texts of its elements that do not decode, or the reason
    // it may not be written over.
    std::error_code prepareFileForSave(Basis basis, std::vector<std::string>& undecodable, std::filesystem::path& movedAside);
    // Moves the file that cannot be read for good aside and logs where; empty (ec set) when it could not.
    std::filesystem::path moveAside(const std::string& reason, std::error_code& ec);

    std::filesystem::path fileURL_;
    std::uint64_t maximumFileBytes_;
    // Held by every save and by reload.
    std::mutex saveMutex_;
    Protected<std::vector<InteractiveConnectionDecision>> decisions_;
    std::atomic<FileState> fileState_{FileState::missing};
    Protected<std::filesystem::path> movedAsideTo_;
};

}  // namespace cg

template <>
struct std::is_error_code_enum<cg::DecisionStoreError> : std::true_type {};

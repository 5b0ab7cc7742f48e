/*
 * Keeps a list of decisions in memory in step with one JSON file. Reading splits the file into
 * element texts and parses each alone; a change goes through save(), which works out the new list,
 * rereads the file for entries it must carry over, writes the result and only then replaces the
 * list in memory. reload() and save() hold the same mutex, so the list, the file state and the
 * file move together within a process. Notifications are posted after that mutex is released,
 * because an observer may call back into the store.
 */
#include "approval/decision_store.h"

#include <algorithm>

#include "approval/text_case.h"
#include "foundation/file_service.h"
#include "foundation/json_text.h"
#include "foundation/logger.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "platform/dispatch.h"
#include "platform/files.h"

namespace cg {

namespace {

// Both sides of a subject comparison pass through here, so ids that differ only in case or in
// outer white space count as the same.
std::string subjectText(std::string_view text) { return approval_text::lowercased(approval_text::trimmed(text)); }

// A destination snapshot is keyed by its hostname, or by its ip when it has no hostname;
// destinationID counts only when there is no snapshot. A decision with a snapshot and one with
// only a destinationID therefore match when those texts agree.
std::string destinationKey(const InteractiveConnectionDecision& d) {
    if (d.destination) return d.destination->hostname ? *d.destination->hostname : d.destination->ip;
    return d.destinationID.value_or("");
}

// The sort is stable, so decisions with equal createdAt keep the order they had in the file or in
// the caller's list.
void sortNewestFirst(std::vector<InteractiveConnectionDecision>& decisions) {
    std::stable_sort(decisions.begin(), decisions.end(), [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
}

// Said on the caller's thread once no lock is held, so the user hears where the file went.
void announceMovedAside(const std::filesystem::path& aside) {
    if (aside.empty()) return;
    NotificationCenter::defaultCenter()->post(notifications::DecisionsFileMovedAsideNotification, {},
                                              nlohmann::json{{"path", aside.string()}});
}

// On the main thread the post is made at once; from another thread it is queued, so the saving
// call can return before observers hear of the change.
void publishChange() {
    auto post = [] { NotificationCenter::defaultCenter()->post(notifications::InteractiveConnectionDecisionsDidChangeNotification); };
    if (platform::isMainThread()) {
        post();
    } else {
        platform::mainQueue()->async(post);
    }
}

// An error_code can carry any int, so a value outside the enum still gets a text with its number
// in it. The size in the tooLarge text comes from the constant: 16 * 1024 * 1024 divided by 1024 *
// 1024 gives 16.
class DecisionStoreCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "decision store"; }
    std::string message(int value) const override {
        if (static_cast<DecisionStoreError>(value) == DecisionStoreError::movedAside) {
            return "The remembered decisions could not be read, so the file was moved aside and the change was not saved";
        }
        if (static_cast<DecisionStoreError>(value) == DecisionStoreError::tooLarge) {
            return "The remembered decisions would make a file larger than " +
                   std::to_string(InteractiveConnectionDecisionStore::kMaximumFileBytes / (1024 * 1024)) + " MB, so the change was not saved";
        }
        return "decision store error " + std::to_string(value);
    }
};

// The texts of the elements of a JSON array text (one that parses as an array), white space
// around them left out. Brackets and commas inside strings do not count.
std::vector<std::string_view> arrayElementTexts(std::string_view text) {
    // The results are views into text, so they are valid only as long as the caller keeps those
    // bytes.
    std::vector<std::string_view> elements;
    // Depth 1 means directly inside the outer array. In [1, {"a":[2]}] the comma after 1 is at
    // depth 1 and ends an element; the inner brackets take the depth to 3 and back to 1, and the
    // last bracket, met at depth 1, ends {"a":[2]} whole.
    std::size_t depth = 0;
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;  // one past the last byte of the element so far
    auto finish = [&] {
        // With no element begun there is nothing to add, which is how [] gives an empty list.
        if (start != std::string_view::npos) elements.push_back(text.substr(start, end - start));
        start = std::string_view::npos;
    };
    forEachJSONTextByte(text, [&](std::size_t i, char c, JSONTextByte kind) {
        if (kind == JSONTextByte::stringCloses) {
            end = i + 1;
            return;
        }
        switch (c) {
            // White space returns before end moves, so blanks after an element stay out of it: the
            // first element of [1 , 2] is "1".
            case ' ': case '\t': case '\n': case '\r': return;
            case ',':
                if (depth == 1) return finish();
                break;
            case ']': case '}':
                // This must come before the depth drops: only the outer array's bracket is met at
                // depth 1, and it closes the last element, which has no comma after it. A deeper
                // bracket belongs to the element and just moves end.
                if (depth == 1) finish();
                if (depth > 0) --depth;
                end = i + 1;
                return;
            default: break;
        }
        // Tested before the depth is raised, so the outer bracket, met at depth 0, starts no
        // element, while a nested array or object starts with its own bracket.
        if (depth == 1 && start == std::string_view::npos) start = i;
        if (c == '[' || c == '{') ++depth;
        end = i + 1;
    });
    return elements;
}

// The texts of the elements of a file that is one JSON array, each to be parsed alone: a large
// file never becomes one tree. Nothing when the text is not one JSON array.
std::optional<std::vector<std::string_view>> arrayElements(std::string_view text) {
    // This checks the syntax of the whole text without building a tree. arrayElementTexts() relies
    // on it, since it counts brackets and does not check them.
    if (!nlohmann::json::accept(text)) return std::nullopt;
    // The parser accepts a leading UTF-8 byte order mark, so it has to go before the search for
    // the first bracket, or a valid array would be refused.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '[') return std::nullopt;
    return arrayElementTexts(text);
}

// Parsing is told not to throw, so a bad text comes back as a discarded value. reload() and
// prepareFileForSave() both use this test, so what one skips is what the other writes back.
std::optional<InteractiveConnectionDecision> decodedElement(std::string_view text) {
    const auto element = nlohmann::json::parse(text, nullptr, false);
    if (element.is_discarded()) return std::nullopt;
    return InteractiveConnectionDecision::fromJSON(element);
}

}  // namespace

// Error categories are compared by address, so one object has to serve the whole process for two
// codes of the same error to be equal.
const std::error_category& decisionStoreCategory() {
    static const DecisionStoreCategory category;
    return category;
}

// Together with the is_error_code_enum specialisation, this lets a DecisionStoreError convert to
// std::error_code by itself.
std::error_code make_error_code(DecisionStoreError error) { return {static_cast<int>(error), decisionStoreCategory()}; }

// The store is never deleted, so code that still runs while the process exits can use it.
InteractiveConnectionDecisionStore& InteractiveConnectionDecisionStore::shared() {
    static auto* store = new InteractiveConnectionDecisionStore();
    return *store;
}

InteractiveConnectionDecisionStore::InteractiveConnectionDecisionStore()
    : InteractiveConnectionDecisionStore(FileService::shared()->interactiveConnectionDecisionsURL()) {}

InteractiveConnectionDecisionStore::InteractiveConnectionDecisionStore(std::filesystem::path fileURL, std::uint64_t maximumFileBytes)
    : fileURL_(std::move(fileURL)), maximumFileBytes_(maximumFileBytes) {
    reload();
}

void InteractiveConnectionDecisionStore::reload() {
    // A unique_lock, because the mutex has to be let go before the announcement at the end: it is
    // not recursive, and an observer that saved on this thread would block on it.
    std::unique_lock serial(saveMutex_);
    std::vector<InteractiveConnectionDecision> list;
    auto state = FileState::unreadable;
    auto read = platform::readRegularFile(fileURL_, maximumFileBytes_);
    // An empty reason means the file stays where it is; any text here makes the step below move it
    // aside. A passing read error therefore only logs and leaves this empty.
    std::string reason;
    if (read.bytes) {
        if (const auto elements = arrayElements(*read.bytes)) {
            state = FileState::readable;
            std::size_t skipped = 0;
            list.reserve(elements->size());
            for (const auto element : *elements) {
                if (auto d = decodedElement(element)) {
                    list.push_back(std::move(*d));
                } else {
                    // A skipped entry does not make the file unreadable. It stays in the file, and
                    // the next change made against the list writes it back.
                    ++skipped;
                }
            }
            if (skipped > 0) {
                Logger::error("[InteractiveAsk] Skipped " + std::to_string(skipped) + " unreadable remembered decisions in " +
                              fileURL_.string());
            }
        } else {
            // The text is checked again only to word the log: {} is JSON but not an array, while
            // [1, 2 without its end is not JSON.
            reason = nlohmann::json::accept(*read.bytes) ? "not a JSON array" : "not JSON";
        }
    } else if (read.error == platform::ReadError::notFound) {
        state = FileState::missing;
    } else if (read.error == platform::ReadError::ioError) {
        // Possibly passing: the file may be fine, so it is left exactly as it is.
        Logger::error("[InteractiveAsk] Could not read remembered decisions: " + fileURL_.string());
    } else {
        reason = read.error == platform::ReadError::tooLarge ? "too large" : "not a regular file";
    }
    // Unreadable for good: set aside at once, as the settings file is, so the next decision is
    // saved in a new file instead of failing. This read still counts as unread: what the file
    // held is not in the list.
    std::error_code ec;
    // The error code is not used further: moveAside() has logged the failure, and the file is then
    // still in its place for the next read.
    const auto aside = reason.empty() ? std::filesystem::path() : moveAside(reason, ec);
    sortNewestFirst(list);
    // After any failed read the list is empty here, so it replaces what memory held before.
    decisions_.set(std::move(list));
    fileState_ = state;
    serial.unlock();
    announceMovedAside(aside);
}

// Both callers tell failure by the empty path. A later good save does not clear movedAsideTo_,
// which keeps the last place a file was moved to.
std::filesystem::path InteractiveConnectionDecisionStore::moveAside(const std::string& reason, std::error_code& ec) {
    auto aside = platform::moveAside(fileURL_, "unreadable", ec);
    if (!aside) {
        Logger::error("[InteractiveAsk] Cannot move the unreadable remembered decisions aside: " + ec.message());
        return {};
    }
    Logger::error("[InteractiveAsk] Remembered decisions file was unreadable (" + reason + ") and was moved aside to " +
                  aside->string());
    movedAsideTo_.set(*aside);
    return *aside;
}

std::string InteractiveConnectionDecisionStore::encodeFile(const std::vector<InteractiveConnectionDecision>& decisions,
                                                           const std::vector<std::string>& keptElements, bool compact) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& d : decisions) array.push_back(d.toJSON());
    if (compact) {
        // Invalid UTF-8 in a string is written as the replacement character; the default handler
        // would throw in the middle of a save.
        std::string out = array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (keptElements.empty()) return out;
        out.pop_back();  // the closing "]"
        for (std::size_t i = 0; i < keptElements.size(); ++i) {
            // A comma is needed only when something stands before it: no decisions and one kept
            // element x give [x], not [,x].
            if (i > 0 || !decisions.empty()) out += ',';
            out += keptElements[i];
        }
        return out + "]";
    }
    // nlohmann objects keep their keys sorted. "/" occurs only inside strings in JSON text.
    auto text = array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 16);
    // a/b is written as a\/b, which parses back to the same string.
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    if (keptElements.empty()) return out;
    // Written as they were read: indenting a foreign element again would grow it with every
    // level of its nesting at every save.
    if (decisions.empty()) {
        // An empty array is dumped as [] with no line break, so there is no closing "\n]" to cut
        // and the text is started afresh.
        out = "[\n";
    } else {
        out.resize(out.size() - 2);  // the closing "\n]"
        out += ",\n";
    }
    for (std::size_t i = 0; i < keptElements.size(); ++i) {
        if (i > 0) out += ",\n";
        out += "  ";
        out += keptElements[i];
    }
    out += "\n]";
    return out;
}

// Called with saveMutex_ held. An empty error code means the file may be written over; a missing
// file is fine. Elements that decode are not collected, since the list in memory stands for them.
std::error_code InteractiveConnectionDecisionStore::prepareFileForSave(Basis basis, std::vector<std::string>& undecodable,
                                                                       std::filesystem::path& movedAside) {
    auto read = platform::readRegularFile(fileURL_, maximumFileBytes_);
    std::string reason;
    if (read.bytes) {
        if (const auto elements = arrayElements(*read.bytes)) {
            for (const auto element : *elements) {
                // Copied into a string of its own, because the view points into bytes that are
                // gone when this function returns.
                if (!decodedElement(element)) undecodable.emplace_back(element);
            }
            return {};
        }
        reason = nlohmann::json::accept(*read.bytes) ? "not a JSON array" : "not JSON";
    } else if (read.error == platform::ReadError::notFound) {
        return {};
    } else if (read.error == platform::ReadError::ioError) {
        // Possibly passing: the file may be fine, so it is left exactly as it is.
        Logger::error("[InteractiveAsk] Could not read remembered decisions before saving: " + fileURL_.string());
        return std::make_error_code(std::errc::io_error);
    } else {
        reason = read.error == platform::ReadError::tooLarge ? "too large" : "not a regular file";
    }
    // Unreadable for good: kept under another name for recovery, never written over.
    std::error_code ec;
    movedAside = moveAside(reason, ec);
    // If the file could not be moved, its error stops the save, so the unreadable file is not
    // overwritten.
    if (movedAside.empty()) return ec;
    fileState_ = FileState::missing;
    // A change to the current list was worked out without what the file held, so it is refused; a
    // caller that replaces the whole list loses nothing by going on.
    return basis == Basis::currentList ? make_error_code(DecisionStoreError::movedAside) : std::error_code();
}

// The change runs first, under the lock, on the list as it is now. result is written only on
// success, so a caller's vector is untouched by a failed save.
template <typename Change>
std::error_code InteractiveConnectionDecisionStore::save(Basis basis, Change&& change,
                                                         std::vector<InteractiveConnectionDecision>* result) {
    std::filesystem::path movedAside;
    // Called on the spot, so that each early return releases the mutex, while movedAside, declared
    // outside, is still there for the announcement.
    const auto saved = [&]() -> std::error_code {
        std::lock_guard serial(saveMutex_);
        auto next = change(decisions_.get());
        if (auto ec = platform::ensureDirectory(fileURL_.parent_path(), 0700)) return ec;
        std::vector<std::string> undecodable;
        if (auto ec = prepareFileForSave(basis, undecodable, movedAside)) return ec;
        if (!undecodable.empty()) {
            if (basis == Basis::currentList) {
                Logger::error("[InteractiveAsk] Kept " + std::to_string(undecodable.size()) +
                              " unreadable remembered decisions in the file as they were");
            } else {
                // Replacing or removing everything was asked for, the unreadable entries included.
                Logger::info("[InteractiveAsk] Dropped " + std::to_string(undecodable.size()) +
                             " unreadable remembered decisions with the whole list");
                undecodable.clear();
            }
        }
        // Kept elements count towards the size as well, so they can be what pushes the pretty text
        // over the cap.
        std::string text = encodeFile(next, undecodable);
        // What was read under the cap is written back under it: removing decisions always saves.
        if (text.size() > maximumFileBytes_) text = encodeFile(next, undecodable, true);
        // A file the next read would refuse is never written.
        if (text.size() > maximumFileBytes_) return make_error_code(DecisionStoreError::tooLarge);
        if (auto ec = platform::writeFileAtomically(fileURL_, text, 0600)) return ec;
        // Memory follows the disk: a failed write has returned by now and the old list still
        // stands. next is passed whole, as it may yet be moved into result.
        decisions_.set(next);
        fileState_ = FileState::readable;
        if (result) *result = std::move(next);
        return {};
    }();
    // Unlocked: an observer may save in turn.
    announceMovedAside(movedAside);
    // A file moved aside is announced even when the save then failed; the change notification goes
    // out only after a success.
    if (saved) return saved;
    publishChange();
    return {};
}

// The action is not compared, so a block replaces an earlier allow for the same subject. The scope
// is, so a decision for a whole application and one for a single destination of it stand side by
// side.
bool InteractiveConnectionDecisionStore::sameSubject(const InteractiveConnectionDecision& a, const InteractiveConnectionDecision& b) {
    if (a.scope != b.scope) return false;
    if (subjectText(a.process.id) != subjectText(b.process.id)) return false;
    if (a.scope == InteractiveConnectionDecisionScope::destination) {
        return subjectText(destinationKey(a)) == subjectText(destinationKey(b));
    }
    return true;
}

std::error_code InteractiveConnectionDecisionStore::record(const InteractiveConnectionDecision& decision,
                                                           std::vector<InteractiveConnectionDecision>* result) {
    return importDecisions({decision}, result);
}

std::error_code InteractiveConnectionDecisionStore::importDecisions(const std::vector<InteractiveConnectionDecision>& incoming,
                                                                    std::vector<InteractiveConnectionDecision>* result) {
    // Nothing to add means no write and no notification.
    if (incoming.empty()) {
        if (result) *result = decisions();
        return {};
    }
    return save(
        Basis::currentList,
        [&](std::vector<InteractiveConnectionDecision> list) {
            // Walking backwards while inserting at the front keeps the incoming order: [A, B]
            // inserts B, then A, and ends as A, B, then the old list. If A and B share a subject,
            // A is handled last and removes B, so the earlier one wins.
            for (auto it = incoming.rbegin(); it != incoming.rend(); ++it) {
                std::erase_if(list, [&](const auto& existing) { return sameSubject(existing, *it); });
                list.insert(list.begin(), *it);
            }
            return list;
        },
        result);
}

std::error_code InteractiveConnectionDecisionStore::replaceDecisions(std::vector<InteractiveConnectionDecision> decisions,
                                                                     std::vector<InteractiveConnectionDecision>* result) {
    sortNewestFirst(decisions);
    // Unlike an import, this merges nothing by subject: the given list is stored as it is, apart
    // from its order.
    return save(Basis::nothing, [&](const std::vector<InteractiveConnectionDecision>&) { return decisions; }, result);
}

std::error_code InteractiveConnectionDecisionStore::updateDecisions(const ListChange& change,
                                                                    std::vector<InteractiveConnectionDecision>* result) {
    return save(
        Basis::currentList,
        [&](std::vector<InteractiveConnectionDecision> list) {
            // If change throws, the exception passes through save() before the file is touched,
            // and the lock is released on the way.
            auto next = change(std::move(list));
            sortNewestFirst(next);
            return next;
        },
        result);
}

std::error_code InteractiveConnectionDecisionStore::removeDecisionIDs(const std::set<UUID>& ids,
                                                                      std::vector<InteractiveConnectionDecision>* result) {
    if (ids.empty()) {
        if (result) *result = decisions();
        return {};
    }
    return save(
        Basis::currentList,
        [&](std::vector<InteractiveConnectionDecision> list) {
            // Ids that are not in the list are ignored, but the list is still written and the
            // change published.
            std::erase_if(list, [&](const auto& d) { return ids.contains(d.id); });
            return list;
        },
        result);
}

// Writes an empty array and does not delete the file, so a later reload finds it readable, not
// missing.
std::error_code InteractiveConnectionDecisionStore::removeAll() {
    return save(Basis::nothing,
                [](const std::vector<InteractiveConnectionDecision>&) { return std::vector<InteractiveConnectionDecision>{}; },
                nullptr);
}

}  // namespace cg

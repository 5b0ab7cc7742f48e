#include "approval/decision_store.h"

#include <algorithm>

#include "approval/text_case.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "platform/dispatch.h"
#include "platform/files.h"

namespace cg {

namespace {

constexpr std::uint64_t kMaxDecisionFileBytes = 64 * 1024 * 1024;

std::string subjectText(std::string_view text) { return approval_text::lowercased(approval_text::trimmed(text)); }

std::string destinationKey(const InteractiveConnectionDecision& d) {
    if (d.destination) return d.destination->hostname ? *d.destination->hostname : d.destination->ip;
    return d.destinationID.value_or("");
}

void sortNewestFirst(std::vector<InteractiveConnectionDecision>& decisions) {
    std::stable_sort(decisions.begin(), decisions.end(), [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
}

void publishChange() {
    auto post = [] { NotificationCenter::defaultCenter()->post(notifications::InteractiveConnectionDecisionsDidChangeNotification); };
    if (platform::isMainThread()) {
        post();
    } else {
        platform::mainQueue()->async(post);
    }
}

}  // namespace

InteractiveConnectionDecisionStore& InteractiveConnectionDecisionStore::shared() {
    static auto* store = new InteractiveConnectionDecisionStore();
    return *store;
}

InteractiveConnectionDecisionStore::InteractiveConnectionDecisionStore()
    : InteractiveConnectionDecisionStore(FileService::shared()->interactiveConnectionDecisionsURL()) {}

InteractiveConnectionDecisionStore::InteractiveConnectionDecisionStore(std::filesystem::path fileURL)
    : fileURL_(std::move(fileURL)) {
    reload();
}

void InteractiveConnectionDecisionStore::reload() {
    std::vector<InteractiveConnectionDecision> list;
    auto state = FileState::unreadable;
    auto read = platform::readRegularFile(fileURL_, kMaxDecisionFileBytes);
    if (read.bytes) {
        auto parsed = nlohmann::json::parse(*read.bytes, nullptr, false);
        if (parsed.is_array()) {
            state = FileState::readable;
            std::size_t skipped = 0;
            for (const auto& element : parsed) {
                if (auto d = InteractiveConnectionDecision::fromJSON(element)) {
                    list.push_back(std::move(*d));
                } else {
                    ++skipped;
                }
            }
            if (skipped > 0) {
                Logger::error("[InteractiveAsk] Skipped " + std::to_string(skipped) + " unreadable remembered decisions in " +
                              fileURL_.string());
            }
        } else {
            Logger::error("[InteractiveAsk] Remembered decisions file is not a JSON array: " + fileURL_.string());
        }
    } else if (read.error == platform::ReadError::notFound) {
        state = FileState::missing;
    } else {
        Logger::error("[InteractiveAsk] Could not read remembered decisions: " + fileURL_.string());
    }
    sortNewestFirst(list);
    decisions_.set(std::move(list));
    fileState_ = state;
}

std::string InteractiveConnectionDecisionStore::encodeFile(const std::vector<InteractiveConnectionDecision>& decisions) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& d : decisions) array.push_back(d.toJSON());
    // nlohmann objects keep their keys sorted. "/" occurs only inside strings in JSON text.
    auto text = array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

template <typename Change>
std::error_code InteractiveConnectionDecisionStore::save(Change&& change, std::vector<InteractiveConnectionDecision>* result) {
    {
        std::lock_guard serial(saveMutex_);
        auto next = change(decisions_.get());
        if (auto ec = platform::ensureDirectory(fileURL_.parent_path(), 0700)) return ec;
        if (auto ec = platform::writeFileAtomically(fileURL_, encodeFile(next), 0600)) return ec;
        decisions_.set(next);
        fileState_ = FileState::readable;
        if (result) *result = std::move(next);
    }
    // Unlocked: an observer may save in turn.
    publishChange();
    return {};
}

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
    if (incoming.empty()) {
        if (result) *result = decisions();
        return {};
    }
    return save(
        [&](std::vector<InteractiveConnectionDecision> list) {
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
    return save([&](const std::vector<InteractiveConnectionDecision>&) { return decisions; }, result);
}

std::error_code InteractiveConnectionDecisionStore::removeDecisionIDs(const std::set<UUID>& ids,
                                                                      std::vector<InteractiveConnectionDecision>* result) {
    if (ids.empty()) {
        if (result) *result = decisions();
        return {};
    }
    return save(
        [&](std::vector<InteractiveConnectionDecision> list) {
            std::erase_if(list, [&](const auto& d) { return ids.contains(d.id); });
            return list;
        },
        result);
}

std::error_code InteractiveConnectionDecisionStore::removeAll() {
    return save([](const std::vector<InteractiveConnectionDecision>&) { return std::vector<InteractiveConnectionDecision>{}; },
                nullptr);
}

}  // namespace cg

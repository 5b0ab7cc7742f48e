#include "flow/rule_list_addition.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace cg {

namespace {

template <typename Rule>
bool isUntilQuit(const Rule& rule) {
    if constexpr (std::is_same_v<Rule, BlockRule>) {
        return rule.untilQuitSince().has_value();
    } else {
        return false;
    }
}

}  // namespace

template <typename Rule>
RuleListAddition<Rule>::RuleListAddition(const std::vector<Rule>& list, const std::vector<Rule>& added)
    : isNew_(added.size(), false) {
    // Equal targets are found among rules of equal target hash: a vector of hashes sorts in far
    // less memory than a set of every target. Half the hash is enough to make groups rare, and
    // keeps an entry at eight bytes; the targets of a group are compared in full.
    struct Entry {
        std::uint32_t hash;
        std::uint32_t order;  // the list's rules first, then the added ones
    };
    const auto ruleAt = [&](std::uint32_t order) -> const Rule& {
        return order < list.size() ? list[order] : added[order - list.size()];
    };
    std::vector<Entry> entries;
    entries.reserve(list.size() + added.size());
    for (std::size_t i = 0; i < list.size() + added.size(); ++i) {
        const auto order = static_cast<std::uint32_t>(i);
        const std::size_t hash = ruleAt(order).targetHash();
        entries.push_back({static_cast<std::uint32_t>(hash ^ (hash >> 32)), order});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.order < b.order; });

    std::vector<bool> becomesPermanent(list.size(), false);
    for (std::size_t start = 0; start < entries.size();) {
        std::size_t end = start + 1;
        while (end < entries.size() && entries[end].hash == entries[start].hash) ++end;
        if (end - start == 1) {
            // The common case: a target nobody else has.
            if (entries[start].order >= list.size()) isNew_[entries[start].order - list.size()] = true;
        } else {
            std::vector<RuleTarget> targets;
            for (std::size_t i = start; i < end; ++i) targets.push_back(ruleAt(entries[i].order).target());
            for (std::size_t i = start; i < end; ++i) {
                const std::uint32_t order = entries[i].order;
                if (order < list.size()) {
                    // Made permanent by a permanent added rule of the same target.
                    if (!isUntilQuit(list[order])) continue;
                    for (std::size_t j = start; j < end; ++j) {
                        const std::uint32_t other = entries[j].order;
                        if (other >= list.size() && !isUntilQuit(ruleAt(other)) && targets[j - start] == targets[i - start]) {
                            becomesPermanent[order] = true;
                            break;
                        }
                    }
                    continue;
                }
                bool seen = false;
                for (std::size_t j = start; j < i && !seen; ++j) seen = targets[j - start] == targets[i - start];
                isNew_[order - list.size()] = !seen;
            }
        }
        start = end;
    }

    newCount_ = static_cast<std::size_t>(std::count(isNew_.begin(), isNew_.end(), true));
    changesList_ = newCount_ > 0;
    rules_.reserve(newCount_ + list.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (isNew_[i]) rules_.push_back(std::cref(added[i]));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!becomesPermanent[i]) {
            rules_.push_back(std::cref(list[i]));
            continue;
        }
        if constexpr (std::is_same_v<Rule, BlockRule>) {
            Rule& permanent = madePermanent_.emplace_back(list[i]);
            permanent.setUntilQuitSince(std::nullopt);
            rules_.push_back(std::cref(permanent));
            changesList_ = true;
        }
    }
}

template <typename Rule>
std::vector<Rule> RuleListAddition<Rule>::take(std::vector<Rule>&& added) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < added.size() && i < isNew_.size(); ++i) {
        if (!isNew_[i]) continue;
        if (kept != i) added[kept] = std::move(added[i]);
        ++kept;
    }
    added.erase(added.begin() + static_cast<std::ptrdiff_t>(kept), added.end());
    // Behind the new rules, rules_ refers to the list and to madePermanent_, never to added.
    added.reserve(kept + rules_.size() - newCount_);
    for (std::size_t i = newCount_; i < rules_.size(); ++i) added.push_back(rules_[i].get());
    // Let go now: the caller builds the list's indexes next.
    rules_ = std::vector<std::reference_wrapper<const Rule>>();
    return std::move(added);
}

template class RuleListAddition<AllowRule>;
template class RuleListAddition<BlockRule>;

}  // namespace cg

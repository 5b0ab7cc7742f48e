#pragma once
// Validation of a tool call's arguments against its tool, typed reading, and identifier helpers.

#include "automation/json.h"
#include "automation/protocol.h"
#include "automation/text.h"
#include "automation/tool.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

class AutomationArguments {
public:
    // Throws AutomationError (invalid_arguments) naming the offending argument.
    AutomationArguments(const AutomationTool& tool, const AutomationJSON& json);

    const AutomationTool& tool() const { return tool_; }
    // The arguments without their null members.
    const AutomationJSON::Object& values() const { return values_; }

    bool has(std::string_view name) const { return values_.find(name) != values_.end(); }
    // The trimmed text; absent when missing, not a string or empty after trimming.
    std::optional<std::string> string(std::string_view name) const;
    // string(name), or throws "<name> can't be empty.".
    std::string requiredString(std::string_view name) const;
    std::optional<std::int64_t> integer(std::string_view name) const;
    std::int64_t integer(std::string_view name, std::int64_t defaultValue) const;
    std::optional<bool> boolean(std::string_view name) const;
    bool boolean(std::string_view name, bool defaultValue) const;
    // Trimmed, non-empty, first occurrence of each text; empty when missing or not an array.
    std::vector<std::string> strings(std::string_view name) const;

private:
    const AutomationJSON* member(std::string_view name) const;

    AutomationTool tool_;
    AutomationJSON::Object values_;
};

namespace AutomationValues {

// Starts with "/", "~", "./" or "../" and holds no "://".
bool isAppPath(std::string_view text);
// 6 to 36 characters, each a hexadecimal digit or "-".
bool isRuleID(std::string_view text);

template <typename Item>
struct ResolvedIDs {
    std::vector<Item> found;
    std::vector<std::string> missing;
};

// Resolves requested identifiers, exactly (ignoring case) or by a unique prefix of 6 or more
// characters; an item is found at most once.
template <typename Item, typename IdOf>
ResolvedIDs<Item> resolveIDs(const std::vector<std::string>& requested, const std::vector<Item>& items, IdOf idOf) {
    ResolvedIDs<Item> result;
    std::vector<std::string> lowered;
    lowered.reserve(items.size());
    for (const auto& item : items) lowered.push_back(text::lowercased(std::string(idOf(item))));
    std::set<std::string> taken;
    for (const auto& request : requested) {
        const std::string key = text::lowercased(request);
        std::vector<std::size_t> matches;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (lowered[i] == key) matches.push_back(i);
        }
        if (matches.empty() && text::characterCount(key) >= 6) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (lowered[i].starts_with(key)) matches.push_back(i);
            }
        }
        if (matches.size() == 1) {
            if (taken.insert(lowered[matches.front()]).second) result.found.push_back(items[matches.front()]);
        } else {
            result.missing.push_back(request);
        }
    }
    return result;
}

}  // namespace AutomationValues

}  // namespace automation

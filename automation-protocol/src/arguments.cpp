/*
 * Checks a tool call's JSON arguments against the tool's parameters once, in the
 * AutomationArguments constructor, and then gives typed access to them. The constructor throws an
 * invalid-arguments error with a readable message at the first rule that fails, so a constructed
 * object holds only known names whose values fit their declared kinds. The accessors read the same
 * values_ map and report an absent argument as nothing, a default or an empty list, while
 * requiredString() throws. Two text tests at the end tell whether a value has the shape of an app
 * path or a rule ID.
 */
#include "automation/arguments.h"

#include <algorithm>

namespace automation {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += separator;
        result += parts[i];
    }
    return result;
}

AutomationError invalid(std::string message) { return AutomationError::invalidArguments(std::move(message)); }

// The expectation text when value does not fit kind, or nothing when it fits.
std::optional<std::string> mismatch(const AutomationParameter::Kind& kind, const AutomationJSON& value) {
    using Case = AutomationParameter::Kind::Case;
    auto isAllowed = [&](const AutomationJSON& element) {
        const std::string* text = element.stringValue();
        return text && std::find(kind.values().begin(), kind.values().end(), *text) != kind.values().end();
    };
    switch (kind.kindCase()) {
    case Case::integer: {
        // intValue range-checks doubles first, so 1e300 and NaN are "not a whole number", never UB.
        if (value.kind() != AutomationJSON::Kind::integer && value.kind() != AutomationJSON::Kind::number) {
            return "a whole number";
        }
        const auto number = value.intValue();
        if (!number) return "a whole number";
        // Both bounds are inclusive: with 1 to 600, 0 gives "at least 1" and 600 fits.
        if (kind.minimum() && *number < *kind.minimum()) return "at least " + std::to_string(*kind.minimum());
        if (kind.maximum() && *number > *kind.maximum()) return "at most " + std::to_string(*kind.maximum());
        return std::nullopt;
    }
    case Case::enumeration:
        if (isAllowed(value)) return std::nullopt;
        return "one of " + joined(kind.values(), ", ");
    case Case::enumerationArray: {
        const auto* elements = value.arrayValue();
        // all_of() is true for an empty list, so [] fits here and in the stringArray case.
        if (elements && std::all_of(elements->begin(), elements->end(), isAllowed)) return std::nullopt;
        return "a list of " + joined(kind.values(), ", ");
    }
    case Case::string:
        if (value.stringValue()) return std::nullopt;
        return "a string";
    case Case::boolean:
        if (value.boolValue()) return std::nullopt;
        return "true or false";
    case Case::stringArray: {
        const auto* elements = value.arrayValue();
        if (elements && std::all_of(elements->begin(), elements->end(),
                                    [](const AutomationJSON& element) { return element.stringValue() != nullptr; })) {
            return std::nullopt;
        }
        return "a list of strings";
    }
    }
    return std::nullopt;
}

}  // namespace

AutomationArguments::AutomationArguments(const AutomationTool& tool, const AutomationJSON& json) : tool_(tool) {
    // Null in place of the object stands for a call without arguments; an array, string or number
    // is refused.
    if (const auto* members = json.objectValue()) {
        for (const auto& [name, value] : *members) {
            // A null member is dropped as if it had not been passed: it is simply absent when
            // optional, counts as missing when required, and isn't reported even when its name is
            // unknown.
            if (!value.isNull()) values_.emplace(name, value);
        }
    } else if (!json.isNull()) {
        throw invalid("Arguments must be a JSON object.");
    }

    // The map is ordered by UTF-8 bytes, which is code-point order.
    std::vector<std::string> unknown;
    for (const auto& [name, value] : values_) {
        if (!tool.parameter(name)) unknown.push_back(name);
    }
    // Unknown names are refused before any value is checked, and all of them are listed at once,
    // while the loop below stops at the first bad parameter in the tool's own order.
    if (!unknown.empty()) {
        std::string message = "Unknown argument " + joined(unknown, ", ") + " for " + tool.name() + "; ";
        if (tool.parameters().empty()) {
            message += "it takes no arguments";
        } else {
            std::vector<std::string> names;
            for (const auto& parameter : tool.parameters()) names.push_back(parameter.name());
            message += "expected: " + joined(names, ", ");
        }
        throw invalid(message + ".");
    }

    for (const auto& parameter : tool.parameters()) {
        auto it = values_.find(parameter.name());
        if (it == values_.end()) {
            if (parameter.isRequired()) {
                throw invalid("Missing required argument " + parameter.name() + " for " + tool.name() + ".");
            }
            continue;
        }
        // The pieces form one sentence: a limit of 0 with a minimum of 1 gives "limit must be at
        // least 1."
        if (auto expectation = mismatch(parameter.kind(), it->second)) {
            throw invalid(parameter.name() + " must be " + *expectation + ".");
        }
    }
}

const AutomationJSON* AutomationArguments::member(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
}

// Blank text counts as absent, so "  " passes the constructor's check for a string yet yields
// nothing here and makes requiredString() throw.
std::optional<std::string> AutomationArguments::string(std::string_view name) const {
    const AutomationJSON* value = member(name);
    if (!value || !value->stringValue()) return std::nullopt;
    std::string trimmed = text::trimmingWhitespaceAndNewlines(*value->stringValue());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string AutomationArguments::requiredString(std::string_view name) const {
    if (auto value = string(name)) return *value;
    throw invalid(std::string(name) + " can't be empty.");
}

std::optional<std::int64_t> AutomationArguments::integer(std::string_view name) const {
    const AutomationJSON* value = member(name);
    return value ? value->intValue() : std::nullopt;
}

std::int64_t AutomationArguments::integer(std::string_view name, std::int64_t defaultValue) const {
    return integer(name).value_or(defaultValue);
}

std::optional<bool> AutomationArguments::boolean(std::string_view name) const {
    const AutomationJSON* value = member(name);
    return value ? value->boolValue() : std::nullopt;
}

bool AutomationArguments::boolean(std::string_view name, bool defaultValue) const {
    return boolean(name).value_or(defaultValue);
}

std::vector<std::string> AutomationArguments::strings(std::string_view name) const {
    std::vector<std::string> result;
    const AutomationJSON* value = member(name);
    if (!value || !value->arrayValue()) return result;
    std::set<std::string> seen;
    for (const auto& element : *value->arrayValue()) {
        const std::string* text = element.stringValue();
        if (!text) continue;
        std::string trimmed = text::trimmingWhitespaceAndNewlines(*text);
        // insert() reports whether the text is new, so the first occurrence sets the position: ["
        // a", "b", "a", ""] gives a, b. seen keeps its own copy, which is why trimmed can be moved
        // afterwards.
        if (trimmed.empty() || !seen.insert(trimmed).second) continue;
        result.push_back(std::move(trimmed));
    }
    return result;
}

namespace AutomationValues {

bool isAppPath(std::string_view text) {
    if (text.find("://") != std::string_view::npos) return false;
    return text.starts_with("/") || text.starts_with("~") || text.starts_with("./") || text.starts_with("../");
}

// Only the shape is tested, so a word of hex letters such as "facade" passes while "facades" fails
// on its s. True is no proof that a rule with this ID exists.
bool isRuleID(std::string_view text) {
    if (text.size() < 6 || text.size() > 36) return false;
    // Only ASCII characters qualify, so bytes count as characters here.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

}  // namespace AutomationValues

}  // namespace automation

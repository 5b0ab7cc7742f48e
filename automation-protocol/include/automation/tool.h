#pragma once
// The description of one automation tool: its parameters and the JSON Schema derived from them.

#include "automation/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace automation {

class AutomationParameter {
public:
    class Kind {
    public:
        enum class Case { integer, enumeration, enumerationArray, string, boolean, stringArray };

        static Kind integer(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum) {
            Kind kind(Case::integer);
            kind.minimum_ = minimum;
            kind.maximum_ = maximum;
            return kind;
        }
        static Kind enumeration(std::vector<std::string> values) { return Kind(Case::enumeration, std::move(values)); }
        static Kind enumerationArray(std::vector<std::string> values) {
            return Kind(Case::enumerationArray, std::move(values));
        }
        static Kind string() { return Kind(Case::string); }
        static Kind boolean() { return Kind(Case::boolean); }
        static Kind stringArray() { return Kind(Case::stringArray); }

        Case kindCase() const { return case_; }
        // Bounds of an integer kind; absent for every other kind.
        const std::optional<std::int64_t>& minimum() const { return minimum_; }
        const std::optional<std::int64_t>& maximum() const { return maximum_; }
        // Values of the two enumeration kinds; empty for the others.
        const std::vector<std::string>& values() const { return values_; }

        friend bool operator==(const Kind&, const Kind&) = default;

    private:
        explicit Kind(Case kindCase, std::vector<std::string> values = {}) : case_(kindCase), values_(std::move(values)) {}

        Case case_;
        std::optional<std::int64_t> minimum_;
        std::optional<std::int64_t> maximum_;
        std::vector<std::string> values_;
    };

    AutomationParameter(std::string name, Kind kind, std::string description, bool required)
        : name_(std::move(name)), kind_(std::move(kind)), description_(std::move(description)), isRequired_(required) {}

    const std::string& name() const { return name_; }
    const Kind& kind() const { return kind_; }
    const std::string& description() const { return description_; }
    bool isRequired() const { return isRequired_; }

    // The parameter's property schema: its description plus the members of its kind.
    AutomationJSON propertySchema() const;

    friend bool operator==(const AutomationParameter&, const AutomationParameter&) = default;

private:
    std::string name_;
    Kind kind_;
    std::string description_;
    bool isRequired_;
};

class AutomationTool {
public:
    AutomationTool(std::string name, std::string title, std::string description, std::vector<AutomationParameter> parameters,
                   bool isReadOnly, bool isDestructive)
        : name_(std::move(name)),
          title_(std::move(title)),
          description_(std::move(description)),
          parameters_(std::move(parameters)),
          isReadOnly_(isReadOnly),
          isDestructive_(isDestructive) {}

    const std::string& name() const { return name_; }
    const std::string& title() const { return title_; }
    const std::string& description() const { return description_; }
    // In validation order, which is also the order of "required" and of "expected: " messages.
    const std::vector<AutomationParameter>& parameters() const { return parameters_; }
    bool isReadOnly() const { return isReadOnly_; }
    bool isDestructive() const { return isDestructive_; }

    // The first parameter with exactly this name (case-sensitive), or null.
    const AutomationParameter* parameter(std::string_view named) const;
    // JSON Schema of the arguments, computed anew on each call.
    AutomationJSON inputSchema() const;

    friend bool operator==(const AutomationTool&, const AutomationTool&) = default;

private:
    std::string name_;
    std::string title_;
    std::string description_;
    std::vector<AutomationParameter> parameters_;
    bool isReadOnly_;
    bool isDestructive_;
};

}  // namespace automation

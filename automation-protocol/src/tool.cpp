#include "automation/tool.h"

namespace automation {

AutomationJSON AutomationParameter::propertySchema() const {
    using Case = Kind::Case;
    AutomationJSON::Object schema{{"description", description_}};
    switch (kind_.kindCase()) {
    case Case::integer:
        schema.emplace("type", "integer");
        if (kind_.minimum()) schema.emplace("minimum", *kind_.minimum());
        if (kind_.maximum()) schema.emplace("maximum", *kind_.maximum());
        break;
    case Case::enumeration:
        schema.emplace("type", "string");
        schema.emplace("enum", AutomationJSON::strings(kind_.values()));
        break;
    case Case::enumerationArray:
        schema.emplace("type", "array");
        schema.emplace("items", AutomationJSON::object({{"type", "string"}, {"enum", AutomationJSON::strings(kind_.values())}}));
        break;
    case Case::string: schema.emplace("type", "string"); break;
    case Case::boolean: schema.emplace("type", "boolean"); break;
    case Case::stringArray:
        schema.emplace("type", "array");
        schema.emplace("items", AutomationJSON::object({{"type", "string"}}));
        break;
    }
    return AutomationJSON(std::move(schema));
}

const AutomationParameter* AutomationTool::parameter(std::string_view named) const {
    for (const auto& candidate : parameters_) {
        if (candidate.name() == named) return &candidate;
    }
    return nullptr;
}

AutomationJSON AutomationTool::inputSchema() const {
    AutomationJSON::Object properties;
    std::vector<std::string> required;
    for (const auto& parameter : parameters_) {
        properties.insert_or_assign(parameter.name(), parameter.propertySchema());
        if (parameter.isRequired()) required.push_back(parameter.name());
    }
    AutomationJSON::Object schema{
        {"type", "object"},
        {"properties", AutomationJSON(std::move(properties))},
        {"additionalProperties", false},
    };
    if (!required.empty()) schema.emplace("required", AutomationJSON::strings(required));
    return AutomationJSON(std::move(schema));
}

}  // namespace automation

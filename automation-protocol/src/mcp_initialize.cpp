/*
 * Drops every non-string entry from params.capabilities.experimental in an MCP initialize request.
 * normalize screens the raw text, parses it and hands the document, or each element of a batch
 * array, to rewrite, which returns a changed copy or nullopt when nothing has to change. Text that
 * is left alone or can't be parsed comes back exactly as it came in; only a changed message is
 * serialised again.
 */
#include "automation/mcp_initialize.h"

#include "automation/json.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace automation::AutomationMCPInitializeCompatibility {

namespace {

std::optional<nlohmann::json> rewrite(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    const auto jsonrpc = message.find("jsonrpc");
    if (jsonrpc == message.end() || *jsonrpc != "2.0") return std::nullopt;
    // In JSON-RPC a message without an id is a notification, which gets no reply, so it isn't
    // treated as an initialize request.
    if (!message.contains("id")) return std::nullopt;
    const auto method = message.find("method");
    if (method == message.end() || *method != "initialize") return std::nullopt;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return std::nullopt;
    const auto capabilities = params->find("capabilities");
    if (capabilities == params->end() || !capabilities->is_object()) return std::nullopt;
    const auto experimental = capabilities->find("experimental");
    if (experimental == capabilities->end() || !experimental->is_object()) return std::nullopt;

    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [key, value] : experimental->items()) {
        if (value.is_string()) kept[key] = value;
    }
    // Equal sizes mean nothing was dropped: {"a":"x"} gives 1 and 1 and stays as it is, while
    // {"a":"x","b":{}} gives 1 and 2 and is rewritten with only "a".
    if (kept.size() == experimental->size()) return std::nullopt;
    nlohmann::json result = message;
    result["params"]["capabilities"]["experimental"] = std::move(kept);
    return result;
}

}  // namespace

std::string normalize(std::string_view message) {
    // A cheap filter that spares other traffic the parse. A match elsewhere in the text does no
    // harm, since rewrite checks the method itself.
    if (message.find("\"initialize\"") == std::string_view::npos) return std::string(message);
    // Deep nesting is left to the MCP library rather than risked on this stack.
    if (!jsonNestingWithin(message)) return std::string(message);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(message.begin(), message.end());
    } catch (const nlohmann::json::exception&) {
        return std::string(message);
    }
    try {
        if (document.is_array()) {
            bool replaced = false;
            for (auto& element : document) {
                if (auto rewritten = rewrite(element)) {
                    element = std::move(*rewritten);
                    replaced = true;
                }
            }
            return replaced ? dumpJSON(document) : std::string(message);
        }
        if (auto rewritten = rewrite(document)) return dumpJSON(*rewritten);
    } catch (const nlohmann::json::exception&) {
    }
    return std::string(message);
}

}  // namespace automation::AutomationMCPInitializeCompatibility

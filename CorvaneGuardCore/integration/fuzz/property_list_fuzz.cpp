// Any bytes as a property list or .strings table, or a valid XML or binary policy with fuzzed
// bytes written over it, so short runs reach the deep paths. A decoded value stays within the
// limits, and the policy reader either accepts it or throws one of its two errors.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "integration/internet_access_policy.h"
#include "integration/property_list.h"

namespace {

std::string fixture(const char* name) {
    std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned depthOf(const cg::PropertyList& value) {
    unsigned deepest = 0;
    if (value.isArray()) {
        for (const auto& item : value.arrayValue()) deepest = std::max(deepest, depthOf(item));
        return deepest + 1;
    }
    if (value.isDictionary()) {
        for (const auto& [key, item] : value.dictionaryValue()) deepest = std::max(deepest, depthOf(item));
        return deepest + 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string bases[] = {fixture("InternetAccessPolicy.binary.plist"),
                                        fixture("InternetAccessPolicy.xml.plist"), fixture("de.strings")};
    std::string input(reinterpret_cast<const char*>(data), size);
    if (size > 0 && (data[0] & 0x80)) {
        std::string patched = bases[data[0] % 3];
        for (std::size_t i = 1; i + 1 < size; i += 2) patched[data[i] % patched.size()] = static_cast<char>(data[i + 1]);
        input = std::move(patched);
    }
    cg::PropertyListLimits limits;
    limits.maxDepth = 16;
    limits.maxValues = 5000;
    try {
        cg::PropertyList value = cg::decodePropertyList(input, limits);
        // The <plist> element and a strings table's root count one level above the values.
        if (depthOf(value) > limits.maxDepth + 1) __builtin_trap();
        (void)cg::stringsTable(value);
    } catch (const cg::PropertyListError&) {
    }
    try {
        (void)cg::InternetAccessPolicyParser().parse(input);
    } catch (const cg::PropertyListError&) {
    } catch (const cg::InternetAccessPolicyParserError&) {
    }
    return 0;
}

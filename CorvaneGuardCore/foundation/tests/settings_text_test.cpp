// The settings text written for a dictionary is the one dump() gives, also where long plain
// strings are copied whole.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "foundation/encryption_service.h"
#include "platform/crypto.h"
#include "temp_dir.h"

namespace cg {
namespace {

using nlohmann::json;

TEST(SettingsTextTest, TheFileHoldsWhatDumpWrites) {
    testing::TempDir dir;
    const auto path = dir / "appsettings";
    EncryptionService service("0123456789abcdef0123456789ABCDEF", [&] { return path; });
    const json cases[] = {
        json::object(),
        {{"blockRules", std::string(300'000, 'A') + "b+/="}, {"isBlockListEnabled", true}},
        {{"quote", "say \"hi\"\\n"}, {"control", std::string("a\x01" "b\tc")}, {"unicode", "bücher ✓"}, {"slash", "a/b"}},
        {{"broken", std::string("a\xff" "b")}, {"number", 1.5}, {"integer", -3}, {"null", nullptr}},
        {{"nested", {{"z", 1}, {"a", json::array({"x", false})}}}, {"key \"with\" quotes", "v"}, {"ключ", "значение"}},
        // Long strings with one character that needs escaping, anywhere in an eight-byte word.
        {{"quote", std::string(1000, 'A') + "\""}, {"delete", std::string(20, 'b') + "\x7f" + "c"}},
        {{"tab", std::string(9, 'x') + "\t" + std::string(9, 'y')}, {"backslash", std::string(15, 'z') + "\\"}},
        {{"wide", std::string(16, 'q') + "ü" + std::string(7, 'r')}, {"space", std::string(31, ' ') + "~"}},
    };
    for (const auto& dictionary : cases) {
        ASSERT_TRUE(service.writeSettings(dictionary));
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(service.aes().decrypt(platform::crypto::asBytes(bytes)),
                  dictionary.dump(-1, ' ', false, json::error_handler_t::replace))
            << dictionary.dump().substr(0, 200);
    }
}

}  // namespace
}  // namespace cg

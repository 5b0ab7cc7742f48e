// get_status over a large settings file: it says whether the file can be read and names the
// blocklists in it without reading the whole file again at every call, and a file another
// writer changed since is read again and reported as it now is.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flow/app_setting_service.h"
#include "foundation/encryption_service.h"
#include "foundation/file_service.h"
#include "tool_text_world.h"

namespace cg::detail {
std::string_view settingsKeyString();
}

namespace brenvik::automation::tool_world {
namespace {

namespace fs = std::filesystem;

// What this process has read through system calls so far, in bytes.
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value) {
        if (field == "rchar:") return value;
    }
    return 0;
}

std::uint64_t bytesReadDuring(const std::function<void()>& work) {
    const auto before = bytesRead();
    work();
    return bytesRead() - before;
}

cg::BlocklistSubscription subscription(const std::string& name) {
    cg::BlocklistSubscription made;
    made.id = name;
    made.name = name;
    return made;
}

// The stored subscriptions replaced by another writer of the file (another instance of the app).
void writeSubscriptionsAsAnotherWriter(const fs::path& file, const std::string& name) {
    cg::EncryptionService other(std::string(cg::detail::settingsKeyString()), [file] { return file; });
    auto stored = other.readSettings().value_or(nlohmann::json::object());
    stored[std::string(cg::AppSettingService::kBlocklistSubscriptions)] =
        cg::encodeSettingsList(std::vector<cg::BlocklistSubscription>{subscription(name)});
    ASSERT_TRUE(other.writeSettings(stored));
}

// Mends: each status call read, decrypted and parsed the whole settings file to say it is
// readable: with 350,000 rules (30 MB) a call took seconds. A file changed since must still be
// read and reported.
TEST(StatusSettingsFileTest, AStatusReadsTheSettingsFileOnlyWhenItChanged) {
    ToolTextWorld world;
    const auto file = cg::FileService::shared()->appSettingsURL();
    std::vector<cg::BlockRule> rules;
    for (int i = 0; i < 30000; ++i) rules.emplace_back("host-" + std::to_string(i) + ".status-fixture.example");
    ASSERT_TRUE(cg::AppSettingService::shared().setBlockRules(rules));
    ASSERT_TRUE(cg::AppSettingService::shared().setBlocklistSubscriptions({subscription("Ours")}));
    const auto fileBytes = fs::file_size(file);
    ASSERT_GT(fileBytes, 2u * 1024 * 1024);
    const auto status = [&] {
        auto answer = world.call("get_status", "{}");
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer;
    };

    // A file written a moment ago is read until its times would show a change.
    bool quiet = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !quiet && std::chrono::steady_clock::now() < until;) {
        quiet = bytesReadDuring([&] { status(); }) < fileBytes;
    }
    ASSERT_TRUE(quiet) << "every status call read the whole settings file";
    EXPECT_LT(bytesReadDuring([&] {
                  for (int i = 0; i < 5; ++i) EXPECT_NE(status().text.find("Blocklists: Ours (not downloaded)"), std::string::npos);
              }),
              fileBytes);

    const std::string unreadable = "Settings: the settings file could not be read (decryptionFailed)";
    struct Case {
        const char* name;
        std::function<void()> change;
        bool readable;
        std::string line;  // a line the text must hold
    };
    const std::vector<Case> cases = {
        {"replaced by another writer", [&] { writeSubscriptionsAsAnotherWriter(file, "Theirs"); }, true,
         "Blocklists: Theirs (not downloaded)"},
        {"damaged in place, its size kept",
         [&] {
             std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
             bytes.seekp(-32, std::ios::end);
             bytes << std::string(32, '\0');
         },
         false, unreadable},
        {"written whole again", [&] { writeSubscriptionsAsAnotherWriter(file, "Again"); }, true, "Blocklists: Again (not downloaded)"},
        {"cut short", [&] { fs::resize_file(file, fs::file_size(file) / 2); }, false, unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const auto answer = status();
        EXPECT_EQ(answer.result.contains("settings_file"), !c.readable) << answer.result.dump();
        if (!c.readable) {
            EXPECT_EQ(answer.result["settings_file"].value("readable", true), false);
        }
        EXPECT_NE(answer.text.find(c.line), std::string::npos) << answer.text;
    }
    fs::remove(file);
    ToolTextWorld::startAsAFreshProcess();
}

}  // namespace
}  // namespace brenvik::automation::tool_world

#include "foundation/encryption_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "foundation/file_service.h"
#include "foundation/notification_names.h"
#include "platform/bundles.h"
#include "platform/log.h"
#include "temp_dir.h"

extern char** environ;

namespace cg {
namespace detail {
std::string_view settingsKeyString();
}
namespace {

// A generated key had letters of both cases (and a new one in every build tree); the key has the
// form of an identifier.
TEST(SettingsKeyTest, TheBuildsKeyIsFiveGroupsOfLowerCaseHexDigits) {
    const std::string key(detail::settingsKeyString());
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{8}")));
}

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kKey = "1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b";
constexpr const char* kReadLine = "❌❌❌❌❌ Critical: Error reading or decrypting app settings file: ";
constexpr const char* kWriteLine = "❌❌❌❌❌ Critical: Error writing or encrypting app settings file: ";

std::string hex(std::string_view bytes) { return platform::crypto::toHex(platform::crypto::asBytes(bytes)); }

std::string unhex(std::string_view hexText) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hexText.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Runs a program with an argument vector (never a shell) and gives its exit status.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SettingsFileTest : public ::testing::Test {
protected:
    fs::path path() const { return dir_ / "appsettings"; }
    EncryptionService makeService(std::string key = kKey) const {
        return EncryptionService(std::move(key), [p = path()] { return p; });
    }
    std::vector<std::string> errorsLogged() {
        std::vector<std::string> out;
        for (const auto& r : capture_.sink().records()) {
            if (r.level == platform::LogLevel::Error) out.push_back(r.message);
        }
        return out;
    }

    TempDir dir_;
    platform::ScopedLogCapture capture_;
};

// The stored lists are taken as they stand instead of through the parser; the reading must be
// the parser's own, whatever the text.
TEST(SettingsTextTest, ReadsAsTheParserReads) {
    const std::string big(70 * 1024, 'A');
    const std::string other(66 * 1024, 'b');
    const std::vector<std::string> texts{
        "{\"blockRules\":\"" + big + "\",\"isBlockListEnabled\":true,\"mode\":\"x\"}",
        "\xEF\xBB\xBF { \"a\" : \"" + big + "\" ,\n \"b\":\t\"" + other + "\", \"c\": [\"" + big + "\", {\"d\": \"" + other + "\"}] }",
        // Nested: only the top object's strings are taken.
        "{\"n\":{\"inner\":\"" + big + "\"},\"after\":\"" + other + "\"}",
        // A key given twice keeps its last value, even when that one is short.
        "{\"k\":\"" + big + "\",\"k\":\"short\"}",
        "{\"k\":\"short\",\"k\":\"" + big + "\"}",
        // A key with an escape may equal another once read.
        "{\"k\":\"" + big + "\",\"\\u006b\":\"short\"}",
        // Strings with escapes or characters a plain text has not are the parser's.
        "{\"k\":\"" + big + "\\n" + big + "\"}",
        "{\"k\":\"" + big + "\xC3\xA9\"}",
        "{\"k\":\"" + big + "\x01\"}",
        "{\"k\":\"" + big + "\\\"quoted\"}",
        // Not JSON, not an object, trailing bytes.
        "{\"k\":\"" + big + "\"",
        "{\"k\":\"" + big + "\"} x",
        "{\"k\" \"" + big + "\"}",
        "[\"" + big + "\",\"" + big + "\"]",
        "\"" + big + "\"",
        "{\"k\":\"" + big + "\",}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 24) + "..." + text.substr(text.size() - 24));
        const nlohmann::json expected = nlohmann::json::parse(text, nullptr, false);
        const nlohmann::json read = parseSettingsText(text);
        EXPECT_EQ(read.is_discarded(), expected.is_discarded());
        if (!expected.is_discarded()) {
            EXPECT_EQ(read, expected);
        }
    }
}

TEST_F(SettingsFileTest, RoundTripsWithFreshIVAndPinnedLength) {
    auto service = makeService();
    const nlohmann::json settings = {{"isBlockListEnabled", true}, {"connectionHandlingMode", "askUnknown"},
                                     {"blockRules", "W10="}, {"unknownKey", "kept"}};
    ASSERT_TRUE(service.writeSettings(settings));
    std::string first = readFile(path());
    ASSERT_TRUE(service.writeSettings(settings));
    std::string second = readFile(path());
    EXPECT_NE(first, second);  // a new IV each time
    EXPECT_EQ(service.readSettings(), settings);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // For a text of n bytes the file is 16 + 16 * (n / 16 + 1) bytes: 15 -> 32, 16 -> 48.
    for (std::size_t textLength : {15u, 16u, 31u, 32u, 100u}) {
        // {"k":"…"} has 8 bytes around the value.
        nlohmann::json dict = {{"k", std::string(textLength - 8, 'v')}};
        ASSERT_EQ(dict.dump().size(), textLength);
        ASSERT_TRUE(service.writeSettings(dict));
        EXPECT_EQ(fs::file_size(path()), 16 + 16 * (textLength / 16 + 1)) << textLength;
        EXPECT_EQ(service.readSettings(), dict);
    }
    EXPECT_TRUE(errorsLogged().empty());
}

TEST_F(SettingsFileTest, GoldenFileFromOpensslDecodes) {
    // Made once with: openssl enc -aes-256-cbc -K <hex of the key string> -iv 00112233...eeff
    const std::string golden = unhex(
        "00112233445566778899aabbccddeeff8c03f17c79ff6ed327cdedc7cc550a5350685de673e2395f6def86911b6488c59b01a941"
        "329efda890c13feaf76de9ee6ef9e720933283fd89af2ea7b72e2f92");
    writeFile(path(), golden);
    auto service = makeService();
    EXPECT_EQ(service.readSettings(),
              (nlohmann::json{{"allowDNSTraffic", false}, {"connectionHandlingMode", "askUnknown"}}));
}

TEST_F(SettingsFileTest, InteroperatesWithOpensslCommandLine) {
    auto service = makeService();
    const std::string keyHex = hex(kKey);

    // Ours, opened by theirs.
    const nlohmann::json ours = {{"globalAllowRules", "W10="}, {"allowApplePrograms", true}};
    ASSERT_TRUE(service.writeSettings(ours));
    std::string file = readFile(path());
    writeFile(dir_ / "ours.ct", file.substr(16));
    ASSERT_EQ(run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv", hex(file.substr(0, 16)), "-in",
                   (dir_ / "ours.ct").string(), "-out", (dir_ / "ours.pt").string()}),
              0);
    EXPECT_EQ(readFile(dir_ / "ours.pt"), ours.dump());

    // Theirs, opened by ours; a 16-byte text gets a whole block of padding from them too.
    for (std::string text : {std::string(R"({"blockRules":"W10=","x":1})"), std::string(R"({"k":"vvvvvvvv"})")}) {
        writeFile(dir_ / "theirs.pt", text);
        const std::string iv = "0f0e0d0c0b0a09080706050403020100";
        ASSERT_EQ(run({"openssl", "enc", "-aes-256-cbc", "-K", keyHex, "-iv", iv, "-in",
                       (dir_ / "theirs.pt").string(), "-out", (dir_ / "theirs.ct").string()}),
                  0);
        writeFile(path(), unhex(iv) + readFile(dir_ / "theirs.ct"));
        EXPECT_EQ(fs::file_size(path()), 16 + 16 * (text.size() / 16 + 1));
        EXPECT_EQ(service.readSettings(), nlohmann::json::parse(text));
    }
}

TEST_F(SettingsFileTest, ReadFailuresAreToldApartFromAMissingFile) {
    using Kind = SettingsFileError::Kind;
    auto service = makeService();
    AES otherKey("9f8e7d6c-5b4a-3928-1706-f5e4d3c2");
    AES ourKey(kKey);
    auto sealed = [](const AES& aes, std::string_view text) {
        auto bytes = aes.encrypt(platform::crypto::asBytes(text));
        return std::string(bytes.begin(), bytes.end());
    };

    // About one file in 256 sealed under another key ends in valid padding under ours and fails
    // later, as text (the case failed now and then): take one that fails as most do.
    auto sealedUnderOtherKey = [&] {
        for (;;) {
            auto file = sealed(otherKey, R"({"a":true})");
            try {
                ourKey.decrypt(platform::crypto::asBytes(file));
            } catch (const AES::Failure& failure) {
                if (failure.error() == AES::Error::decryptionFailed) return file;
            }
        }
    };
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no file at all
        Kind kind;
        std::string logged;  // empty: nothing logged
    };
    const Case cases[] = {
        {"no file", std::nullopt, Kind::none, ""},
        {"empty file", std::string(), Kind::decryptionFailed, "decryptionFailed"},
        {"1 byte", std::string(1, 'x'), Kind::decryptionFailed, "decryptionFailed"},
        {"IV only", std::string(16, 'x'), Kind::decryptionFailed, "decryptionFailed"},
        {"20 bytes", std::string(20, 'x'), Kind::decryptionFailed, "decryptionFailed"},
        {"other key", sealedUnderOtherKey(), Kind::decryptionFailed, "decryptionFailed"},
        {"not UTF-8", sealed(ourKey, "{\"a\":\"\xff\xfe\"}"), Kind::dataToStringFailed, "dataToStringFailed"},
        {"not JSON", sealed(ourKey, "{\"a\":"), Kind::notJSON, "not valid JSON"},
        {"bare string", sealed(ourKey, "\"text\""), Kind::notJSON, "not an object or array"},
        {"array", sealed(ourKey, "[1,2]"), Kind::notObject, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path());
        if (c.file) writeFile(path(), *c.file);
        capture_.sink().clear();
        SettingsFileError error;
        EXPECT_FALSE(service.readSettings(error));
        EXPECT_EQ(error.kind, c.kind);
        auto logged = errorsLogged();
        if (c.logged.empty()) {
            EXPECT_TRUE(logged.empty());
        } else {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].rfind(std::string("❌ ") + kReadLine, 0), 0u) << logged[0];
            EXPECT_NE(logged[0].find(c.logged), std::string::npos) << logged[0];
        }
        // Reading never changes what is on disk.
        if (c.file) {
            EXPECT_EQ(readFile(path()), *c.file);
        }
    }
}

TEST_F(SettingsFileTest, KeyMustBeThirtyTwoBytes) {
    for (std::size_t length : {0u, 31u, 33u}) {
        try {
            AES aes(std::string(length, 'k'));
            ADD_FAILURE() << length;
        } catch (const AES::Failure& failure) {
            EXPECT_EQ(failure.error(), AES::Error::invalidKeySize);
            EXPECT_STREQ(failure.what(), "invalidKeySize");
        }
    }
    EXPECT_NO_THROW(AES(std::string(32, 'k')));
}

TEST_F(SettingsFileTest, MisconfiguredKeyStopsTheProcessAtFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto service = makeService(std::string(31, 'k'));  // constructing is fine
    EXPECT_DEATH(service.writeSettings({{"a", true}}), "");
}

// Mends: a change onto a file that could never be read was dropped after the file was moved
// aside, while callers reported it done; the copy is kept and announced, the change is saved.
TEST_F(SettingsFileTest, FileThatCanNeverBeReadIsMovedAsideAndTheChangeGoesIntoANewFile) {
    const nlohmann::json good = {{"isBlockListEnabled", true}, {"blockRules", std::string(400, 'A')}};
    AES otherKey("9f8e7d6c-5b4a-3928-1706-f5e4d3c2");
    auto sealed = [&](const nlohmann::json& settings) {
        auto bytes = otherKey.encrypt(platform::crypto::asBytes(settings.dump()));
        return std::string(bytes.begin(), bytes.end());
    };
    const fs::path elsewhere = dir_ / "elsewhere";

    struct Case {
        const char* name;
        std::function<void()> plant;  // puts the bad thing at path()
        std::function<void(const fs::path& aside)> kept;  // checks what was moved aside
    };
    auto bytesKept = [](std::string bytes) {
        return [bytes](const fs::path& aside) { EXPECT_EQ(readFile(aside), bytes); };
    };
    const std::string truncated = std::string(16, 'i') + std::string(20, 'c');
    const std::string otherKeys = sealed(good);
    const Case cases[] = {
        {"0 bytes", [&] { writeFile(path(), ""); }, bytesKept("")},
        {"truncated", [&] { writeFile(path(), truncated); }, bytesKept(truncated)},
        {"another key", [&] { writeFile(path(), otherKeys); }, bytesKept(otherKeys)},
        {"a link", [&] {
             ASSERT_TRUE(makeService().writeSettings(good));
             fs::rename(path(), elsewhere);
             fs::create_symlink(elsewhere, path());
         },
         [&](const fs::path& aside) {
             EXPECT_TRUE(fs::is_symlink(aside));
             EXPECT_EQ(fs::read_symlink(aside), elsewhere);
         }},
        {"a folder", [&] { fs::create_directory(path()); }, [](const fs::path& aside) { EXPECT_TRUE(fs::is_directory(aside)); }},
        {"over the cap", [&] { ASSERT_TRUE(makeService().writeSettings(good)); },
         [&](const fs::path& aside) {
             EncryptionService uncapped(kKey, [aside] { return aside; });
             EXPECT_EQ(uncapped.readSettings(), good);
         }},
    };
    EncryptionService::Options capped;
    capped.maxFileSize = 256;  // the good file is larger
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        c.plant();
        const bool overCap = std::string(c.name) == "over the cap";
        auto options = overCap ? capped : EncryptionService::Options{};
        options.center = NotificationCenter::create();
        std::vector<std::string> announced;
        auto announcements = options.center->addObserver(notifications::SettingsFileMovedAsideNotification,
                                                         [&](const Notification& n) { announced.push_back(n.userInfo.value("path", "")); });
        EncryptionService service(kKey, [p = path()] { return p; }, options);

        // Reading reports the failure: the caller can tell it from "no settings".
        SettingsFileError readError;
        EXPECT_FALSE(service.readSettings(readError));
        EXPECT_TRUE(readError);

        // The change goes into a new file, started from nothing, as with no file at all.
        SettingsFileError error;
        ASSERT_TRUE(service.updateSettings(
            [&](nlohmann::json& s) {
                EXPECT_TRUE(s.empty());
                s["allowDNSTraffic"] = false;
                return true;
            },
            error))
            << error.description;
        EXPECT_FALSE(error);
        ASSERT_FALSE(error.movedAsideTo.empty());
        EXPECT_EQ(error.movedAsideTo.parent_path(), dir_.path());
        EXPECT_EQ(error.movedAsideTo.filename().string().rfind("appsettings.unreadable-", 0), 0u);
        EXPECT_EQ(service.lastMovedAside(), error.movedAsideTo);
        c.kept(error.movedAsideTo);
        EXPECT_EQ(service.readSettings(), (nlohmann::json{{"allowDNSTraffic", false}}));
        bool loggedMove = false;
        for (const auto& m : errorsLogged()) loggedMove |= m.find(error.movedAsideTo.string()) != std::string::npos;
        EXPECT_TRUE(loggedMove);
        // The app hears of it, to tell the user where the copy is.
        EXPECT_EQ(announced, std::vector<std::string>{error.movedAsideTo.string()});

        // The next update goes on in that file and moves nothing.
        SettingsFileError next;
        ASSERT_TRUE(service.updateSettings(
            [](nlohmann::json& s) {
                s["allowApplePrograms"] = false;
                return true;
            },
            next));
        EXPECT_TRUE(next.movedAsideTo.empty());
        EXPECT_EQ(service.readSettings(), (nlohmann::json{{"allowDNSTraffic", false}, {"allowApplePrograms", false}}));
        EXPECT_EQ(announced.size(), 1u);
    }

    // A second damaged file never replaces the first one kept aside.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    auto service = makeService();
    SettingsFileError first, second;
    writeFile(path(), truncated);
    EXPECT_TRUE(service.updateSettings([](nlohmann::json&) { return true; }, first));
    writeFile(path(), truncated + "x");
    EXPECT_TRUE(service.updateSettings([](nlohmann::json&) { return true; }, second));
    EXPECT_NE(first.movedAsideTo, second.movedAsideTo);
    EXPECT_EQ(readFile(first.movedAsideTo), truncated);
    EXPECT_EQ(readFile(second.movedAsideTo), truncated + "x");
}

// Mends: a read that failed for a passing reason was handled like damage or failed every
// later update; it fails that update only and leaves the file as it is.
TEST_F(SettingsFileTest, PassingReadErrorFailsThatUpdateOnly) {
    std::atomic<bool> failReads{false};
    EncryptionService::Options options;
    options.readFile = [&](const fs::path& p, std::uint64_t cap) {
        if (failReads) return platform::ReadResult{std::nullopt, platform::ReadError::ioError};
        return platform::readRegularFile(p, cap);
    };
    EncryptionService service(kKey, [p = path()] { return p; }, options);
    const nlohmann::json before = {{"isBlockListEnabled", true}, {"blockRules", "W10="}};
    ASSERT_TRUE(service.writeSettings(before));
    const std::string bytesBefore = readFile(path());

    failReads = true;
    SettingsFileError error;
    bool called = false;
    EXPECT_FALSE(service.updateSettings(
        [&](nlohmann::json&) {
            called = true;
            return true;
        },
        error));
    EXPECT_FALSE(called);
    EXPECT_EQ(error.kind, SettingsFileError::Kind::unreadable);
    EXPECT_TRUE(error.movedAsideTo.empty());
    EXPECT_EQ(readFile(path()), bytesBefore);

    failReads = false;
    ASSERT_TRUE(service.updateSettings(
        [](nlohmann::json& s) {
            s["allowDNSTraffic"] = false;
            return true;
        },
        error));
    EXPECT_EQ(service.readSettings(),
              (nlohmann::json{{"isBlockListEnabled", true}, {"blockRules", "W10="}, {"allowDNSTraffic", false}}));
}

// Mends: every status call read, decrypted and parsed the whole settings file (30 MB with a
// list of 350,000 rules) to say it is readable. A look at the small values of the file this
// process last read is answered from what it kept; a file changed or written since, a large
// value, or a failed read since has the file read, and what that read found is said.
TEST_F(SettingsFileTest, ALookAtTheSmallValuesReadsOnlyAFileChangedSince) {
    const std::string big(2 * 1024 * 1024, 'A');  // above what is kept of a file
    const nlohmann::json ours = {{"allowDNSTraffic", true}, {"blockRules", big}, {"blocklistSubscriptions", "W10="}};
    const nlohmann::json theirs = {{"allowDNSTraffic", false}, {"blockRules", big + "AAAA"}};
    const std::vector<std::string_view> small = {"allowDNSTraffic", "blocklistSubscriptions"};
    const auto overwriteEnd = [this] {
        std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-32, std::ios::end);
        file << std::string(32, '\0');
    };
    struct Case {
        const char* name;
        std::function<void(EncryptionService& service, EncryptionService& other, std::atomic<bool>& failReads)> before;
        std::vector<std::string_view> keys;
        int reads;
        std::optional<nlohmann::json> expected;
        SettingsFileError::Kind kind = SettingsFileError::Kind::none;
        // The times of a file written a moment ago may not show a change made in the same tick.
        bool timesJustWritten = false;
    };
    // What the reader finds in place of the file's bytes, when set: a change whose times and
    // size are those of the file as it was known.
    std::optional<std::string> readerFinds;
    // Ours, read whole by the service: the file it knows.
    const auto known = [&](EncryptionService& service) {
        ASSERT_TRUE(service.writeSettings(ours));
        ASSERT_TRUE(service.readSettings());
    };
    const std::vector<Case> cases = {
        {"read whole by this process", [&](auto& service, auto&, auto&) { known(service); }, small, 0,
         nlohmann::json{{"allowDNSTraffic", true}, {"blocklistSubscriptions", "W10="}}},
        {"a value missing from it",
         [&](auto& service, auto& other, auto&) {
             ASSERT_TRUE(other.writeSettings(theirs));
             ASSERT_TRUE(service.readSettings());
         },
         small, 0, nlohmann::json{{"allowDNSTraffic", false}}},
        {"replaced by another writer",
         [&](auto& service, auto& other, auto&) {
             known(service);
             ASSERT_TRUE(other.writeSettings(theirs));
         },
         small, 1, nlohmann::json{{"allowDNSTraffic", false}}},
        {"written by this process since",
         [&](auto& service, auto&, auto&) {
             known(service);
             ASSERT_TRUE(service.writeSettings(theirs));
         },
         small, 1, nlohmann::json{{"allowDNSTraffic", false}}},
        {"damaged and cut short",
         [&](auto& service, auto&, auto&) {
             known(service);
             fs::resize_file(path(), fs::file_size(path()) / 2);
         },
         small, 1, std::nullopt, SettingsFileError::Kind::decryptionFailed},
        {"damaged in place at once, its size kept",
         [&](auto& service, auto&, auto&) {
             known(service);
             overwriteEnd();
         },
         small, 1, std::nullopt, SettingsFileError::Kind::decryptionFailed, true},
        {"changed within the tick of its last change, its identity kept",
         [&](auto& service, auto&, auto&) {
             known(service);
             const std::string text = theirs.dump();
             const auto bytes = service.aes().encrypt(platform::crypto::asBytes(text));
             readerFinds = std::string(bytes.begin(), bytes.end());
         },
         small, 1, nlohmann::json{{"allowDNSTraffic", false}}, SettingsFileError::Kind::none, true},
        {"removed",
         [&](auto& service, auto&, auto&) {
             known(service);
             fs::remove(path());
         },
         small, 1, std::nullopt},
        {"a large value asked for", [&](auto& service, auto&, auto&) { known(service); }, {"blockRules"}, 1,
         nlohmann::json{{"blockRules", big}}},
        {"a read of this process failed since",
         [&](auto& service, auto&, auto& failReads) {
             known(service);
             failReads = true;
             SettingsFileError error;
             ASSERT_FALSE(service.readSettings(error));
         },
         small, 1, std::nullopt, SettingsFileError::Kind::unreadable},
        {"an update of this process could not read it since",
         [&](auto& service, auto&, auto& failReads) {
             known(service);
             failReads = true;
             SettingsFileError error;
             ASSERT_FALSE(service.updateSettings([](nlohmann::json&) { return true; }, error));
         },
         small, 1, std::nullopt, SettingsFileError::Kind::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path());
        int reads = 0;
        std::atomic<bool> failReads{false};
        readerFinds.reset();
        EncryptionService::Options options;
        options.readFile = [&](const fs::path& p, std::uint64_t cap) {
            ++reads;
            if (failReads) return platform::ReadResult{std::nullopt, platform::ReadError::ioError};
            if (readerFinds) return platform::ReadResult{*readerFinds, platform::ReadError::none};
            return platform::readRegularFile(p, cap);
        };
        // Times never settled, so the row does not depend on how long the machine takes.
        options.timesSettleAfter = c.timesJustWritten ? std::chrono::nanoseconds(std::chrono::hours(1)) : std::chrono::nanoseconds(0);
        EncryptionService service(kKey, [p = path()] { return p; }, options);
        auto other = makeService();
        c.before(service, other, failReads);
        reads = 0;
        SettingsFileError error;
        EXPECT_EQ(service.readSettingsValues(error, c.keys), c.expected);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(reads, c.reads);
    }
}

// Mends: an import produced settings larger than the reader accepts, was reported written, and
// the next start read none of them.
TEST_F(SettingsFileTest, WriterRefusesAFileTheReaderWouldRefuse) {
    EncryptionService::Options options;
    options.maxFileSize = 1024;
    EncryptionService service(kKey, [p = path()] { return p; }, options);
    const nlohmann::json before = {{"isBlockListEnabled", true}};

    // The largest text that still fits: 16 + 16 * (n / 16 + 1) <= 1024 for n up to 1007.
    nlohmann::json fits = {{"k", std::string(1007 - 8, 'v')}};
    ASSERT_EQ(fits.dump().size(), 1007u);
    SettingsFileError error;
    ASSERT_TRUE(service.writeSettings(fits, error));
    EXPECT_EQ(service.readSettings(), fits);
    ASSERT_TRUE(service.writeSettings(before));
    const std::string bytesBefore = readFile(path());

    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "whole write");
        const nlohmann::json tooBig = {{"k", std::string(1008 - 8, 'v')}};
        const bool written = update ? service.updateSettings(
                                          [&](nlohmann::json& s) {
                                              s = tooBig;
                                              return true;
                                          },
                                          error)
                                    : service.writeSettings(tooBig, error);
        EXPECT_FALSE(written);
        EXPECT_EQ(error.kind, SettingsFileError::Kind::tooLarge);
        EXPECT_EQ(readFile(path()), bytesBefore);
        EXPECT_EQ(service.readSettings(), before);
    }
}

TEST_F(SettingsFileTest, FailedWritesAreReportedAndChangeNothing) {
    using Kind = SettingsFileError::Kind;
    auto service = makeService();
    const nlohmann::json before = {{"isBlockListEnabled", true}};
    ASSERT_TRUE(service.writeSettings(before));
    const std::string bytesBefore = readFile(path());
    capture_.sink().clear();

    // The file system refuses the bytes (a file-size limit applies to root as well).
    {
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old);
        rlimit saved {};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit tiny = saved;
        tiny.rlim_cur = 20;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
        SettingsFileError error;
        bool written = service.updateSettings(
            [](nlohmann::json& s) {
                s["blockRules"] = std::string(200, 'A');
                return true;
            },
            error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &old, nullptr);
        EXPECT_FALSE(written);
        EXPECT_EQ(error.kind, Kind::writeFailed);
    }
    // Not an object.
    {
        SettingsFileError error;
        EXPECT_FALSE(service.writeSettings(nlohmann::json::array({1}), error));
        EXPECT_EQ(error.kind, Kind::serialisationFailed);
    }
    // The caller declines, or throws: nothing is written.
    {
        SettingsFileError error;
        EXPECT_FALSE(service.updateSettings(
            [](nlohmann::json& s) {
                s.clear();
                return false;
            },
            error));
        EXPECT_FALSE(error);
        EXPECT_THROW(service.updateSettings(
                         [](nlohmann::json& s) -> bool {
                             s.clear();
                             throw std::runtime_error("encoding failed");
                         },
                         error),
                     std::runtime_error);
    }
    EXPECT_EQ(readFile(path()), bytesBefore);
    EXPECT_EQ(service.readSettings(), before);
    // Only the write failure was logged, with the write line; no temporary file was left.
    auto logged = errorsLogged();
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& m : logged) EXPECT_EQ(m.rfind(std::string("❌ ") + kWriteLine, 0), 0u) << m;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
        auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "appsettings" || name == "appsettings.lock") << name;
    }
}

// A streamed value takes the place of the string under its key, made in pieces as it is written;
// one that makes other than the length it promised, or breaks off, leaves the file as it was.
TEST_F(SettingsFileTest, StreamedValuesAreWrittenInPlaceAndAWrongLengthChangesNothing) {
    auto service = makeService();
    const std::string list = "W3siZG9tYWluIjoiYS5leGFtcGxlIn1d";
    const auto update = [&](std::uint64_t promised, std::string_view made, bool breaksOff, SettingsFileError& error) {
        return service.updateSettingsStreaming(
            [&](nlohmann::json& settings, EncryptionService::StreamedValues& streamed) {
                settings["blockRules"] = std::string();
                settings["isBlockListEnabled"] = true;
                streamed["blockRules"] = {promised, [=](const auto& feed) {
                                              for (std::size_t at = 0; at < made.size(); at += 5) {
                                                  if (!feed(platform::crypto::asBytes(made.substr(at, 5)))) return false;
                                              }
                                              return !breaksOff;
                                          }};
                return true;
            },
            error);
    };
    SettingsFileError error;
    ASSERT_TRUE(update(list.size(), list, false, error));
    const nlohmann::json written = {{"blockRules", list}, {"isBlockListEnabled", true}};
    EXPECT_EQ(service.readSettings(), written);
    const std::string bytesBefore = readFile(path());

    const struct {
        const char* name;
        std::uint64_t promised;
        std::string made;
        bool breaksOff;
    } cases[] = {
        {"shorter than promised", list.size() + 4, list, false},
        {"longer than promised", list.size() - 4, list, false},
        {"broke off", list.size(), list, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(update(c.promised, c.made, c.breaksOff, error));
        EXPECT_EQ(error.kind, SettingsFileError::Kind::encryptionFailed);
        EXPECT_EQ(readFile(path()), bytesBefore);
    }
    // The promised length counts towards the size a reader accepts before anything is made.
    EXPECT_FALSE(update(EncryptionService::kMaxFileSize, "", false, error));
    EXPECT_EQ(error.kind, SettingsFileError::Kind::tooLarge);
    EXPECT_EQ(service.readSettings(), written);
}

TEST_F(SettingsFileTest, WriteIntoMissingFolderFailsAndCreatesNothing) {
    fs::path missing = dir_ / "absent" / "appsettings";
    EncryptionService service(kKey, [missing] { return missing; });
    SettingsFileError error;
    EXPECT_FALSE(service.writeSettings({{"a", true}}, error));
    EXPECT_EQ(error.kind, SettingsFileError::Kind::lockFailed);
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    auto logged = errorsLogged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind(std::string("❌ ") + kWriteLine, 0), 0u);
}

// Each increment is a read-change-write; a lost update shows as a smaller count.
void incrementMany(EncryptionService& service, int times, std::atomic<int>& failures) {
    for (int i = 0; i < times; ++i) {
        SettingsFileError error;
        bool ok = service.updateSettings(
            [](nlohmann::json& s) {
                s["count"] = s.value("count", 0) + 1;
                return true;
            },
            error);
        if (!ok) ++failures;
    }
}

TEST_F(SettingsFileTest, UpdatesFromThreadsAndProcessesAreSerialised) {
    auto shared = makeService();
    auto other = makeService();  // a second instance shares only the lock file, like another process
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) threads.emplace_back([&] { incrementMany(shared, 40, failures); });
        threads.emplace_back([&] { incrementMany(other, 40, failures); });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.readSettings()->at("count"), 160);

    // Real processes.
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto mine = makeService();
            std::atomic<int> childFailures{0};
            incrementMany(mine, 40, childFailures);
            ::_exit(childFailures.load() == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    incrementMany(shared, 40, failures);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared.readSettings()->at("count"), 280);
}

TEST_F(SettingsFileTest, RootWritingIntoAUserFolderKeepsTheUserAsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the filter host runs";
    fs::path userFolder = dir_ / "user";
    fs::create_directories(userFolder);
    ASSERT_EQ(::chown(userFolder.c_str(), 4321, 4321), 0);
    fs::path file = userFolder / "appsettings";
    EncryptionService service(kKey, [file] { return file; });
    ASSERT_TRUE(service.writeSettings({{"a", true}}));
    for (const fs::path& p : {file, fs::path(file.string() + ".lock")}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 4321u) << p;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST_F(SettingsFileTest, SharedServiceUsesTheBuildKeyAndTheAppFolder) {
    platform::setMainBundleIdentifier("com.corvane.CorvaneGuard");
    auto& service = EncryptionService::shared();
    EXPECT_EQ(service.settingsPath(), FileService::shared()->appSettingsURL());
    const nlohmann::json settings = {{"allowApplePrograms", false}};
    ASSERT_TRUE(service.writeSettings(settings));
    EXPECT_EQ(service.readSettings(), settings);
    // The file does not hold the settings text in clear.
    EXPECT_EQ(readFile(service.settingsPath()).find("allowApplePrograms"), std::string::npos);
}

}  // namespace
}  // namespace cg

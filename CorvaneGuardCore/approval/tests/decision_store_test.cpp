#include "approval/decision_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "approval_fixtures.h"
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "temp_dir.h"

using namespace cg;
using namespace cg::approval_testing;
using Action = InteractiveConnectionDecisionAction;

namespace {
class DecisionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        main = std::make_shared<platform::ManualQueue>("test.main");
        platform::setMainQueue(main);
        token = NotificationCenter::defaultCenter()->addObserver(notifications::InteractiveConnectionDecisionsDidChangeNotification,
                                                                 [this](const Notification&) { ++published; });
    }
    void TearDown() override { platform::setMainQueue(nullptr); }
    int drained() {
        main->runAll();
        return published;
    }

    cg::testing::TempDir dir;
    std::filesystem::path file = dir / "deep/folder/interactive_connection_decisions.json";
    std::shared_ptr<platform::ManualQueue> main;
    ObserverToken token;
    int published = 0;
};
}  // namespace

TEST_F(DecisionStoreTest, RecordCreatesTheFileAndReplacesTheSameSubject) {
    InteractiveConnectionDecisionStore store(file);
    EXPECT_TRUE(store.decisions().empty());
    ASSERT_FALSE(store.record(appDecision("/Apps/X.app", Action::block, 1)));
    auto text = cg::testing::readFile(file);
    EXPECT_NE(text.find("\\/Apps\\/X.app"), std::string::npos);  // the file format escapes "/"
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto allow = appDecision("  /apps/x.APP ", Action::allow, 2);
    ASSERT_FALSE(store.record(allow));
    ASSERT_FALSE(store.record(destinationDecision("/Apps/X.app", "a.com")));
    ASSERT_FALSE(store.record(destinationDecision("/Apps/X.app", "b.com")));
    auto list = store.decisions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2], allow);
    EXPECT_EQ(drained(), 4);
    InteractiveConnectionDecisionStore again(file);
    EXPECT_EQ(again.decisions().size(), 3u);
}

TEST_F(DecisionStoreTest, ImportMergesAndReplaceSortsNewestFirst) {
    InteractiveConnectionDecisionStore store(file);
    auto old = appDecision("old", Action::allow, 1);
    store.record(old);
    auto a = appDecision("s", Action::allow, 5);
    auto b = appDecision("t", Action::allow, 6);
    auto c = appDecision("s", Action::block, 7);
    std::vector<InteractiveConnectionDecision> result;
    ASSERT_FALSE(store.importDecisions({a, b, c}, &result));
    EXPECT_EQ(result, (std::vector<InteractiveConnectionDecision>{a, b, old}));
    ASSERT_FALSE(store.replaceDecisions({old, a, c}, &result));
    EXPECT_EQ(result, (std::vector<InteractiveConnectionDecision>{c, a, old}));

    int before = drained();
    ASSERT_FALSE(store.importDecisions({}));
    ASSERT_FALSE(store.removeDecisionIDs({}));
    EXPECT_EQ(drained(), before);
    ASSERT_FALSE(store.removeDecisionIDs({UUID::random()}));
    EXPECT_EQ(drained(), before + 1);
    ASSERT_FALSE(store.removeAll());
    EXPECT_EQ(cg::testing::readFile(file), "[]");
}

TEST_F(DecisionStoreTest, DestinationSubjectsByHostAddressOrID) {
    auto byHost = destinationDecision("app", "A.com");
    auto sameHost = destinationDecision("APP", " a.COM");
    EXPECT_TRUE(InteractiveConnectionDecisionStore::sameSubject(byHost, sameHost));
    auto idOnly = byHost;
    idOnly.destination.reset();
    idOnly.destinationID = "a.com";
    EXPECT_TRUE(InteractiveConnectionDecisionStore::sameSubject(byHost, idOnly));
    EXPECT_FALSE(InteractiveConnectionDecisionStore::sameSubject(byHost, appDecision("app", Action::block)));
}

TEST_F(DecisionStoreTest, OneBadElementIsSkippedNotTheWholeList) {
    auto good = appDecision("keep", Action::allow, 3);
    auto older = appDecision("older", Action::allow, 1);
    auto text = "[" + good.toJSON().dump() + ", {\"id\": 5}, " + older.toJSON().dump() + "]";
    cg::testing::writeFile(file, text);
    platform::ScopedLogCapture capture;
    InteractiveConnectionDecisionStore store(file);
    EXPECT_EQ(store.decisions(), (std::vector<InteractiveConnectionDecision>{good, older}));
    EXPECT_TRUE(capture.contains("Skipped 1"));
    EXPECT_EQ(cg::testing::readFile(file), text);  // reload never writes
}

TEST_F(DecisionStoreTest, FileStateTellsMissingFromUnreadable) {
    using State = InteractiveConnectionDecisionStore::FileState;
    auto good = appDecision("keep", Action::allow, 3);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        State expected;
    };
    const Case cases[] = {
        {"no file", [] {}, State::missing},
        {"empty list", [&] { cg::testing::writeFile(file, "[]"); }, State::readable},
        {"one bad element among good ones",
         [&] { cg::testing::writeFile(file, "[" + good.toJSON().dump() + ", {\"id\": 5}]"); }, State::readable},
        {"not JSON", [&] { cg::testing::writeFile(file, "[{"); }, State::unreadable},
        {"not a list", [&] { cg::testing::writeFile(file, "{}"); }, State::unreadable},
        {"a folder in its place", [&] { std::filesystem::create_directories(file); }, State::unreadable},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir.path() / "deep");
        c.prepare();
        InteractiveConnectionDecisionStore store(file);
        EXPECT_EQ(store.fileState(), c.expected) << c.name;
    }
    // A save leaves a file the store wrote itself.
    std::filesystem::remove_all(dir.path() / "deep");
    cg::testing::writeFile(file, "[{");
    InteractiveConnectionDecisionStore store(file);
    ASSERT_FALSE(store.replaceDecisions({good}));
    EXPECT_EQ(store.fileState(), State::readable);
    EXPECT_EQ(cg::testing::readFile(store.movedAsideTo()), "[{");
}

// Mends: the next record() wrote over a file the store could not read, and every save dropped
// the elements that did not decode. The file here goes bad after the store read it.
TEST_F(DecisionStoreTest, SavesNeverWriteOverWhatTheyCannotRead) {
    auto kept = appDecision("kept", Action::allow, 3);
    auto added = appDecision("added", Action::block, 9);
    const std::string badElement = R"({"id":5})";
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case unreadable[] = {
        {"0 bytes", [&] { cg::testing::writeFile(file, ""); }},
        {"cut short", [&] { cg::testing::writeFile(file, "[" + kept.toJSON().dump()); }},
        {"not an array", [&] { cg::testing::writeFile(file, "{\"decisions\":[]}"); }},
        {"a folder", [&] { std::filesystem::create_directories(file); }},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "deep");
        std::filesystem::create_directories(file.parent_path());
        InteractiveConnectionDecisionStore store(file);
        c.plant();
        const bool folder = std::filesystem::is_directory(file);
        const std::string before = folder ? "" : cg::testing::readFile(file);
        platform::ScopedLogCapture log;
        const int publishedBefore = drained();

        EXPECT_EQ(store.record(added), make_error_code(DecisionStoreError::movedAside));
        EXPECT_TRUE(store.decisions().empty());
        EXPECT_EQ(drained(), publishedBefore);
        ASSERT_FALSE(store.movedAsideTo().empty());
        EXPECT_EQ(store.movedAsideTo().parent_path(), file.parent_path());
        if (!folder) {
            EXPECT_EQ(cg::testing::readFile(store.movedAsideTo()), before);
        }
        EXPECT_TRUE(log.contains("moved aside to " + store.movedAsideTo().string()));
        EXPECT_FALSE(std::filesystem::exists(file));

        // The next change starts a new file.
        ASSERT_FALSE(store.record(added));
        EXPECT_EQ(InteractiveConnectionDecisionStore(file).decisions(), std::vector<InteractiveConnectionDecision>{added});
    }

    // Elements that do not decode are written back as they were, by every change made against the list.
    for (int change = 0; change < 4; ++change) {
        SCOPED_TRACE(change);
        cg::testing::writeFile(file, "[" + kept.toJSON().dump() + "," + badElement + "]");
        InteractiveConnectionDecisionStore store(file);
        ASSERT_EQ(store.decisions().size(), 1u);
        std::error_code error;
        if (change == 0) error = store.record(added);
        if (change == 1) error = store.importDecisions({added});
        if (change == 2) error = store.removeDecisionIDs({kept.id});
        if (change == 3) {
            error = store.updateDecisions([&](std::vector<InteractiveConnectionDecision> list) {
                list.push_back(added);
                return list;
            });
        }
        ASSERT_FALSE(error) << error.message();
        const auto stored = nlohmann::json::parse(cg::testing::readFile(file));
        ASSERT_TRUE(stored.is_array());
        EXPECT_EQ(stored.back(), nlohmann::json::parse(badElement));
        EXPECT_EQ(stored.size(), change == 2 ? 1u : 3u);
    }
}

// Mends: a damaged file stayed where it was, so the first decision made after it was refused, and
// a file of any size up to 64 MB was read whole into one tree (1.19 GB for 62 MB).
TEST_F(DecisionStoreTest, AFileThatCannotBeReadIsMovedAsideWhenRead) {
    using State = InteractiveConnectionDecisionStore::FileState;
    auto added = appDecision("added", Action::block, 9);
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"0 bytes", [&] { cg::testing::writeFile(file, ""); }, "not JSON"},
        {"cut short", [&] { cg::testing::writeFile(file, "[" + added.toJSON().dump()); }, "not JSON"},
        {"not an array", [&] { cg::testing::writeFile(file, "{\"decisions\":[]}"); }, "not a JSON array"},
        {"a folder", [&] { std::filesystem::create_directories(file); }, "not a regular file"},
        {"over 16 MB", [&] { cg::testing::writeFile(file, "[" + std::string(16 * 1024 * 1024, ' ') + "]"); }, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir.path() / "deep");
        std::filesystem::create_directories(file.parent_path());
        c.plant();
        const bool folder = std::filesystem::is_directory(file);
        const auto size = folder ? 0 : std::filesystem::file_size(file);
        platform::ScopedLogCapture log;

        InteractiveConnectionDecisionStore store(file);
        EXPECT_FALSE(std::filesystem::exists(file));
        ASSERT_FALSE(store.movedAsideTo().empty());
        EXPECT_EQ(store.movedAsideTo().parent_path(), file.parent_path());
        if (!folder) {
            EXPECT_EQ(std::filesystem::file_size(store.movedAsideTo()), size);
        }
        EXPECT_TRUE(log.contains(std::string("unreadable (") + c.reason + ") and was moved aside to " + store.movedAsideTo().string()));
        // What the file held is not in the list: a caller that would write the whole list still hears so.
        EXPECT_EQ(store.fileState(), State::unreadable);

        ASSERT_FALSE(store.record(added));
        EXPECT_EQ(InteractiveConnectionDecisionStore(file).decisions(), std::vector<InteractiveConnectionDecision>{added});
    }
}

// Mends: a list was written into a file larger than the next read accepts.
TEST_F(DecisionStoreTest, AListTooLargeToBeReadIsNeverWritten) {
    auto kept = appDecision("kept", Action::allow, 3);
    InteractiveConnectionDecisionStore store(file);
    ASSERT_FALSE(store.record(kept));
    const std::string before = cg::testing::readFile(file);
    // Decisions of long names, more than 16 MB of them hold.
    const std::string name(256 * 1024, 'n');
    const std::size_t each = InteractiveConnectionDecisionStore::encodeFile({appDecision(name + "00", Action::allow)}).size();
    const std::size_t fit = 16 * 1024 * 1024 / each;
    std::vector<InteractiveConnectionDecision> many;
    for (std::size_t i = 0; i <= fit + 1; ++i) many.push_back(appDecision(name + std::to_string(10 + i), Action::allow, static_cast<double>(i)));
    const int publishedBefore = drained();

    EXPECT_EQ(store.replaceDecisions(many), make_error_code(DecisionStoreError::tooLarge));
    EXPECT_EQ(cg::testing::readFile(file), before);
    EXPECT_EQ(store.decisions(), std::vector<InteractiveConnectionDecision>{kept});
    EXPECT_EQ(drained(), publishedBefore);
}

// Mends: a compact file of 39,000 decisions (15.7 MB), as another writer may leave it, loaded,
// but every change, even removing one decision, failed as "larger than 16 MB": the file's own
// pretty-printed form is about a third larger.
TEST_F(DecisionStoreTest, AFileReadUnderTheCapIsWrittenBackUnderIt) {
    // The 16 MB cap, lowered so that the file is small; the pretty form is a third larger.
    constexpr std::size_t cap = 256 * 1024;
    std::vector<InteractiveConnectionDecision> stored;
    std::string compact = "[";
    for (int i = 0; compact.size() < cap - 4 * 1024; ++i) {
        const std::string n = std::to_string(i);
        stored.push_back(destinationDecision("/home/user/.local/share/tools-" + n + "/bin/sync-agent", "edge-" + n + ".cdn.example.com", 1000 + i));
        if (i > 0) compact += ',';
        compact += stored.back().toJSON().dump();
    }
    compact += "]";
    ASSERT_GT(InteractiveConnectionDecisionStore::encodeFile(stored).size(), cap) << "the fixture is one only the compact form fits";
    cg::testing::writeFile(file, compact);
    InteractiveConnectionDecisionStore store(file, cap);
    ASSERT_EQ(store.decisions().size(), stored.size());
    EXPECT_FALSE(store.removeDecisionIDs({stored[3].id}));
    EXPECT_LE(std::filesystem::file_size(file), cap);
    auto expected = stored;
    expected.erase(expected.begin() + 3);
    std::reverse(expected.begin(), expected.end());  // newest first, as a read sorts them
    EXPECT_TRUE(InteractiveConnectionDecisionStore(file, cap).decisions() == expected);
    // Entries that do not decode stay in the compact form too, as they were read.
    const auto one = appDecision("app", Action::block);
    EXPECT_EQ(nlohmann::json::parse(InteractiveConnectionDecisionStore::encodeFile({one}, {"42", "{\"x\": [1]}"}, true)),
              nlohmann::json::array({one.toJSON(), 42, {{"x", {1}}}}));
    EXPECT_EQ(InteractiveConnectionDecisionStore::encodeFile({}, {"42", "[]"}, true), "[42,[]]");
}

// Mends: a foreign element was indented again at every save, so its size grew with the square
// of its nesting (16.7 KB of depth 8,000 became 128 MB) and the next read refused the file.
TEST_F(DecisionStoreTest, AForeignElementIsKeptAsTheBytesItWasReadAs) {
    std::vector<InteractiveConnectionDecision> stored;
    for (int i = 0; i < 4; ++i) stored.push_back(appDecision("app" + std::to_string(i), Action::allow, i + 1));
    struct Case {
        const char* name;
        std::string element;
    };
    const Case cases[] = {
        {"nested 8,000 deep", std::string(8000, '[') + std::string(8000, ']')},
        {"strings that look like structure", R"({"id": "a/b\"],[{", "x": [1, {"y": "}"}]})"},
        {"a bare value", "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "[\n";
        for (const auto& d : stored) text += "  " + d.toJSON().dump() + ",\n";
        text += "  " + c.element + "\n]\n";
        cg::testing::writeFile(file, text);
        std::uintmax_t firstSize = 0;
        for (int save = 0; save < 3; ++save) {
            InteractiveConnectionDecisionStore store(file);
            ASSERT_EQ(store.decisions().size(), 4u + save);
            ASSERT_FALSE(store.record(appDecision("new" + std::to_string(save), Action::block, 10 + save)));
            const std::string written = cg::testing::readFile(file);
            EXPECT_NE(written.find(c.element), std::string::npos);
            if (save == 0) firstSize = written.size();
            // Each save adds one decision, never a copy of the element's nesting.
            EXPECT_LT(written.size(), firstSize + 1024 * save + 1);
        }
        EXPECT_EQ(InteractiveConnectionDecisionStore(file).decisions().size(), 7u);
        EXPECT_LT(std::filesystem::file_size(file), text.size() + 4096);
    }
}

TEST_F(DecisionStoreTest, FailedWritesChangeNothingAndPublishNothing) {
    InteractiveConnectionDecisionStore store(file);
    store.record(appDecision("a", Action::allow));
    drained();
    // The folder is replaced by a plain file, so no write can succeed (root included).
    std::filesystem::remove_all(file.parent_path());
    cg::testing::writeFile(file.parent_path(), "not a folder");
    auto before = store.decisions();
    EXPECT_TRUE(store.record(appDecision("b", Action::allow)));
    EXPECT_EQ(store.decisions(), before);
    EXPECT_EQ(drained(), 1);
}

TEST_F(DecisionStoreTest, ConcurrentSavesNeverLoseAChange) {
    InteractiveConnectionDecisionStore store(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) store.record(appDecision("app-" + std::to_string(t) + "-" + std::to_string(i), Action::allow));
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(store.decisions().size(), 40u);
    EXPECT_EQ(InteractiveConnectionDecisionStore(file).decisions().size(), 40u);
}

// Mends: reload set the list it read without the saves' lock, so a decision saved while it read
// was taken back in memory and the next save wrote the file without it. A configuration import
// reloads off the main thread while the approval window records.
TEST_F(DecisionStoreTest, AReloadNeverTakesBackADecisionSavedWhileItRead) {
    InteractiveConnectionDecisionStore store(file);
    std::atomic<bool> done{false};
    std::thread reloading([&] {
        while (!done) {
            store.reload();
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 60; ++i) {
        EXPECT_FALSE(store.record(appDecision("app-" + std::to_string(i), Action::allow)));
    }
    done = true;
    reloading.join();
    EXPECT_EQ(store.decisions().size(), 60u);
    EXPECT_EQ(InteractiveConnectionDecisionStore(file).decisions().size(), 60u);
}

// save() published its change while holding its lock, so an observer that saved in turn hung.
TEST_F(DecisionStoreTest, AnObserverOfTheChangeMaySaveInTurn) {
    InteractiveConnectionDecisionStore store(file);
    int nested = 0;
    auto again = NotificationCenter::defaultCenter()->addObserver(
        notifications::InteractiveConnectionDecisionsDidChangeNotification, [&](const Notification&) {
            if (nested++ == 0) {
                EXPECT_FALSE(store.record(appDecision("second", Action::block)));
            }
        });
    // On the main thread the change is published at once, inside the save.
    main->async([&] { EXPECT_FALSE(store.record(appDecision("first", Action::allow))); });
    main->runAll();
    EXPECT_EQ(nested, 2);
    EXPECT_EQ(store.decisions().size(), 2u);
    EXPECT_EQ(InteractiveConnectionDecisionStore(file).decisions().size(), 2u);
}

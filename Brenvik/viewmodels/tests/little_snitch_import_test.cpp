// The rule screens' Little Snitch import: the file is read, converted and saved on the import
// queue, never on the main thread; progress and the summary arrive on the main queue, and an
// import that outlives its screen calls nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording_file_panel.h"
#include "rule_models_fixture.h"
#include "viewmodels/rule_sheets.h"

namespace brenvik::viewmodels {
namespace {

// Holds an import service whose queue runs only when a test says so. A test can therefore stop
// after the file is chosen, after the import has run and after the main queue has been drained,
// and check what is visible at each stop.
class LittleSnitchImportTest : public ::testing::Test, protected testing::RuleModelsFixture {
protected:
    std::filesystem::path file(const std::string& name, const std::string& text) {
        const auto path = rules.dir / name;
        cg::testing::writeFile(path, text);
        return path;
    }
    // The import queue's work, run on a thread of its own.
    void runImportsElsewhere() {
        // The join matters twice over: the work has finished before the test looks at the rules,
        // and the test thread can read resolvedOn without racing the worker that wrote it.
        std::thread worker([this] { importQueue->runAll(); });
        worker.join();
    }

    // Declared ahead of the service because members are built in declaration order and the
    // service's initialiser takes this queue.
    std::shared_ptr<cg::platform::ManualQueue> importQueue = std::make_shared<cg::platform::ManualQueue>("imports");
    std::optional<std::thread::id> resolvedOn;
    // The resolver finds no application for any identifier and notes the thread it was called on,
    // which is how a test learns where the conversion ran.
    cg::ImportService imports{*rules.settings, *rules.blockRules, *rules.allowRules, rules.center,
                              [this](const std::string&) {
                                  resolvedOn = std::this_thread::get_id();
                                  return std::optional<std::string>();
                              },
                              importQueue};
    testing::RecordingFilePanel panel;
};

TEST_F(LittleSnitchImportTest, RunsOffTheMainThreadAndReportsProgressThenTheSummary) {
    // One process rule plus 1500 domains makes 1501 entries. The process can't be resolved and
    // yields no rule, while a domain yields two, so 1500 × 2 = 3000 rules are expected from 1501
    // entries.
    std::string text = R"({"rules": [{"action": "deny", "process": "identifier.org.example.Gone", "remote-hosts": "x.example"}],
                           "denied-remote-domains": [)";
    for (int i = 0; i < 1500; ++i) text += (i ? ",\"ads" : "\"ads") + std::to_string(i) + ".example\"";
    text += "]}";
    panel.files.push_back(file("list.lsrules", text));
    BlockListImports screen(*blockList, imports, panel);
    std::vector<cg::ImportProgress> progress;
    std::optional<ImportOutcome> outcome;
    ASSERT_TRUE(screen.importLittleSnitch([&](const cg::ImportProgress& done) { progress.push_back(done); },
                                          [&](ImportOutcome done) { outcome = std::move(done); }));
    ASSERT_EQ(panel.fileRequests.size(), 1u);
    EXPECT_EQ(panel.fileRequests.front().title, "Select Little Snitch Rules");

    // The main thread only chose the file.
    main.runAll();
    EXPECT_TRUE(rules.blockRules->blockRules().empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(outcome);

    runImportsElsewhere();
    ASSERT_TRUE(resolvedOn);
    EXPECT_NE(*resolvedOn, std::this_thread::get_id());
    EXPECT_EQ(rules.blockRules->blockRules().size(), 3000u);
    // Heard of on the main queue only.
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(outcome);

    main.runAll();
    // Progress comes after 1000 entries and again at the end, so 1501 entries give two reports.
    // The total counts entries read, not rules made.
    EXPECT_EQ(progress, (std::vector<cg::ImportProgress>{{1000, 1501}, {1501, 1501}}));
    ASSERT_TRUE(outcome && outcome->summary);
    EXPECT_FALSE(outcome->errorMessage);
    EXPECT_EQ(outcome->summary->title, "Imported 3000 Little Snitch Rules");
    // Forty characters reach just past the zero of the second line, which pins both counts and
    // leaves the rest of the message free.
    EXPECT_EQ(outcome->summary->message.substr(0, 40), "Block List: 3000 rules\nAllow List: 0 rul");
    // The screen's list was reloaded before the summary.
    EXPECT_EQ(blockList->blockRules().size(), 3000u);
}

TEST_F(LittleSnitchImportTest, FailuresEndInASummaryAndACancelledPanelStartsNothing) {
    // No file has been queued in the panel, which stands for a cancelled choice: the call returns
    // false, the completion is not called and nothing is put on the import queue.
    EXPECT_FALSE(BlockListImports(*blockList, imports, panel).importLittleSnitch({}, [](ImportOutcome) { ADD_FAILURE(); }));
    EXPECT_EQ(importQueue->pendingCount(), 0u);

    struct Case {
        const char* text;
        const char* message;
    };
    // The first text is valid JSON but an array at the top level, so it counts as the wrong kind
    // of file. The second breaks off inside its list and can't be parsed, so it counts as damaged.
    const Case cases[] = {
        {"[\"a.example\"]", "The file isn't a Little Snitch rules file (.lsrules). In Little Snitch, select the rules and choose "
                            "File › Export Selected Rules…"},
        {"{\"denied-remote-domains\": [\"a.example\"", "The Little Snitch rules file is damaged"},
    };
    AllowListImports screen(*allowList, imports, panel);
    for (const auto& c : cases) {
        panel.files.push_back(file("bad.lsrules", c.text));
        std::optional<ImportOutcome> outcome;
        // An empty progress callback is accepted. A failure also travels through the outcome's
        // summary, so the return value says only that an import was started.
        ASSERT_TRUE(screen.importLittleSnitch({}, [&](ImportOutcome done) { outcome = std::move(done); }));
        runImportsElsewhere();
        main.runAll();
        ASSERT_TRUE(outcome && outcome->summary) << c.text;
        EXPECT_EQ(outcome->summary->title, "Couldn't Import Little Snitch Rules");
        EXPECT_TRUE(outcome->summary->message.starts_with(c.message)) << outcome->summary->message;
    }
    EXPECT_TRUE(rules.blockRules->blockRules().empty());
}

TEST_F(LittleSnitchImportTest, AnImportThatOutlivesItsScreenCallsNothing) {
    panel.files.push_back(file("list.lsrules", R"({"denied-remote-domains": ["a.example"]})"));
    {
        BlockListImports screen(*blockList, imports, panel);
        ASSERT_TRUE(screen.importLittleSnitch([](const cg::ImportProgress&) { ADD_FAILURE(); }, [](ImportOutcome) { ADD_FAILURE(); }));
    }
    // The screen was destroyed while its import was still waiting in the queue, so both the work
    // and its deliveries to the main queue happen without it.
    runImportsElsewhere();
    main.runAll();
    // The import itself still ended.
    EXPECT_EQ(rules.blockRules->blockRules().size(), 2u);
}

TEST(ImportProgressTextTest, CountsInGroupsOfThousands) {
    // The total picks the noun, so one entry is singular even though none has been read. The cases
    // below put a comma into both numbers from 1,000 upwards.
    EXPECT_EQ(importProgressText({0, 1}), "Read 0 of 1 entry");
    EXPECT_EQ(importProgressText({999, 1000}), "Read 999 of 1,000 entries");
    EXPECT_EQ(importProgressText({42000, 100000}), "Read 42,000 of 100,000 entries");
    EXPECT_EQ(importProgressText({1234567, 12345678}), "Read 1,234,567 of 12,345,678 entries");
}

}  // namespace
}  // namespace brenvik::viewmodels

/*
 * Tests the model behind the app details popover: its rows, its signature check, the system
 * package mark and the block list action. The signature source is replaced by two maps, one for
 * results already cached and one for what an inspection would find. An inspection is started by
 * the model, runs on a manual background queue and delivers its result through the main queue, so
 * each test decides when it finishes. The tests can thus look at the model before, during and
 * after a check.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>


#include "activity_fixture.h"
#include "rule_models_fixture.h"
#include "approval_records.h"
#include "viewmodels/app_info_popover.h"
#include "viewmodels/approval_list.h"

namespace brenvik::viewmodels {
namespace {

using testing::RuleModelsFixture;

// The result of a passed package check. The app mark and the "Valid Signature" verdict are
// expected only for results of this kind.
cg::CodeSignatureInfo packaged(const std::string& path) {
    cg::CodeSignatureInfo info;
    info.path = path;
    info.isValid = true;
    info.statusDescription = "Installed from a package and unmodified";
    info.signingIdentifier = "curl";
    info.teamIdentifier = "Maintainers <curl@example.org>";
    info.authorities = {"Debian"};
    return info;
}

// Leaves isValid, the identifier and the authorities at their defaults, which the popover has to
// show as "Invalid Signature" and "Not available".
cg::CodeSignatureInfo invalid(const std::string& path, std::int32_t status, std::string description) {
    cg::CodeSignatureInfo info;
    info.path = path;
    info.statusCode = status;
    info.statusDescription = std::move(description);
    return info;
}

QString value(const app_info::Facts& facts, const QString& label) {
    for (const auto& [l, v] : facts)
        if (l == label) return v;
    // Differs from the popover's own "Not available", so a test can tell a row that is missing
    // from one that is there without a value.
    return QStringLiteral("<absent>");
}

// Keeps the cache and the disk apart, so a test can tell by the inspection count which of them
// answered.
struct AppInfoWorld : RuleModelsFixture {
    std::shared_ptr<cg::platform::ManualQueue> background = std::make_shared<cg::platform::ManualQueue>("bg");
    std::map<std::string, cg::CodeSignatureInfo> disk;   // what an inspection finds
    std::map<std::string, cg::CodeSignatureInfo> cache;  // what the service already holds
    int inspections = 0;

    std::unique_ptr<AppInfoPopoverModel> model(ProcessPtr process) {
        AppInfoPopoverModel::Signatures s;
        // The callbacks hold a pointer to this world, so it must outlive the models it makes. The
        // tests declare the world first, which destroys it last.
        s.cachedInfo = [this](const std::string& path) -> std::optional<cg::CodeSignatureInfo> {
            auto it = cache.find(path);
            // A miss is no error: it is what sends the model on to an inspection.
            if (it == cache.end()) return std::nullopt;
            return it->second;
        };
        s.inspect = [this](const std::string& path) {
            ++inspections;
            auto it = disk.find(path);
            // A path that a test did not put on the disk behaves like a deleted file, so no setup
            // is needed for that case.
            return it != disk.end() ? it->second : invalid(path, cg::platform::codesign_status::notFound, "No such file");
        };
        s.background = background;
        return std::make_unique<AppInfoPopoverModel>(std::move(process), *blockList, *allowList, nullptr, std::move(s));
    }
    // The order matters: the background run produces the result and queues its delivery, which the
    // main queue then carries out. The other way round the model would still be loading.
    void finishInspections() {
        background->runAll();
        main.runAll();
    }
};

// A packaged system program, an unpackaged program in the home folder, and a program whose file
// is gone: the rows, the kind, the Apple mark and the signature popover's texts.
// The same moment read 24 h in App Details ("First Seen") and 12 h in the approval window ("Last
// Seen"): one format, the locale's, the approval window adding the seconds.
TEST(AppInfoPopoverModel, FirstSeenReadsAsTheApprovalWindowsLastSeen) {
    const auto process = RuleModelsFixture::process("/usr/bin/curl", "curl");
    auto alert = testing::waitingAlert("curl");
    // Both texts are made from one moment, so any difference between them comes from the
    // formatting.
    alert.lastSeenAt = process->createdAt();
    // Covers a 12-hour clock (United States) and a 24-hour one (Germany), since a fixed format
    // would match in one and fail in the other.
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German, QLocale::Germany)}) {
        SCOPED_TRACE(locale.name().toStdString());
        const QString firstSeen = value(app_info::detailRows(*process, locale), "First Seen:");
        QString lastSeen;
        for (const auto& [label, text] : approval_list::appFacts(alert, std::nullopt, locale)) {
            if (label == "Last Seen") lastSeen = text;
        }
        // Without its seconds the approval window's moment is App Details' one, letter for letter.
        const QString withoutSeconds = QString(lastSeen).replace(QRegularExpression(QStringLiteral(":\\d\\d(?=\\D*$)")), QString());
        EXPECT_EQ(withoutSeconds, firstSeen) << lastSeen.toStdString();
    }
}

TEST(AppInfoPopoverModel, TextsForPackagedUnpackagedAndMissingPrograms) {
    AppInfoWorld w;
    w.disk["/usr/bin/curl"] = packaged("/usr/bin/curl");
    w.disk["/home/ana/bin/sync-tool"] =
        invalid("/home/ana/bin/sync-tool", cg::platform::codesign_status::notPackaged, "Not installed from a package");

    struct Case {
        std::string path;
        QString verdict;
        QString systemPackage;
        QString identifier;
        QString status;
        bool appleSigned;
    };
    // The third path is in neither map, so its inspection reports the missing file. Its verdict is
    // the same as for an unpackaged program, and only the status line tells the two apart.
    const std::vector<Case> cases = {
        {"/usr/bin/curl", "Valid Signature", "Yes", "curl", "Installed from a package and unmodified", true},
        {"/home/ana/bin/sync-tool", "Invalid Signature", "No", "Not available", "Not installed from a package", false},
        {"/opt/gone/tool", "Invalid Signature", "No", "Not available", "No such file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto model = w.model(RuleModelsFixture::process(c.path, "tool"));
        const auto rows = model->detailRows(QLocale::c());
        EXPECT_EQ(value(rows, "Executable:"), QString::fromStdString(c.path));
        EXPECT_EQ(value(rows, "User ID:"), "1000");
        EXPECT_EQ(value(rows, "Connections:"), "0 domains, 0 IPs");
        EXPECT_EQ(model->kind(), (AppInfoLabel{"Process", "terminal"}));
        EXPECT_FALSE(model->isAppleApp());
        ASSERT_TRUE(model->hasSignatureButton());

        model->loadSignatureInfo();
        // The loading state is set by the call itself, before either queue has run, so the popover
        // can show it at once.
        EXPECT_TRUE(model->isLoadingSignatureInfo());
        model->loadSignatureInfo();  // a second press while it runs starts nothing
        w.finishInspections();
        ASSERT_TRUE(model->signatureInfo());
        EXPECT_FALSE(model->isLoadingSignatureInfo());
        const auto& info = *model->signatureInfo();
        EXPECT_EQ(app_info::signatureVerdict(info).title, c.verdict);
        const auto lines = app_info::signatureLines(info);
        EXPECT_EQ(value(lines, "System Package"), c.systemPackage);
        EXPECT_EQ(value(lines, "Identifier"), c.identifier);
        EXPECT_EQ(value(lines, "Status"), c.status);
        EXPECT_EQ(value(lines, "Path"), QString::fromStdString(c.path));
        // A program the package check vouches for carries the mark, as a signed app.
        EXPECT_EQ(model->isAppleApp(), c.appleSigned);
        EXPECT_EQ(model->isAppleSignedApp(), c.appleSigned);
        if (c.appleSigned) {
            EXPECT_EQ(model->appleMarkText(), "Installed from system packages");
        }
    }
    // Three programs with two presses each give three inspections, which proves that the second
    // press was ignored.
    EXPECT_EQ(w.inspections, 3);
}

// A program with a desktop entry never got the mark, even when its package check passed.
TEST(AppInfoPopoverModel, ADesktopEntryAppGetsTheMarkFromItsPackageCheck) {
    AppInfoWorld w;
    w.disk["/usr/bin/gnome-software"] = packaged("/usr/bin/gnome-software");
    const cg::fixture::FixtureProgram software{"Software", "/usr/bin/gnome-software", "org.gnome.Software", true};
    auto model = w.model(software.makeProcess(1.7e9));
    // The mark once depended on whether the app had a desktop entry, so the test first makes sure
    // that this process really has its id.
    ASSERT_EQ(model->bundleID(), QStringLiteral("org.gnome.Software"));
    EXPECT_FALSE(model->isAppleApp()) << "nothing is known before the check";
    model->loadSignatureInfo();
    w.finishInspections();
    EXPECT_TRUE(model->isAppleApp());
    EXPECT_EQ(model->appleMarkText(), "Installed from system packages");
    // The mark rests on the loaded signature alone, so dropping the signature takes the mark away
    // too.
    model->resetSignatureInfo();
    EXPECT_FALSE(model->isAppleApp());
}

TEST(AppInfoPopoverModel, KindAndRowsOfAProgramWithoutExecutable) {
    AppInfoWorld w;
    // A path of blanks counts as no executable: the row stays with "Not available" and there is
    // nothing to check a signature of.
    auto model = w.model(RuleModelsFixture::process("   ", "kernel"));
    EXPECT_EQ(model->kind(), (AppInfoLabel{"System Process", "network"}));
    EXPECT_EQ(value(model->detailRows(QLocale::c()), "Executable:"), "Not available");
    // Unlike the executable's row, this one is left out altogether when there is nothing to show.
    EXPECT_EQ(value(model->detailRows(QLocale::c()), "App Bundle:"), "<absent>");
    EXPECT_FALSE(model->hasSignatureButton());
    // Called although the button is hidden: the model itself has to refuse, or it would stay in
    // the loading state.
    model->loadSignatureInfo();
    EXPECT_FALSE(model->isLoadingSignatureInfo());
    EXPECT_EQ(w.inspections, 0);
}

TEST(AppInfoPopoverModel, CacheHitShowsAtOnceAndResetDropsALateResult) {
    AppInfoWorld w;
    // The file is only in the cache, not on the disk, and no queue is run, so the valid result can
    // come from nowhere else and must be there right after the call.
    w.cache["/usr/bin/curl"] = packaged("/usr/bin/curl");
    auto cached = w.model(RuleModelsFixture::process("/usr/bin/curl"));
    cached->loadSignatureInfo();
    ASSERT_TRUE(cached->signatureInfo());
    EXPECT_FALSE(cached->isLoadingSignatureInfo());
    EXPECT_EQ(w.inspections, 0);

    w.disk["/usr/bin/wget"] = packaged("/usr/bin/wget");
    auto late = w.model(RuleModelsFixture::process("/usr/bin/wget"));
    late->loadSignatureInfo();
    // The reset comes while the inspection is still queued. The inspection then runs to its end,
    // and its result must be dropped instead of filling a popover that has moved on.
    late->resetSignatureInfo();
    w.finishInspections();
    EXPECT_FALSE(late->signatureInfo());
    EXPECT_FALSE(late->isAppleSignedApp());
    EXPECT_FALSE(late->signatureInfoPath());
}

TEST(AppInfoPopoverModel, ListActionFollowsTheBlockList) {
    AppInfoWorld w;
    auto model = w.model(RuleModelsFixture::process("/home/ana/bin/sync-tool"));
    EXPECT_EQ(model->blockStatus(), RuleBlockStatus::notBlocked);
    EXPECT_EQ(app_info::listActionLook(model->blockStatus()).title, "Add to Block List");
    // The action gets the status its title was made from, so it does what the button said. The
    // status changes only after the main queue has run, hence the run before each check.
    model->performListAction(model->blockStatus());
    w.main.runAll();
    EXPECT_EQ(model->blockStatus(), RuleBlockStatus::blockedByRule);
    EXPECT_EQ(app_info::listActionLook(model->blockStatus()).title, "Remove from Block List");
    model->performListAction(model->blockStatus());
    w.main.runAll();
    EXPECT_EQ(model->blockStatus(), RuleBlockStatus::notBlocked);
}

}  // namespace
}  // namespace brenvik::viewmodels

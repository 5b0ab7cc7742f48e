// The app information popover and its package-check popover over small fixtures: a packaged
// system program, an unpackaged program with an awkward name, a program without executable;
// grabbed in both appearances.

#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QPointer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include "approval_records.h"
#include "foundation/distributed_notification_center.h"
#include "platform/bus.h"
#include "qt_test_support.h"
#include "services/interactive_connection_alert_center.h"
#include "render_for_review.h"
#include "rule_models_fixture.h"
#include "views/app_info/app_info_popover_view.h"
#include "views/common/wrapping_text.h"
#include "views/settings/internet_access_policy_views.h"

namespace brenvik::views {
namespace {

namespace fs = std::filesystem;
using testing::RuleModelsFixture;

// The answer the fake disk holds for a file that a package owns. LoadingThenDetails relies on
// `authorities` being non-empty, because it expects the Authorities heading for this result and
// not for the unpackaged one.
cg::CodeSignatureInfo packaged(const std::string& path) {
    cg::CodeSignatureInfo info;
    info.path = path;
    info.isValid = true;
    info.statusDescription = "Installed from a package and unmodified";
    info.signingIdentifier = "curl";
    info.teamIdentifier = "Debian curl Maintainers <team+curl@tracker.debian.org>";
    info.authorities = {"Debian"};
    return info;
}

// Rule stores from the fixture plus a signature check that runs only when a test says so.
// `background` holds the queued inspection until runAll(), and `main` then carries the result to
// the model, so tests pump `background` first and `main` second. `disk` maps a path to its
// inspection result; a path absent from it counts as unpackaged.
struct World : RuleModelsFixture {
    std::shared_ptr<cg::platform::ManualQueue> background = std::make_shared<cg::platform::ManualQueue>("bg");
    std::map<std::string, cg::CodeSignatureInfo> disk;

    // The inspect lambda captures `this` and reads `disk` when the inspection runs, so the World
    // must outlive the model, and an entry may still be added at any moment before the queue is
    // pumped.
    std::unique_ptr<viewmodels::AppInfoPopoverModel> model(viewmodels::ProcessPtr process,
                                                           services::InteractiveConnectionAlertCenter* center = nullptr) {
        viewmodels::AppInfoPopoverModel::Signatures s;
        s.cachedInfo = [](const std::string&) { return std::optional<cg::CodeSignatureInfo>(); };
        s.inspect = [this](const std::string& path) {
            auto it = disk.find(path);
            if (it != disk.end()) return it->second;
            cg::CodeSignatureInfo info;
            info.path = path;
            info.statusCode = cg::platform::codesign_status::notPackaged;
            info.statusDescription = "No installed package owns this file";
            return info;
        };
        s.background = background;
        return std::make_unique<viewmodels::AppInfoPopoverModel>(std::move(process), *blockList, *allowList, center, std::move(s));
    }

    // The signature popover of a program, owning its model; `finished`: the inspection has
    // answered.
    QWidget* signaturePopover(const std::string& path, const std::string& name, bool finished) {
        auto owned = model(RuleModelsFixture::process(path, name));
        // The load is started before the content widget is built, so with `finished` false the
        // widget opens on the pending state and with true it is built straight from the result.
        owned->loadSignatureInfo();
        if (finished) {
            background->runAll();
            main.runAll();
        }
        // The content widget keeps only a reference to its model, so something else has to keep
        // the model alive. Making it a QObject child of the widget lets whoever deletes the widget
        // delete both.
        auto* raw = owned.release();
        auto* content = new AppSignatureInfoPopoverContent(*raw);
        raw->setParent(content);
        return content;
    }
};

// isVisibleTo() asks whether a child would show if `widget` did, so this works on a view that was
// never shown. Labels come first and wrapping texts after them, not in screen order, so callers
// test with contains(), which compares whole strings: "Yes" matches a label that reads exactly
// that.
QStringList labelTexts(QWidget& widget) {
    QStringList out;
    for (auto* label : widget.findChildren<QLabel*>())
        if (label->isVisibleTo(&widget) && !label->text().isEmpty()) out << label->text();
    for (auto* text : widget.findChildren<WrappingText*>())
        if (text->isVisibleTo(&widget)) out << text->text();
    return out;
}

QPushButton* button(QWidget& widget, const QString& title) {
    for (auto* b : widget.findChildren<QPushButton*>())
        if (b->text() == title && b->isVisibleTo(&widget)) return b;
    return nullptr;
}

TEST(AppInfoPopoverView, PackagedProgramWithLoadedSignature) {
    World w;
    w.disk["/usr/bin/curl"] = packaged("/usr/bin/curl");
    testing::renderInBothAppearances(
        "app-info-packaged",
        [&]() -> QWidget* {
            auto* view = new AppInfoPopoverView(w.model(RuleModelsFixture::process("/usr/bin/curl", "curl")), [] {});
            view->model().loadSignatureInfo();
            w.background->runAll();
            w.main.runAll();
            return view;
        },
        [](QWidget& widget) {
            const auto texts = labelTexts(widget);
            EXPECT_TRUE(texts.contains("curl"));
            EXPECT_TRUE(texts.contains("Process"));
            EXPECT_TRUE(texts.contains("/usr/bin/curl"));
            EXPECT_TRUE(texts.contains("0 domains, 0 IPs"));
            auto* mark = widget.findChild<QLabel*>("appleMark");
            ASSERT_TRUE(mark);
            EXPECT_EQ(mark->accessibleName(), "Installed from system packages");
            EXPECT_TRUE(button(widget, "Add to Block List"));
            EXPECT_TRUE(button(widget, "Signature"));
        });
}

TEST(AppInfoPopoverView, UnpackagedProgramShowsNamesAsPlainTextAndBlocks) {
    World w;
    const std::string path = "/home/ana/bin/<b>sync</b> & tool with a long name that has to wrap somewhere";
    testing::renderInBothAppearances(
        "app-info-unpackaged",
        [&]() -> QWidget* { return new AppInfoPopoverView(w.model(RuleModelsFixture::process(path, "<b>sync</b> & tool")), [] {}); },
        [&](QWidget& widget) {
            auto* name = widget.findChild<QLabel*>("appName");
            ASSERT_TRUE(name);
            // A QLabel left to detect the format itself would treat this name as rich text: the
            // tags would vanish and "sync" would turn bold. Both the format and the unchanged text
            // are checked.
            EXPECT_EQ(name->textFormat(), Qt::PlainText);
            EXPECT_EQ(name->text(), "<b>sync</b> & tool");
            EXPECT_FALSE(widget.findChild<QLabel*>("appleMark"));
            auto* block = button(widget, "Add to Block List");
            ASSERT_TRUE(block);
            block->click();
            w.main.runAll();
            EXPECT_TRUE(button(widget, "Remove from Block List"));
            // The button is looked up again because its title changes with the list. Pressing it
            // also empties the block list of the shared World, so the next widget built over it
            // starts with Add to Block List.
            button(widget, "Remove from Block List")->click();
            w.main.runAll();
        });
}

TEST(AppInfoPopoverView, AppThatDeclaresItsInternetAccessShowsBothBadgesOnceLoaded) {
    World w;
    const std::string bundle = "/opt/Notes.app";
    // Each lookup is parked here with its completion, so the test chooses when the policy arrives.
    // The vector and the store are shared by the widgets built below, which is how a later opening
    // finds a policy already known.
    std::vector<std::pair<std::string, viewmodels::InternetAccessPolicyStore::Completion>> lookups;
    auto store = std::make_shared<viewmodels::InternetAccessPolicyStore>(
        [&](const std::string& path, viewmodels::InternetAccessPolicyStore::Completion done) { lookups.emplace_back(path, std::move(done)); });
    cg::InternetAccessPolicy policy;
    policy.developerName = "Acme <Notes> & Co";
    policy.applicationDescription = "Keeps your notes in sync.";
    policy.connections.push_back({"c1", false, "sync.notes.example", "TCP", "443", "Essential", "Syncs your notes.", std::nullopt});
    testing::renderInBothAppearances(
        "app-info-policy",
        [&]() -> QWidget* {
            // The executable lies inside the bundle, yet the lookup is expected for the bundle
            // itself: "/opt/Notes.app/Contents/MacOS/Notes" must lead to "/opt/Notes.app".
            auto model = w.model(RuleModelsFixture::process(bundle + "/Contents/MacOS/Notes", "Notes"));
            model->setInternetAccessPolicies(store);
            auto* view = new AppInfoPopoverView(std::move(model), [] {});
            // The first opening waits for the load; the next shows the known policy while it loads again.
            EXPECT_EQ(view->findChild<InternetAccessPolicyBadge*>() != nullptr, lookups.size() > 1);
            // EXPECT with an `if` instead of ASSERT, because a fatal gtest assertion returns
            // without a value and this lambda returns a QWidget*. The completion is called before
            // the view is returned, so the badges are in place for the checks that follow.
            EXPECT_FALSE(lookups.empty());
            if (!lookups.empty()) lookups.back().second(policy);
            return view;
        },
        [&](QWidget& widget) {
            ASSERT_FALSE(lookups.empty());
            EXPECT_EQ(lookups.front().first, bundle);
            auto* symbolOnly = widget.findChild<QToolButton*>("policyBadge");
            auto* titled = widget.findChild<QToolButton*>("policyTitledBadge");
            ASSERT_TRUE(symbolOnly && titled);
            EXPECT_TRUE(symbolOnly->text().isEmpty() || symbolOnly->toolButtonStyle() == Qt::ToolButtonIconOnly);
            EXPECT_EQ(symbolOnly->accessibleName(), "Internet Access Policy");
            EXPECT_EQ(titled->text(), "Internet Access Policy");
            EXPECT_EQ(titled->toolTip(), "View Internet Access Policy");
        });
    EXPECT_GE(lookups.size(), 2u) << "a popover opened again loads the policy again";
}

TEST(AppInfoPopoverView, ProgramWithoutExecutableHasNoSignatureButton) {
    World w;
    // Two spaces, not an empty string: a blank path has to count as having no executable too. The
    // view is declared after `w` and so is destroyed first, while the lists its model was given
    // still exist.
    AppInfoPopoverView view(w.model(RuleModelsFixture::process("  ", "kernel")), [] {});
    const auto texts = labelTexts(view);
    EXPECT_TRUE(texts.contains("System Process"));
    EXPECT_TRUE(texts.contains("Not available"));
    EXPECT_FALSE(button(view, "Signature"));
}

// The popover as the activity table presents it, over an approval centre that holds a waiting
// request of /usr/bin/curl.
struct PresentedWorld : World {
    // Members are declared in the order they need each other: `distributed` connects through
    // `bus`, and `center` takes `distributed`. `table` comes after `center`, so popups that have
    // it as parent are destroyed while the centre is still alive.
    std::shared_ptr<cg::platform::InMemoryBus> bus = cg::platform::InMemoryBus::create();
    std::shared_ptr<cg::DistributedNotificationCenter> distributed = std::make_shared<cg::DistributedNotificationCenter>(
        bus->connect(::getuid(), 100), cg::DistributedNotificationCenter::Options{cg::ProcessRole::app, {}});
    services::InteractiveConnectionAlertCenter center{{rules.decisions.get(), rules.allowRules.get(), rules.blockRules.get(), rules.center,
                                                       distributed, std::make_shared<cg::platform::ManualWallClock>(1.7e9)}};
    QWidget table;
    cg::InteractiveConnectionAlert curl = testing::waitingAlert("curl");

    // Returns the popup window, not the view inside it, and in a QPointer, which turns null if
    // closing deletes the window.
    QPointer<QWidget> present() {
        // The `World::` prefix is needed: the local variable `model` is already in scope in its
        // own initialiser and hides the method.
        auto model = World::model(RuleModelsFixture::process("/usr/bin/curl", "curl"), &center);
        return AppInfoPopoverView::present(std::move(model), QRect(0, 0, 200, 20), &table)->window();
    }
};

TEST(AppInfoPopoverView, AWaitingAppIsAnsweredFromThePopoverWhichThenCloses) {
    struct Case {
        const char* button;
        cg::InteractiveConnectionDecisionAction action;
    };
    for (const Case& c : {Case{"Block this app", cg::InteractiveConnectionDecisionAction::block},
                          Case{"Allow this app", cg::InteractiveConnectionDecisionAction::allow}}) {
        SCOPED_TRACE(c.button);
        PresentedWorld w;
        // Mode and waiting request are set before the popover opens, since both decide that it
        // offers the two answers: in blockAll the same request gets none.
        w.setMode(cg::ConnectionHandlingMode::askUnknown);
        w.center.applySnapshot({w.curl}, 1);
        QPointer<QWidget> popup = w.present();
        ASSERT_TRUE(popup && popup->isVisible());
        EXPECT_FALSE(popup->findChild<QPushButton*>("listAction")) << "the list action gives way to the answer";
        auto* answer = button(*popup, c.button);
        ASSERT_TRUE(answer);
        answer->click();
        w.main.runAll();
        ASSERT_EQ(w.rules.decisions->decisions().size(), 1u);
        EXPECT_EQ(w.rules.decisions->decisions().front().alertID, w.curl.id);
        EXPECT_EQ(w.rules.decisions->decisions().front().action, c.action);
        EXPECT_TRUE(w.center.alerts().empty()) << "the held connection is answered";
        EXPECT_TRUE(!popup || !popup->isVisible()) << "the popover closes";
    }
}

TEST(AppInfoPopoverView, InBlockAllTheAllowListButtonTogglesAndThePopoverStaysOpen) {
    PresentedWorld w;
    w.setMode(cg::ConnectionHandlingMode::blockAll);
    w.center.applySnapshot({w.curl}, 1);  // an old request, still listed
    QPointer<QWidget> popup = w.present();
    ASSERT_TRUE(popup);
    EXPECT_FALSE(button(*popup, "Block this app")) << "no answer outside Require Approval";
    // The titles double as a check of state: "Remove from Allow List" can be found in the second
    // pass only if the first press added the rule and the row was rebuilt. The button is looked up
    // anew in each pass for the same reason.
    for (const char* title : {"Add to Allow List", "Remove from Allow List"}) {
        SCOPED_TRACE(title);
        auto* action = button(*popup, title);
        ASSERT_TRUE(action);
        action->click();
        w.main.runAll();
        QApplication::processEvents();  // the rebuilt row shows on the next turn
        ASSERT_TRUE(popup && popup->isVisible());
    }
    EXPECT_TRUE(button(*popup, "Add to Allow List")) << "removing the allow rule brings the first action back";
    EXPECT_TRUE(w.rules.allowRules->allowRules().empty());
    EXPECT_TRUE(w.rules.decisions->decisions().empty());
}

TEST(AppInfoPopoverView, ABlockTheSettingsFileRefusesIsToldInAnAlert) {
    PresentedWorld w;
    QPointer<QWidget> popup = w.present();
    ASSERT_TRUE(popup);
    cg::testing::refuseSettingsWrites(w.rules.dir / "appsettings");
    auto* action = button(*popup, "Add to Block List");
    ASSERT_TRUE(action);
    action->click();
    w.main.runAll();
    // Looked for under the table, the parent given to present(). The click and runAll() have
    // returned by now, so the alert has to be open without a nested event loop that would hold
    // them up.
    auto* alert = w.table.findChild<QMessageBox*>("changeNotSaved");
    ASSERT_TRUE(alert) << "nothing was said";
    EXPECT_TRUE(alert->isVisible());
    EXPECT_TRUE(w.rules.blockRules->blockRules().empty()) << "nothing took";
    alert->close();
}

TEST(AppSignatureInfoPopover, LoadingThenDetails) {
    World w;
    w.disk["/usr/bin/curl"] = packaged("/usr/bin/curl");
    testing::renderInBothAppearances("signature-loading", [&]() -> QWidget* {
        return w.signaturePopover("/usr/bin/curl", "curl", false);
    }, [](QWidget& widget) { EXPECT_TRUE(labelTexts(widget).contains("Loading Signature")); });

    for (const bool valid : {true, false}) {
        testing::renderInBothAppearances(valid ? "signature-packaged" : "signature-unpackaged", [&]() -> QWidget* {
            // Only the curl path has an entry in `disk`; "/home/ana/bin/tool" falls through to the
            // notPackaged answer, which carries no authorities, so that heading must be missing.
            return w.signaturePopover(valid ? "/usr/bin/curl" : "/home/ana/bin/tool", "tool", true);
        }, [valid](QWidget& widget) {
            const auto texts = labelTexts(widget);
            EXPECT_TRUE(texts.contains(valid ? "Valid Signature" : "Invalid Signature"));
            EXPECT_TRUE(texts.contains("System Package"));
            EXPECT_TRUE(texts.contains(valid ? "Yes" : "No"));
            EXPECT_EQ(texts.contains("Authorities"), valid);
        });
    }
}

TEST(AppSignatureInfoPopover, LongValuesWrapInsideThePopoverWithNoSpaceLeftBelow) {
    World w;
    const std::string path = "/usr/lib/x86_64-linux-gnu/libexec/very-long-directory-name/another-long-directory/helper-binary";
    auto info = packaged(path);
    info.teamIdentifier = "packagesecuritymaintainersanduploaders@aliothlistsdebiannet.example.org";
    info.authorities = {"Debian", "Debian Security Archive Automatic Signing Key (12/bookworm) <ftpmaster@debian.org>"};
    w.disk[path] = info;
    testing::renderInBothAppearances("signature-long-values", [&]() -> QWidget* { return w.signaturePopover(path, "helper", true); }, [&](QWidget& widget) {
        widget.adjustSize();
        widget.show();
        QApplication::processEvents();
        EXPECT_TRUE(labelTexts(widget).contains(QString::fromStdString(*info.teamIdentifier)));
        int bottom = 0;
        for (auto* text : widget.findChildren<QWidget*>()) {
            if (!text->isVisibleTo(&widget) || !(qobject_cast<QLabel*>(text) || qobject_cast<WrappingText*>(text))) continue;
            const QRect r(text->mapTo(&widget, QPoint(0, 0)), text->size());
            // QRect::right() is the last column inside the rectangle. With a width of 300 a text
            // that respects a 16 pixel margin ends at column 283, and the check allows 284.
            EXPECT_LE(r.right(), widget.width() - 16) << " runs past the margin";
            if (auto* wrapping = qobject_cast<WrappingText*>(text)) {
                EXPECT_GE(r.height(), wrapping->heightForWidth(r.width())) << wrapping->text().toStdString() << " is cut";
            }
            bottom = std::max(bottom, r.bottom());
        }
        // The last pixel row is height() - 1. At a height of 200 that is row 199, so a text ending
        // at row 183 leaves 16 pixels, and up to 2 more are tolerated.
        EXPECT_LE(widget.height() - 1 - bottom, 16 + 2) << "no empty space under the last line";
    });
}

// Fault mended: a result arriving while the popover was open (always so for a program whose
// file is gone, which no earlier press has cached) left the popover 0 pixels high, so the
// Signature button seemed to do nothing.
TEST(AppSignatureInfoPopover, AResultArrivingWhileOpenIsShownInFull) {
    World w;
    const std::string gone = (fs::path(::testing::TempDir()) / "brenvik-removed-program").string();
    fs::remove(gone);
    // Built by hand because World::model() would put in the fake inspection; here the system's own
    // one runs, outside the control of the test's `background` queue.
    auto model = std::make_unique<viewmodels::AppInfoPopoverModel>(RuleModelsFixture::process(gone, "removed"), *w.blockList,
                                                                   *w.allowList, nullptr,
                                                                   viewmodels::AppInfoPopoverModel::Signatures::system());
    QWidget window;
    window.resize(800, 600);
    window.show();
    auto* view = AppInfoPopoverView::present(std::move(model), QRect(100, 300, 200, 20), &window);
    ASSERT_TRUE(view->signatureButton());
    view->signatureButton()->click();
    ASSERT_TRUE(view->signaturePopover());
    // The real inspection answers in its own time, so `main` is pumped until the model has a
    // result, for at most ten seconds. The popover has been open since the click, which is the
    // situation under test.
    ASSERT_TRUE(w.main.runUntil([&] { return view->model().signatureInfo().has_value(); }, std::chrono::seconds(10)));
    QApplication::processEvents();
    auto* popover = view->signaturePopover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    const auto texts = labelTexts(*popover);
    EXPECT_TRUE(texts.contains("Invalid Signature"));
    EXPECT_TRUE(texts.contains("The file or folder was not found."));
    int bottom = 0;
    for (auto* text : popover->findChildren<WrappingText*>()) {
        // The point (0, height) lies one row below the text, so `bottom` compares directly with a
        // height: a text at y 100 that is 20 high needs a popover of at least 120.
        if (text->isVisibleTo(popover)) bottom = std::max(bottom, text->mapTo(popover, QPoint(0, text->height())).y());
    }
    // Without this, a popover with no wrapping text at all would pass the next check at a height
    // of 0.
    EXPECT_GT(bottom, 0);
    EXPECT_GE(popover->height(), bottom) << "the popover is as tall as its lines";
    view->window()->close();
}

// App Details of a program whose file is gone showed nothing after two presses of Signature: the
// second press closed the first popover and opened nothing. The popover says the file is gone,
// and every press shows the signature's answer.
TEST(AppSignatureInfoPopover, AProgramWhoseFileIsGoneSaysSoAndEveryPressShowsTheAnswer) {
    World w;
    const std::string gone = (fs::path(::testing::TempDir()) / "brenvik-program-removed-since").string();
    fs::remove(gone);
    QWidget window;
    window.resize(800, 600);
    window.show();
    auto* view = AppInfoPopoverView::present(w.model(RuleModelsFixture::process(gone, "removed")), QRect(100, 300, 200, 20), &window);
    // Seen before any press: the notice comes with opening the popover and doesn't wait for the
    // inspection, which has not run yet.
    EXPECT_TRUE(labelTexts(*view).contains("The program's file is gone, so its signature can't be checked."));
    ASSERT_TRUE(view->signatureButton());
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        if (auto* open = view->signaturePopover()) open->close();  // a press outside closes it first
        view->signatureButton()->click();
        w.background->runAll();
        w.main.runAll();
        QApplication::processEvents();
        // processEvents() leaves deferred deletions alone here, so they are sent by hand. A
        // popover closed at the start of the pass and queued for deletion goes now, and the
        // pointer read next must still be the new one.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* popover = view->signaturePopover();
        ASSERT_TRUE(popover);
        EXPECT_TRUE(popover->isVisible());
        EXPECT_TRUE(labelTexts(*popover).contains("Invalid Signature"));
    }
    // A program whose file is there says nothing of the kind.
    auto* present = AppInfoPopoverView::present(w.model(RuleModelsFixture::process("/bin/sh", "sh")), QRect(100, 300, 200, 20), &window);
    // Neither program has an entry in `disk`, so the difference in the notice comes from the
    // file's existence and not from the signature result.
    EXPECT_FALSE(labelTexts(*present).contains("The program's file is gone, so its signature can't be checked."));
    present->window()->close();
    view->window()->close();
}

}  // namespace
}  // namespace brenvik::views

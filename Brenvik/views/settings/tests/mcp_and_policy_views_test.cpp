// The MCP tab over a fake automation server (state lines, the remembered client choice, the
// set-up texts with awkward paths, copy confirmation, the activity popup) and the internet
// access policy panel with its cards and chips; grabbed in both appearances.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QClipboard>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>

#include "platform/defaults.h"
#include "qt_test_support.h"
#include "render_for_review.h"
#include "temp_dir.h"
#include "views/common/theme.h"
#include "viewmodels/internet_access_policy_presentation.h"
#include "views/settings/internet_access_policy_views.h"
#include "views/settings/mcp_settings_view.h"

namespace brenvik::views {
namespace {

using viewmodels::AutomationServerStatus;
using viewmodels::MCPClientSetup;
using Model = viewmodels::McpSettingsModel;

struct FakeServer {
    bool enabled = false;
    AutomationServerStatus state;
    std::vector<viewmodels::AutomationCallRow> rows;
    std::vector<std::function<void()>> observers;
    int regenerated = 0;

    Model::Source source() {
        Model::Source s;
        s.isEnabled = [this] { return enabled; };
        s.state = [this] { return state; };
        s.activities = [this] { return rows; };
        s.setEnabled = [this](bool on) {
            enabled = on;
            state = on ? AutomationServerStatus{AutomationServerStatus::Kind::starting, 0, {}} : AutomationServerStatus{};
        };
        s.regenerateToken = [this] { ++regenerated; };
        s.clearActivities = [this] { rows.clear(); };
        s.observe = [this](std::function<void()> f) -> std::function<void()> {
            observers.push_back(std::move(f));
            return [] {};
        };
        return s;
    }
    void changed() {
        for (auto& f : observers) f();
    }
};

class McpSettingsViewTest : public ::testing::Test {
protected:
    std::shared_ptr<Model> model(const std::string& folder = "/usr/bin") {
        return std::make_shared<Model>(Model::Services{server.source(), defaults, folder});
    }
    testing::VirtualMainQueue time;
    cg::testing::TempDir dir;
    std::shared_ptr<cg::platform::DefaultsStore> defaults = std::make_shared<cg::platform::DefaultsStore>(dir / "defaults.json");
    FakeServer server;
    std::vector<QString> copied;
};

TEST_F(McpSettingsViewTest, StateLinesSetupTextsAndTheRenders) {
    server.enabled = true;
    server.state = {AutomationServerStatus::Kind::running, 47318, {}};
    server.rows = {{"1", 1.7e9, "Command Line", "list_apps", "limit=20", std::nullopt},
                   {"2", 1.7e9 - 5, "mcp/claude-code", "block_app", "", std::string("No app matches 'zzz'.")}};
    testing::renderInBothAppearances("settings-mcp-running", [&]() -> QWidget* {
        auto* view = new McpSettingsView(model(), {}, {});
        view->resize(420, view->sizeHint().height());
        return view;
    });

    McpSettingsView view(model(), [&](const QString& t) { copied.push_back(t); }, {});
    EXPECT_TRUE(view.serverSwitch()->isChecked());
    EXPECT_EQ(view.statusLabel()->text(), "Running on 127.0.0.1:47318");
    EXPECT_EQ(view.activityButton()->text(), "Recent Activity (2)");
    EXPECT_EQ(view.setupBox()->text(), "claude mcp add --scope user brenvik -- \"/usr/bin/brenvik-mcp\"");
    // Faults mended: the alias was named brenvik and hid the app's own command; a path that
    // needs no quotes was given two layers of them.
    EXPECT_EQ(view.aliasBox()->text(), "alias brenvikctl=/usr/bin/brenvik-cli");

    // The switch goes to the server; its line follows what the server does.
    view.serverSwitch()->click();
    EXPECT_FALSE(server.enabled);
    EXPECT_EQ(view.statusLabel()->text(), "Off");
    server.enabled = true;
    server.state = {AutomationServerStatus::Kind::failed, 0, "Address already in use"};
    server.changed();
    EXPECT_TRUE(view.serverSwitch()->isChecked()) << "on but failed";
    EXPECT_EQ(view.statusLabel()->text(), "Address already in use");

    // The client choice is remembered under its key and survives a new tab.
    view.setupPicker()->button(static_cast<int>(MCPClientSetup::manual))->click();
    EXPECT_EQ(defaults->value(Model::kConfigurationTabKey), nlohmann::json("Manual"));
    EXPECT_EQ(model()->configurationTab(), MCPClientSetup::manual);
    EXPECT_EQ(view.setupBox()->text(), "{\n  \"mcpServers\": {\n    \"brenvik\": {\n      \"command\": \"/usr/bin/brenvik-mcp\"\n    }\n  }\n}");
    defaults->set(Model::kConfigurationTabKey, "Something else");
    EXPECT_EQ(model()->configurationTab(), MCPClientSetup::claudeCode) << "a foreign value reads as the default";

    // Copy: exactly the text, "Copied" for 1.5 s.
    view.aliasBox()->copyButton()->click();
    EXPECT_EQ(copied, std::vector<QString>{view.aliasBox()->text()});
    EXPECT_EQ(view.aliasBox()->copyButton()->text(), "Copied");
    time.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(view.aliasBox()->copyButton()->text(), "Copy");

    view.regenerateButton()->click();
    EXPECT_EQ(server.regenerated, 1);
    for (const auto& text : {view.setupBox()->text(), view.aliasBox()->text()}) EXPECT_FALSE(text.contains("token"));

    // The popup lists the calls and clears them.
    QWidget* popup = view.showActivity();
    EXPECT_EQ(popup->width(), 460);
    for (auto* b : popup->findChildren<QPushButton*>()) {
        if (b->text() == "Clear") b->click();
    }
    EXPECT_TRUE(server.rows.empty());
    EXPECT_EQ(view.activityButton()->text(), "Recent Activity");
}

QStringList popupTexts(QWidget* popup) {
    QStringList texts;
    for (auto* label : popup->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

QPushButton* clearButton(QWidget* popup) {
    for (auto* b : popup->findChildren<QPushButton*>()) {
        if (b->text() == "Clear") return b;
    }
    return nullptr;
}

// The popup was built once: calls handled while it was open did not show, and "Clear" closed it
// instead of emptying it.
TEST_F(McpSettingsViewTest, ActivityPopupFollowsTheCallsWhileOpen) {
    server.rows = {{"1", 1.7e9, "Command Line", "list_apps", "limit=20", std::nullopt}};
    McpSettingsView view(model(), {}, {});
    view.show();
    QPointer<QWidget> popup = view.showActivity();
    EXPECT_TRUE(popupTexts(popup).contains("list_apps"));

    server.rows.insert(server.rows.begin(), {"2", 1.7e9 + 1, "mcp/claude-code", "block_app", "app=Mail", std::nullopt});
    server.changed();
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popupTexts(popup).contains("block_app")) << "a call handled while the popup is open";
    EXPECT_EQ(view.activityButton()->text(), "Recent Activity (2)");

    auto* clear = clearButton(popup);
    ASSERT_TRUE(clear);
    clear->click();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(popup) << "Clear empties the list and leaves the popup open";
    EXPECT_TRUE(popup->isVisible());
    EXPECT_TRUE(server.rows.empty());
    const auto texts = popupTexts(popup);
    EXPECT_FALSE(texts.contains("list_apps"));
    EXPECT_FALSE(texts.contains("block_app"));
    EXPECT_TRUE(texts.contains("Calls from agents and the command line show up here."));
    EXPECT_FALSE(clearButton(popup)->isEnabled());
    EXPECT_EQ(view.activityButton()->text(), "Recent Activity");
    popup->close();

    server.rows = {{"3", 1.7e9 + 2, "Command Line", "list_apps", "limit=20", std::nullopt},
                   {"4", 1.7e9 + 1, "mcp/claude-code", "block_app", "", std::string("No app matches 'zzz'.")}};
    testing::renderInBothAppearances("settings-mcp-activity", [&]() -> QWidget* { return view.showActivity(); });
}

// Fault mended: a path pasted into a shell as written could end the quotes and run commands.
TEST_F(McpSettingsViewTest, SetupTextsKeepAnyPathOneInertArgument) {
    struct Case {
        const char* path;
        const char* claude;
        const char* alias;
    };
    const Case cases[] = {
        {"/opt/My Apps/brenvik-mcp", "claude mcp add --scope user brenvik -- \"/opt/My Apps/brenvik-mcp\"",
         "alias brenvikctl='\"/opt/My Apps/brenvik-mcp\"'"},
        {"/tmp/x\";rm -rf ~;\"/brenvik-mcp", "claude mcp add --scope user brenvik -- '/tmp/x\";rm -rf ~;\"/brenvik-mcp'",
         "alias brenvikctl=''\\''/tmp/x\";rm -rf ~;\"/brenvik-mcp'\\'''"},
        {"/tmp/$(id)/it's", "claude mcp add --scope user brenvik -- '/tmp/$(id)/it'\\''s'",
         "alias brenvikctl=''\\''/tmp/$(id)/it'\\''\\'\\'''\\''s'\\'''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Model::snippet(MCPClientSetup::claudeCode, c.path).toStdString(), c.claude);
        EXPECT_EQ(Model::aliasLine(c.path).toStdString(), c.alias);
        const auto json = nlohmann::json::parse(Model::snippet(MCPClientSetup::manual, c.path).toStdString());
        EXPECT_EQ(json["mcpServers"]["brenvik"]["command"], c.path);
    }
}

// The chosen client differed from the others by 1.27:1 (light) and 1.31:1 (dark): which set-up
// the box showed could hardly be seen. It stands 3:1 from the others, measured on the grabbed
// pixels beside its title, in both appearances and after a click moved it.
TEST_F(McpSettingsViewTest, TheChosenClientStandsOutFromTheOthers) {
    for (auto appearance : {testing::Appearance::light, testing::Appearance::dark}) {
        SCOPED_TRACE(appearance == testing::Appearance::dark ? "dark" : "light");
        testing::setAppearance(appearance);
        defaults->remove(Model::kConfigurationTabKey);  // Claude Code, the first client
        McpSettingsView view(model(), {}, {});
        view.resize(420, view.sizeHint().height());
        view.show();
        QApplication::processEvents();
        auto* claude = view.setupPicker()->button(static_cast<int>(MCPClientSetup::claudeCode));
        auto* codex = view.setupPicker()->button(static_cast<int>(MCPClientSetup::codex));
        auto* manual = view.setupPicker()->button(static_cast<int>(MCPClientSetup::manual));
        ASSERT_TRUE(claude && codex && manual);
        const auto fill = [](QAbstractButton* b) {
            // A point of the segment's face inside its edge, left of its title (these segments
            // are as wide as their titles).
            const QImage shot = b->grab().toImage();
            return QColor(shot.pixel(3, b->height() / 2));
        };
        EXPECT_GE(contrastRatio(fill(claude), fill(codex)), 3.0);
        QTest::mouseClick(manual, Qt::LeftButton);
        QApplication::processEvents();
        ASSERT_TRUE(manual->isChecked());
        EXPECT_GE(contrastRatio(fill(manual), fill(claude)), 3.0);
        EXPECT_LT(contrastRatio(fill(claude), fill(codex)), 1.3) << "the others look alike";
    }
    testing::setAppearance(testing::Appearance::light);
}

// The set-up box wrapped inside the program's path ("-- \"/" on one line, "usr/bin/brenvik-mcp\""
// on the next): its lines break only between words, and what is copied is the text as it is.
TEST_F(McpSettingsViewTest, CodeBoxesBreakTheirLinesOnlyBetweenWords) {
    struct Case {
        const char* name;
        MCPClientSetup setup;
        double points;
        int width;
        bool alias;  // the Command Line box, else the set-up box
    };
    const Case cases[] = {
        {"Claude Code at the window's width", MCPClientSetup::claudeCode, 10, 420, false},
        {"Claude Code at 12 pt", MCPClientSetup::claudeCode, 12, 420, false},
        {"Codex, narrow", MCPClientSetup::codex, 10, 340, false},
        {"Manual, narrow", MCPClientSetup::manual, 10, 340, false},
        {"the alias at 12 pt, narrow", MCPClientSetup::claudeCode, 12, 340, true},
    };
    const QFont standard = QApplication::font();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFont font = standard;
        font.setPointSizeF(c.points);
        QApplication::setFont(font);
        McpSettingsView view(model(), {}, {});
        view.setupPicker()->button(static_cast<int>(c.setup))->click();
        view.resize(c.width, view.heightForWidth(c.width) > 0 ? view.heightForWidth(c.width) : 900);
        view.show();
        QApplication::processEvents();
        CodeBox* box = c.alias ? view.aliasBox() : view.setupBox();
        QTextEdit* text = box->textView();
        int lines = 0;
        for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            ASSERT_NE(layout, nullptr);
            for (int i = 0; i < layout->lineCount(); ++i) {
                ++lines;
                const int start = layout->lineAt(i).textStart();
                if (start == 0) continue;
                EXPECT_TRUE(block.text().at(start - 1).isSpace())
                    << "broken inside a word: \"" << block.text().left(start).remove(QChar(0x2060)).toStdString() << "\"";
            }
        }
        EXPECT_GT(lines, 1) << "the case must make the box wrap";
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "every line shown";
        testing::expectTextsFit(view, QStringLiteral("settings-mcp-code-box"));

        if (c.setup == MCPClientSetup::manual) testing::renderForReview(view, QStringLiteral("settings-mcp-manual"));

        // Selected and copied by keyboard: the text itself.
        QApplication::clipboard()->clear();
        text->setFocus();
        text->selectAll();
        QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), box->text().toStdString());
    }
    QApplication::setFont(standard);
}

cg::InternetAccessPolicy samplePolicy() {
    return cg::InternetAccessPolicy(
        std::string("Example Software"), "Syncs your notes *between devices* with `sync.example.com`.",
        std::string("https://www.example.com"),
        {cg::InternetAccessPolicyConnection("a", false, "sync.example.com", std::string("tcp"), std::string("443"),
                                            std::string("ESSENTIAL"), "Keeps your **notes** in step.",
                                            std::string("Notes stay on this computer only.")),
         cg::InternetAccessPolicyConnection("b", true, "a-very-long-host-name-that-does-not-fit.updates.cdn.example.com",
                                            std::nullopt, std::string(""), std::string("optional"),
                                            "# Not a heading\nSee [the docs](https://www.example.com/docs).", std::nullopt)},
        {cg::InternetAccessPolicyServiceDescription("s", std::string("com.example.push"), "Push", "Delivers reminders.")});
}

TEST(InternetAccessPolicyViewsTest, PanelCardsAndChips) {
    testing::renderInBothAppearances("policy-popover", [] { return new InternetAccessPolicyPopoverView(samplePolicy()); },
                                     [](QWidget& w) {
                                         EXPECT_EQ(w.width(), 520);
                                         EXPECT_GE(w.height(), 280);
                                         EXPECT_LE(w.height(), 560);
                                         const auto texts = static_cast<InternetAccessPolicyPopoverView&>(w).texts();
                                         EXPECT_TRUE(texts.contains("Declared by Example Software"));
                                         EXPECT_TRUE(texts.contains("1 declared"));
                                         EXPECT_TRUE(texts.contains("Essential"));
                                         EXPECT_TRUE(texts.contains("Any port"));
                                     });
    testing::renderInBothAppearances("policy-popover-empty", [] {
        return new InternetAccessPolicyPopoverView(cg::InternetAccessPolicy(std::string(""), "A tool.", std::string("ftp://x"), {}, {}));
    });

    using P = viewmodels::InternetAccessPolicyPresentation;
    struct ChipCase {
        cg::InternetAccessPolicyConnection connection;
        std::vector<viewmodels::PolicyChip> chips;
    };
    const ChipCase chips[] = {
        {{"1", false, "h", std::nullopt, std::nullopt, std::nullopt, "p", std::nullopt},
         {{"Outgoing"}, {"Any protocol"}, {"Any port"}}},
        {{"2", true, "h", std::string("udp"), std::string("443"), std::string("essential"), "p", std::nullopt},
         {{"Incoming"}, {"udp"}, {"Port 443"}, {"Essential", true}}},
        {{"3", false, "h", std::string(""), std::string("  "), std::string("Optional"), "p", std::nullopt},
         {{"Outgoing"}, {"Any protocol"}, {"Port   "}}},
    };
    for (const auto& c : chips) EXPECT_EQ(P::chips(c.connection), c.chips);

    EXPECT_EQ(P::subtitle(std::string("")), "Information declared by the app developer");
    EXPECT_EQ(P::subtitle(std::string("  ")), "Declared by   ");
    EXPECT_EQ(P::websiteURL(std::string("HTTPS://example.com/a")), std::optional<QString>("https://example.com/a"));
    EXPECT_EQ(P::websiteURL(std::string("example.com")), std::nullopt);
    EXPECT_EQ(P::websiteURL(std::string("javascript:alert(1)")), std::nullopt);
    EXPECT_EQ(P::markdownToRichText("<b>x</b> **y** [a](javascript:alert(1)) [b](https://e.com)"),
              "&lt;b&gt;x&lt;/b&gt; <b>y</b> [a](javascript:alert(1)) <a href=\"https://e.com\">b</a>");
    EXPECT_EQ(P::markdownToRichText("# Title\n`*x*`"), "# Title<br><code>*x*</code>");

    // Markup in a developer's texts is shown as written: the description is plain text, and a
    // purpose keeps its tags as text beside the emphasis it asks for.
    InternetAccessPolicyPopoverView marked(cg::InternetAccessPolicy(
        std::string("Example Software"), "<b>bold</b> claims *x* `y`", std::nullopt,
        {cg::InternetAccessPolicyConnection("a", false, "h.example.com", std::nullopt, std::nullopt, std::nullopt,
                                            "<i>x</i> **y** <a href=\"https://evil.example\">z</a>", std::nullopt)},
        {}));
    QStringList shown;
    for (auto* label : marked.findChildren<QLabel*>()) {
        if (label->textFormat() == Qt::PlainText) {
            shown << label->text();
        } else {
            QTextDocument document;
            document.setHtml(label->text());
            shown << document.toPlainText();
        }
    }
    EXPECT_TRUE(shown.contains("<b>bold</b> claims *x* `y`")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("<i>x</i> y <a href=\"https://evil.example\">z</a>")) << shown.join(" | ").toStdString();

    // The developer's website is a link a keyboard reaches, as the links in the texts are.
    InternetAccessPolicyPopoverView withSite(samplePolicy());
    const auto* site = withSite.findChild<QLabel*>(QStringLiteral("developerWebsite"));
    ASSERT_NE(site, nullptr);
    EXPECT_TRUE(site->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
    EXPECT_TRUE(site->focusPolicy() & Qt::TabFocus);

    InternetAccessPolicyBadge badge(samplePolicy(), false);
    EXPECT_EQ(badge.accessibleName(), "Internet Access Policy");
    EXPECT_TRUE(badge.text().isEmpty()) << "symbol only";
    badge.show();
    badge.click();
    ASSERT_NE(badge.popover(), nullptr);
    InternetAccessPolicyBadge titled(samplePolicy(), true);
    EXPECT_EQ(titled.text(), "Internet Access Policy");
}

}  // namespace
}  // namespace brenvik::views

/*
 * Builds private services and wires them into one RuleScreensContext, from which a test constructs
 * any rule screen. The constructor makes the manager and the import service first, then gives the
 * context raw pointers to them, to the inherited list models and to the panel and desktop, so a
 * view built from it must be gone before the fixture is. The manager and the screens read the same
 * manual wall clock. The message box helpers search the application's top-level widgets, so a test
 * reaches a dialog without knowing which view opened it.
 */
#pragma once
// The rule screens over private services: list models, a blocklist manager that downloads
// from a loopback HTTPS server, the import service, a file panel that answers from a script
// and a desktop that records what it was handed.

#include <QApplication>
#include <QMessageBox>

#include <unicode/locid.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "https_fixture_server.h"
#include "recording_desktop.h"
#include "recording_file_panel.h"
#include "rule_models_fixture.h"
#include "services/blocklist_manager.h"
#include "transfer/rule_file_import.h"
#include "views/rules/rule_screens_context.h"

namespace brenvik::testing {

struct RuleScreensFixture : RuleModelsFixture {
    RuleScreensFixture() {
        // ICU's default locale is process-wide; fixing it keeps text formatted through ICU the
        // same on every machine.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        auto env = blocklistManagerEnvironment();
        services::BlocklistTransferOptions options;
        // The downloader has to trust the loopback server's own authority, or its HTTPS requests
        // would fail at the handshake.
        options.certificateAuthorityPEM = server.certificateAuthorityPEM();
        options.temporaryFolder = rules.dir.path();
        env.downloader = services::BlocklistDownloader(options);
        env.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("views.blocklists", 2);
        env.wallClock = wallClock;
        manager = std::make_unique<services::BlocklistManager>(env);
        imports = std::make_unique<cg::ImportService>(*rules.settings, *rules.blockRules, *rules.allowRules, rules.center,
                                                      [](const std::string&) { return std::optional<std::string>(); });

        context.blockList = blockList.get();
        context.allowList = allowList.get();
        context.manager = manager.get();
        context.imports = imports.get();
        context.filePanel = &panel;
        context.desktop = &desktop;
        context.center = rules.center;
        context.makeDomainUsage = [] {
            return std::make_unique<viewmodels::RuleDomainUsage>(
                [](const std::vector<std::string>& domains) {
                    viewmodels::RuleDomainUsage::AppNames names;
                    for (const auto& d : domains) {
                        // Domains starting with "ads" get two app names and others get no entry,
                        // so "ads-0.content.example" has users to show and "cdn-1.content.example"
                        // has none.
                        if (d.rfind("ads", 0) == 0) names[d] = {"Firefox", "Thunderbird"};
                    }
                    return names;
                },
                std::make_shared<cg::platform::SerialQueue>("views.usage"));
        };
        context.wallClock = wallClock;
    }

    // The open alert or dialog of that object name, if any.
    static QMessageBox* messageBox(const QString& objectName) {
        for (auto* widget : QApplication::topLevelWidgets()) {
            // A closed box can stay among the top-level widgets until it is deleted, hence the
            // visibility test.
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->objectName() == objectName && box->isVisible()) return box;
        }
        return nullptr;
    }
    static void closeMessageBoxes() {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget)) box->close();
        }
        QApplication::processEvents();
    }

    // Declared before the manager, so it is destroyed after it.
    HttpsFixtureServer server;
    std::shared_ptr<cg::platform::ManualWallClock> wallClock = std::make_shared<cg::platform::ManualWallClock>(1'766'000'000);
    std::unique_ptr<services::BlocklistManager> manager;
    std::unique_ptr<cg::ImportService> imports;
    RecordingFilePanel panel;
    RecordingDesktop desktop;
    views::RuleScreensContext context;
};

}  // namespace brenvik::testing

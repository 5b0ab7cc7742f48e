#include "platform/bundles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.h"

namespace cg::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(DesktopExecTest, SplitsQuotedArgumentsAndDropsFieldCodes) {
    struct Case {
        std::string exec;
        std::optional<std::vector<std::string>> arguments;
    };
    const Case cases[] = {
        {"vim %F", std::vector<std::string>{"vim"}},
        {"\"/opt/My App/run\" --new-window %U", std::vector<std::string>{"/opt/My App/run", "--new-window"}},
        {"sh -c \"echo \\\"hi\\\" 100%%\"", std::vector<std::string>{"sh", "-c", "echo \"hi\" 100%"}},
        {"  gimp\t%i  %c %k ", std::vector<std::string>{"gimp"}},
        {"tool --icon=%i ''", std::vector<std::string>{"tool", "--icon=", "''"}},
        {"\"unterminated", std::nullopt},
        {"%U", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(splitDesktopExec(c.exec), c.arguments);
    }
}

TEST(DesktopEntryParseTest, ReadsTheDesktopEntryGroupOnly) {
    auto entry = parseDesktopEntry(
        "# comment\n"
        "[Desktop Entry]\r\n"
        "Type = Application\n"
        "Name[de]=Editor auf Deutsch\n"
        "Name=Text Editor\n"
        "Name=Second name\n"
        "Exec=edit\\s--new %U\n"
        "Icon=accessories-text-editor\n"
        "[Desktop Action new]\n"
        "Exec=other\n"
        "Hidden=true\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "Application");
    EXPECT_EQ(entry->name, "Text Editor");
    EXPECT_EQ(entry->exec, "edit --new %U");
    EXPECT_EQ(entry->icon, "accessories-text-editor");
    EXPECT_TRUE(entry->tryExec.empty());
    EXPECT_FALSE(entry->hidden);


    // Hidden or kept off the menus: either way no menu shows it.
    EXPECT_TRUE(parseDesktopEntry("[Desktop Entry]\nHidden=true\n")->hidden);
    EXPECT_TRUE(parseDesktopEntry("[Desktop Entry]\nNoDisplay=true\n")->hidden);
    EXPECT_TRUE(parseDesktopEntry("[Desktop Entry]\nHidden=true\nNoDisplay=false\n")->hidden);
    EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nNoDisplay=false\n")->hidden);
    EXPECT_FALSE(parseDesktopEntry("[Desktop Action x]\nExec=x\n"));
    EXPECT_FALSE(parseDesktopEntry("Exec=x\n"));
}

// Data folders and programs of a small system: a user's data home above two system folders.
class DesktopEntryIndexTest : public ::testing::Test {
protected:
    DesktopEntryIndexTest() {
        program("editor-real");
        fs::create_symlink("editor-real", bin() / "editor");
        program("python3");
        program("env");
        program("tool");
        program("browser");
        program("scripttool");
        program("writer");
    }

    fs::path bin() const { return root_ / "bin"; }
    fs::path home() const { return root_ / "home/.local/share"; }
    fs::path system() const { return root_ / "usr/share"; }
    fs::path local() const { return root_ / "usr/local/share"; }

    void program(const std::string& name) {
        writeFile(bin() / name, "#!/bin/true\n");
        fs::permissions(bin() / name, fs::perms::owner_all);
    }
    static void entry(const fs::path& dataDir, const std::string& relative, const std::string& body) {
        writeFile(dataDir / "applications" / relative, "[Desktop Entry]\nType=Application\n" + body);
    }

    std::shared_ptr<DesktopEntryIndex> makeIndex() {
        DesktopEntryIndex::Options options;
        options.dataDirs = {home(), local(), system()};
        options.searchPath = "relative:" + bin().string();
        options.clock = clock_;
        return std::make_shared<DesktopEntryIndex>(options);
    }

    std::string exe(const std::string& name) const { return fs::canonical(bin() / name).string(); }

    TempDir root_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(DesktopEntryIndexTest, EntriesNameTheProgramsTheyLaunch) {
    entry(system(), "editor.desktop", "Name=Editor\nIcon=accessories-text-editor\nTryExec=editor\nExec=editor %F\n");
    entry(system(), "vendor/tool.desktop", "Name=Tool\nExec=env LANG=C GDK_BACKEND=x11 tool --verbose %u\n");
    entry(system(), "script.desktop", "Name=Script\nExec=python3 /usr/share/script/main.py\n");
    entry(system(), "wrapped.desktop", "Name=Wrapped\nTryExec=scripttool\nExec=sh -c \"scripttool --x\"\n");
    entry(system(), "missing.desktop", "Name=Missing\nTryExec=not-installed\nExec=writer\n");
    writeFile(system() / "applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nExec=writer\n");
    auto index = makeIndex();

    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {exe("editor-real"), "editor"},   // the symbolic link of Exec resolved
        {(bin() / "editor").string(), std::nullopt},  // lookups take resolved paths
        {exe("tool"), "vendor-tool"},     // env and its assignments skipped; id from the subfolder
        {exe("python3"), std::nullopt},   // an interpreter with its script is not that program
        {exe("scripttool"), "wrapped"},   // a launcher's entry names its TryExec program
        {exe("writer"), std::nullopt},    // TryExec not installed; a Link is no application
        {(system() / "applications/editor.desktop").string(), "editor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto bundle = index->bundleAt(c.path);
        EXPECT_EQ(bundle ? std::optional(bundle->identifier) : std::nullopt, c.id);
    }
    EXPECT_EQ(index->bundleAt(exe("editor-real")),
              (AppBundle{(fs::canonical(system()) / "applications/editor.desktop").string(), exe("editor-real"), "editor",
                         "Editor", "accessories-text-editor"}));
}

// Debian starts Chromium through /usr/bin/chromium, a script that runs /usr/lib/chromium/chromium:
// that program was no app. A launcher script's entry names the program of its own name; a
// launcher that is itself the program claims no other.
TEST_F(DesktopEntryIndexTest, ALauncherScriptsEntryNamesTheProgramOfItsName) {
    const auto install = [this](const fs::path& path, const std::string& content) {
        writeFile(path, content);
        fs::permissions(path, fs::perms::owner_all);
        return fs::canonical(path).string();
    };
    install(bin() / "chromium", "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
    const auto chromium = install(root_ / "lib/chromium/chromium", std::string("\x7f" "ELF", 4));
    install(bin() / "viewer", std::string("\x7f" "ELF", 4));
    const auto otherViewer = install(root_ / "lib/viewer/viewer", std::string("\x7f" "ELF", 4));
    writeFile(root_ / "lib/notes/chromium", "not a program");
    entry(system(), "chromium.desktop", "Name=Chromium\nExec=chromium %U\n");
    entry(system(), "viewer.desktop", "Name=Viewer\nExec=viewer %f\n");
    auto index = makeIndex();

    struct Case {
        std::string path;
        std::optional<std::string> id;
        std::optional<std::string> executable;
    };
    const Case cases[] = {
        {chromium, "chromium", chromium},
        {exe("chromium"), "chromium", exe("chromium")},
        {otherViewer, std::nullopt, std::nullopt},
        {(root_ / "lib/notes/chromium").string(), std::nullopt, std::nullopt},
        {(root_ / "lib/chromium").string(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto bundle = index->bundleAt(c.path);
        EXPECT_EQ(bundle ? std::optional(bundle->identifier) : std::nullopt, c.id);
        EXPECT_EQ(bundle ? std::optional(bundle->executablePath) : std::nullopt, c.executable);
    }
}

TEST_F(DesktopEntryIndexTest, TheUsersEntriesAndTheEarlierFoldersWin) {
    entry(system(), "editor.desktop", "Name=System Editor\nExec=editor\n");
    entry(home(), "editor.desktop", "Name=My Editor\nExec=editor\n");
    entry(system(), "tool.desktop", "Name=Tool\nExec=tool\n");
    entry(home(), "tool.desktop", "Hidden=true\n");
    // A web app of the browser in the user's folder does not take the browser over.
    entry(home(), "browser-webapp.desktop", "Name=Web App\nExec=browser --app-id=abc\n");
    entry(system(), "browser.desktop", "Name=Browser\nExec=browser %U\n");
    // Two plain entries of one program: the earlier folder, then the smaller id.
    entry(system(), "a-writer.desktop", "Name=A\nExec=writer\n");
    entry(local(), "z-writer.desktop", "Name=Z\nExec=writer\n");
    auto index = makeIndex();

    EXPECT_EQ(index->bundleAt(exe("editor-real"))->name, "My Editor");
    EXPECT_EQ(index->bundleAt(exe("tool")), std::nullopt);
    EXPECT_EQ(index->bundleAt(exe("browser"))->identifier, "browser");
    EXPECT_EQ(index->bundleAt(exe("writer"))->identifier, "z-writer");
}

// Debian's python3.11.desktop (NoDisplay=true) made every Python daemon an app and took it out
// of System. An entry that no menu shows launches no app, and one in the user's folder hides
// the system's entry of the same id, as the menus do.
TEST_F(DesktopEntryIndexTest, AnEntryNoMenuShowsMakesNothingAnApp) {
    entry(system(), "python3.11.desktop", "Name=Python (v3.11)\nExec=python3\nTerminal=true\nNoDisplay=true\n");
    entry(system(), "tool.desktop", "Name=Tool\nExec=tool\nHidden=true\n");
    entry(system(), "editor.desktop", "Name=Editor\nExec=editor\nNoDisplay=false\n");
    entry(system(), "browser.desktop", "Name=Browser\nExec=browser %U\n");
    entry(home(), "browser.desktop", "Name=Browser\nExec=browser %U\nNoDisplay=true\n");
    entry(system(), "a-writer-handler.desktop", "Name=Writer handler\nExec=writer --handle %u\nNoDisplay=true\n");
    entry(system(), "writer.desktop", "Name=Writer\nExec=writer --new %U\n");
    auto index = makeIndex();

    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {exe("python3"), std::nullopt},
        {exe("tool"), std::nullopt},
        {exe("editor-real"), "editor"},
        {exe("browser"), std::nullopt},
        {exe("writer"), "writer"},  // its shown entry, not the hidden one that sorts first
        {(system() / "applications/python3.11.desktop").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto bundle = index->bundleAt(c.path);
        EXPECT_EQ(bundle ? std::optional(bundle->identifier) : std::nullopt, c.id);
    }
}

TEST_F(DesktopEntryIndexTest, FollowsTheFoldersWhenTheyChange) {
    entry(system(), "tool.desktop", "Name=Tool\nExec=tool\n");
    auto index = makeIndex();
    EXPECT_EQ(index->bundleAt(exe("tool"))->name, "Tool");
    EXPECT_EQ(index->bundleAt(exe("editor-real")), std::nullopt);
    const auto built = index->revision();

    // The user's applications folder appears; a system entry is replaced, as packages do.
    entry(home(), "editor.desktop", "Name=Editor\nExec=editor\n");
    writeFile(system() / "applications/tool.desktop.new", "[Desktop Entry]\nType=Application\nName=Tool 2\nExec=tool\n");
    fs::rename(system() / "applications/tool.desktop.new", system() / "applications/tool.desktop");
    // Looked at again only after a while.
    EXPECT_EQ(index->bundleAt(exe("editor-real")), std::nullopt);
    EXPECT_EQ(index->revision(), built);
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(index->bundleAt(exe("editor-real"))->identifier, "editor");
    EXPECT_EQ(index->bundleAt(exe("tool"))->name, "Tool 2");
    const auto rebuilt = index->revision();
    EXPECT_GT(rebuilt, built) << "answers that changed move the revision";
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(index->revision(), rebuilt) << "a rescan that changed no answer";

    // An entry appears in a new subfolder, then its folder goes.
    entry(system(), "suite/writer.desktop", "Name=Writer\nExec=writer\n");
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(index->bundleAt(exe("writer"))->identifier, "suite-writer");
    fs::remove_all(system() / "applications/suite");
    clock_->advance(std::chrono::seconds(1));
    EXPECT_EQ(index->bundleAt(exe("writer")), std::nullopt);
}

}  // namespace
}  // namespace cg::platform

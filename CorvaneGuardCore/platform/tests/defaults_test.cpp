#include "platform/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "temp_dir.h"

using namespace cg::platform;
using cg::testing::TempDir;

TEST(DefaultsStore, ValuesPersistWithPrivateModeAndSurviveANewInstance) {
    TempDir dir;
    auto file = dir / "com.example/defaults.json";
    {
        DefaultsStore store(file);
        EXPECT_FALSE(store.value("hideDockIcon"));
        EXPECT_TRUE(store.set("hideDockIcon", true));
        EXPECT_TRUE(store.set("count", 3));
        EXPECT_TRUE(store.remove("count"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DefaultsStore again(file);
    EXPECT_EQ(again.value("hideDockIcon"), nlohmann::json(true));
    EXPECT_FALSE(again.value("count"));
}

TEST(DefaultsStore, PicksUpChangesWrittenByAnotherProcess) {
    TempDir dir;
    auto file = dir / "d.json";
    DefaultsStore reader(file);
    DefaultsStore writer(file);
    EXPECT_FALSE(reader.value("k"));
    writer.set("k", "first");
    EXPECT_EQ(reader.value("k"), nlohmann::json("first"));
    writer.set("k", "second, longer");
    EXPECT_EQ(reader.value("k"), nlohmann::json("second, longer"));
}

TEST(DefaultsStore, AFileThatIsNotAnObjectReadsAsEmpty) {
    TempDir dir;
    auto file = dir / "d.json";
    cg::testing::writeFile(file, "[1,2");
    DefaultsStore store(file);
    EXPECT_FALSE(store.value("k"));
    EXPECT_TRUE(store.snapshot().is_object());
}

TEST(DefaultsStore, DefaultPathFollowsXdgConfigHome) {
    auto path = DefaultsStore::defaultPathFor("com.corvane.CorvaneGuard");
    EXPECT_EQ(path, std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "com.corvane.CorvaneGuard/defaults.json");
}

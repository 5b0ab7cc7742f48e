/*
 * Checks the built-in catalogue of blocklists, the download addresses made from it, how
 * subscriptions map back to catalogue entries, and the category names in text and JSON. The
 * fixture puts a defaults store backed by a temporary folder in place of the process-wide one, so
 * a test can write the base address override without touching real settings. The subscription and
 * category tests use no fixture, as they set no defaults.
 */
#include "blocklist/blocklist_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "blocklist/url.h"
#include "platform/defaults.h"
#include "temp_dir.h"

namespace cg {
namespace {

class BlocklistCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The current store is saved before it is replaced; in the other order previous_ would
        // hold the temporary store and TearDown would restore nothing.
        previous_ = platform::DefaultsStore::standard();
        store_ = std::make_shared<platform::DefaultsStore>(dir_ / "defaults.json");
        platform::DefaultsStore::setStandard(store_);
    }
    void TearDown() override { platform::DefaultsStore::setStandard(previous_); }

    // Declared first and so destroyed last: the folder outlives the fixture's reference to the
    // store whose file lies in it.
    cg::testing::TempDir dir_;
    std::shared_ptr<platform::DefaultsStore> store_, previous_;
};

TEST_F(BlocklistCatalogTest, FiveEntriesInOrderWithTheirReleases) {
    const auto& entries = BlocklistCatalog::entries();
    ASSERT_EQ(entries.size(), 5u);
    std::vector<std::string> ids;
    for (const auto& e : entries) {
        ids.push_back(e.id);
        EXPECT_TRUE(e.release()) << e.id;
        for (const auto& url : e.sourceURLs) EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_TRUE(e.homepage.starts_with("https://"));
        EXPECT_TRUE(e.licenseURL.starts_with("https://"));
    }
    // Comparing the whole vector makes a reordered, added or dropped id fail, which a lookup by id
    // would not show.
    EXPECT_EQ(ids, (std::vector<std::string>{"quorel-pro", "quorel-tif", "adaway", "1hosts-lite", "kadhosts"}));
    EXPECT_TRUE(entries[0].isRecommended);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.isRecommended; }), 1);
    EXPECT_EQ(entries[1].sourceURLs.size(), 2u);

    ASSERT_NE(BlocklistCatalog::entry("adaway"), nullptr);
    EXPECT_EQ(BlocklistCatalog::entry("adaway")->name, "AdAway");
    EXPECT_FALSE(BlocklistCatalog::entry("adaway")->matchSubdomains);
    // Lookup is by exact id. "AdAway" is the display name of "adaway" and finds nothing.
    EXPECT_EQ(BlocklistCatalog::entry("AdAway"), nullptr);
    EXPECT_EQ(BlocklistCatalog::entry("missing"), nullptr);

    auto kad = BlocklistCatalog::entry("kadhosts");
    // 1795996800 is 2026-11-30 00:00 UTC, the day written as 2026.11.30 in a version.
    EXPECT_EQ(kad->release()->date(), 1795996800.0);
    EXPECT_EQ(kad->categories, (std::vector{BlocklistCategory::scams, BlocklistCategory::malware}));
    auto adaway = BlocklistCatalog::entry("adaway")->release();
    EXPECT_EQ(adaway->entryCount, 6540);
    EXPECT_EQ(adaway->byteSize, 52663);
}

TEST_F(BlocklistCatalogTest, DownloadAddressesFollowTheOverride) {
    auto defaultURL = BlocklistCatalog::entry("adaway")->downloadURL();
    ASSERT_TRUE(defaultURL);
    auto parts = blocklist_detail::parseURL(*defaultURL);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->path, "/brenvik/blocklists/v1/adaway/2026.11.30.bkbl");

    // The override replaces the whole base, path included; only the id, the version and the
    // extension are appended to it.
    store_->set("BlocklistBaseURL", "https://mirror.example/mirror");
    EXPECT_EQ(BlocklistCatalog::downloadURL("quorel-tif", "2026.11.30"), "https://mirror.example/mirror/quorel-tif/2026.11.30.bkbl");
    // A slash at the end of the override must not double: both spellings give the same address.
    store_->set("BlocklistBaseURL", "https://mirror.example/mirror/");
    EXPECT_EQ(BlocklistCatalog::downloadURL("quorel-tif", "2026.11.30"), "https://mirror.example/mirror/quorel-tif/2026.11.30.bkbl");
    // An empty text and a value of the wrong type, here a number, both fall back to the built-in
    // base.
    store_->set("BlocklistBaseURL", "");
    EXPECT_EQ(BlocklistCatalog::effectiveBaseURL(), BlocklistCatalog::baseURL());
    store_->set("BlocklistBaseURL", 42);
    EXPECT_EQ(BlocklistCatalog::effectiveBaseURL(), BlocklistCatalog::baseURL());

    // The version is the one accepted above, so it is the id that makes these two return no
    // address.
    EXPECT_FALSE(BlocklistCatalog::downloadURL("../etc", "2026.11.30"));
    EXPECT_FALSE(BlocklistCatalog::downloadURL("AdAway", "2026.11.30"));
}

TEST(BlocklistCatalogSubscriptionTest, CatalogueAndCustomSubscriptions) {
    const auto* pro = BlocklistCatalog::entry("quorel-pro");
    auto s = subscriptionFor(*pro);
    EXPECT_EQ(s, (BlocklistSubscription{"quorel-pro", "Quorel Multi PRO", std::nullopt, true, true, std::nullopt}));
    // Compares pointers: the result is the catalogue's own entry, not a copy.
    EXPECT_EQ(catalogEntryOf(s), pro);

    // A custom address outranks the id. "adaway" is in the catalogue, yet the subscription no
    // longer maps to it.
    s.customURL = "https://lists.example/adaway.txt";
    s.id = "adaway";
    EXPECT_EQ(catalogEntryOf(s), nullptr);
    EXPECT_EQ(catalogEntryOf(BlocklistSubscription{"dropped-list", "Old", std::nullopt, true, false, std::nullopt}), nullptr);
}

TEST(BlocklistCategoryTest, RawValuesTitlesAndJSON) {
    EXPECT_EQ(BlocklistCategories::allCases().size(), 4u);
    EXPECT_EQ(BlocklistCategories::title(BlocklistCategory::malware), "Malware");
    EXPECT_EQ(BlocklistCategories::id(BlocklistCategory::advertising), "advertising");
    EXPECT_EQ(BlocklistCategories::fromRawValue("scams"), BlocklistCategory::scams);
    EXPECT_FALSE(BlocklistCategories::fromRawValue("Advertising"));
    EXPECT_EQ(nlohmann::json::parse("\"scams\"").get<BlocklistCategory>(), BlocklistCategory::scams);
    EXPECT_EQ(nlohmann::json(BlocklistCategory::tracking).dump(), "\"tracking\"");
    // JSON reading is as strict about case as fromRawValue, but reports an unknown text by
    // throwing instead of returning an empty optional.
    EXPECT_THROW(nlohmann::json::parse("\"Scams\"").get<BlocklistCategory>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace cg

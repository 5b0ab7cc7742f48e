/*
 * Checks that a post reaches the observers registered under its name for as long as their tokens
 * live, and that the table of notification names is consistent. The token is the registration:
 * resetting or destroying it ends delivery.
 */
#include "foundation/notification_center.h"
#include "foundation/notification_names.h"

#include <gtest/gtest.h>

#include <set>

using namespace cg;

TEST(NotificationCenter, DeliversToObserversOfTheNameUntilTheTokenGoes) {
    auto center = NotificationCenter::create();
    std::vector<std::string> seen;
    auto token = center->addObserver(notifications::ShouldReloadDataNotification,
                                     [&](const Notification& n) { seen.push_back(n.userInfo.value("k", "")); });
    {
        // This token dies at the closing brace, so the later post to "Other" finds no observer and
        // seen holds just "v1".
        auto other = center->addObserver("Other", [&](const Notification&) { seen.push_back("other"); });
        center->post(notifications::ShouldReloadDataNotification, {}, {{"k", "v1"}});
    }
    center->post("Other");
    token.reset();
    center->post(notifications::ShouldReloadDataNotification, {}, {{"k", "v2"}});
    EXPECT_EQ(seen, std::vector<std::string>{"v1"});
}

TEST(NotificationCenter, AnObserverMayRemoveItselfWhileBeingCalled) {
    auto center = NotificationCenter::create();
    int calls = 0;
    // Declared ahead of the registration so that the callback can reset it. The observer is then
    // removed during its own call, and the second post leaves calls at 1.
    ObserverToken token;
    token = center->addObserver("N", [&](const Notification&) {
        ++calls;
        token.reset();
    });
    center->post("N");
    center->post("N");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationNames, ValuesAreTheirOwnNamesAndEachChannelIsKnown) {
    EXPECT_EQ(notifications::ShouldReloadDataNotification, "ShouldReloadDataNotification");
    EXPECT_EQ(notifications::closeAllSheetsNotification, "closeAllSheetsNotification");
    std::set<std::string_view> distinct;
    int crossProcess = 0;
    for (const auto& info : notifications::kAllNotificationNames) {
        distinct.insert(info.name);
        if (info.channel != notifications::NotificationChannel::inProcess) ++crossProcess;
    }
    // Equal sizes rule out duplicate names. The fixed counts below have to be updated with the
    // table: of 48 names, 19 leave the process and 29 stay inside.
    EXPECT_EQ(distinct.size(), std::size(notifications::kAllNotificationNames));
    EXPECT_EQ(distinct.size(), 48u);
    EXPECT_EQ(crossProcess, 19);
}

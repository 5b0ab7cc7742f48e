/*
 * Checks the update check from the raw server answer to the message the user sees. The first tests
 * feed fixed answers to interpretReleaseCheckAnswer and check the request address and the HTTPS
 * rule. The last one runs AppUpdateService between a fake client and a recording presenter: the
 * client holds the completion until the test calls it, and the main queue is drained before the
 * presenter's record is read.
 */
#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "services/release_check.h"

namespace brenvik::services {
namespace {

using Answer = ReleaseCheckAnswer;
using Error = ReleaseCheckAnswer::TransportError;

TEST(ReleaseCheckTest, AnswersAndTheirResults) {
    struct Case {
        const char* name;
        Answer answer;
        ReleaseCheckResult result;
    };
    // Error::none here means that an answer arrived, not that it was good: the 404, 500 and 503
    // rows use it too.
    auto ok = [](long status, std::optional<std::string> body) { return Answer{Error::none, {}, status, std::move(body)}; };
    // With status 200 the count must be a JSON integer: 3 gives success(true) and 0 gives
    // success(false), while "3" and 1.5 are refused rather than converted. With an error status
    // the body's error text is shown if it is a string; the number 5 or an HTML page falls back to
    // the general message. Transport errors carry status 0 and get their own texts, and other adds
    // the detail it was given.
    const Case cases[] = {
        {"newer releases", ok(200, R"({"new_releases_count":3})"), ReleaseCheckResult::success(true)},
        {"none newer", ok(200, R"({"new_releases_count":0})"), ReleaseCheckResult::success(false)},
        {"count as text", ok(200, R"({"new_releases_count":"3"})"), ReleaseCheckResult::failed("Could not parse new_releases_count")},
        {"count as fraction", ok(200, R"({"new_releases_count":1.5})"), ReleaseCheckResult::failed("Could not parse new_releases_count")},
        {"empty object", ok(200, "{}"), ReleaseCheckResult::failed("Could not parse new_releases_count")},
        {"array", ok(200, "[1]"), ReleaseCheckResult::failed("Could not parse new_releases_count")},
        {"no body", ok(200, std::nullopt), ReleaseCheckResult::failed("Could not parse response")},
        {"server error with text", ok(500, R"({"error":"maintenance"})"), ReleaseCheckResult::failed("maintenance")},
        {"not found page", ok(404, "<html>not here</html>"), ReleaseCheckResult::failed("Unknown error occurred")},
        {"error without text", ok(503, R"({"error":5})"), ReleaseCheckResult::failed("Unknown error occurred")},
        {"unreachable host", {Error::cannotConnect, {}, 0, {}}, ReleaseCheckResult::failed("Cannot connect to server")},
        {"timed out", {Error::timedOut, {}, 0, {}}, ReleaseCheckResult::failed("Request timed out")},
        {"no network", {Error::notConnected, {}, 0, {}}, ReleaseCheckResult::failed("No internet connection available")},
        {"other", {Error::other, "SSL certificate problem", 0, {}}, ReleaseCheckResult::failed("Network error: SSL certificate problem")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(interpretReleaseCheckAnswer(c.answer), c.result);
    }
    // Invalid JSON names the parser's complaint.
    auto invalid = interpretReleaseCheckAnswer(ok(200, "{not json"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message comes from the parser and is left open.
    EXPECT_EQ(invalid.failure.rfind("Failed to parse JSON: ", 0), 0u);
}

TEST(ReleaseCheckTest, RequestAddress) {
    // The base address ends in a slash, which must not be doubled before api. In the build number
    // the space becomes %20 and the ampersand %26; left raw, the ampersand would start another
    // query parameter.
    EXPECT_EQ(releaseCheckURL("https://example.test/", "12 b&c"),
              "https://example.test/api/releases/check-new-updates?platform=linux&build_number=12%20b%26c");
}

TEST(ReleaseCheckTest, OnlyHttpsIsFetched) {
    auto answer = CurlReleaseCheckClient::fetch("http://127.0.0.1:9/api");
    // A failed connection has its own value, cannotConnect, so other points to the scheme as the
    // reason.
    EXPECT_EQ(answer.error, Error::other);
    EXPECT_EQ(answer.status, 0);
}

// Holds the completion instead of answering, which lets a test look at the service while a check
// is under way. It keeps one completion, so a second check would replace the first.
class FakeClient final : public ReleaseCheckClient {
public:
    void checkNewUpdates(std::function<void(ReleaseCheckResult)> completion) override { pending = std::move(completion); }
    std::function<void(ReleaseCheckResult)> pending;
};

class RecordingPresenter final : public UpdatePresenter {
public:
    void showNewerReleaseAvailable(const std::string& url) override { shown.push_back("newer " + url); }
    void showUpToDate() override { shown.push_back("up to date"); }
    void showUpdateCheckFailed() override { shown.push_back("failed"); }
    std::vector<std::string> shown;
};

// Runs three results through both ways of starting a check. When nothing is newer, for example,
// the background check must show nothing and the user's check must say "up to date".
TEST(ReleaseCheckTest, BackgroundCheckSpeaksOnlyOfNewerReleasesTheUserCheckOfEverything) {
    testing::VirtualMainQueue main;
    const std::string newer = "newer " + AppUpdateService::releaseNotesURL();
    struct Case {
        ReleaseCheckResult result;
        std::vector<std::string> background;
        std::vector<std::string> user;
    };
    const Case cases[] = {
        {ReleaseCheckResult::success(true), {newer}, {newer}},
        {ReleaseCheckResult::success(false), {}, {"up to date"}},
        {ReleaseCheckResult::failed("maintenance"), {}, {"failed"}},
    };
    for (const auto& c : cases) {
        for (bool byUser : {false, true}) {
            auto client = std::make_shared<FakeClient>();
            auto presenter = std::make_shared<RecordingPresenter>();
            auto service = AppUpdateService::create(client, presenter);
            byUser ? service->checkByUser() : service->checkInBackground();
            // The client has not answered yet, so a further check must be unavailable until the
            // result has been handled.
            EXPECT_FALSE(service->canCheckForUpdates());
            client->pending(c.result);
            // Lets the service finish whatever it put on the main queue before its state is read.
            main.runAll();
            EXPECT_TRUE(service->canCheckForUpdates());
            EXPECT_EQ(presenter->shown, byUser ? c.user : c.background);
        }
    }
}

}  // namespace
}  // namespace brenvik::services

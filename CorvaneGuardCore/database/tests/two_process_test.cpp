// The filter host and the app in two processes on one WAL file: the app waits for the file,
// opens it read-only, and reads what the other process writes while it writes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "database_test_support.h"

extern char** environ;

namespace cg {
namespace {

using testing::DatabaseServiceTest;
using Mode = DatabaseService::DatabaseMode;

// The writer process, driven over a pipe.
class WriterProcess {
public:
    explicit WriterProcess(const std::filesystem::path& database) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
        std::string program = CG_TWO_PROCESS_WRITER;
        std::string path = database.string();
        char* argv[] = {program.data(), path.data(), nullptr};
        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
        in_ = ::fdopen(toChild[1], "w");
        out_ = ::fdopen(fromChild[0], "r");
    }
    ~WriterProcess() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // Sends one command and waits for its one-line answer.
    std::string send(const std::string& command) {
        std::fputs((command + "\n").c_str(), in_);
        std::fflush(in_);
        char buffer[256] = {};
        if (!std::fgets(buffer, sizeof buffer, out_)) return "<eof>";
        std::string answer(buffer);
        if (!answer.empty() && answer.back() == '\n') answer.pop_back();
        return answer;
    }
    int quit() {
        std::fputs("quit\n", in_);
        std::fflush(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

TEST_F(DatabaseServiceTest, WriterAndReaderProcessesShareOneWriteAheadLogFile) {
    auto env = environment();
    env.wallClock = platform::WallClock::system();
    auto app = DatabaseService::create(env);
    app->prepareToOpenReadonlyDatabaseOnMainApp();
    EXPECT_EQ(app->connectionState(), DatabaseConnectionState::disconnected);
    EXPECT_FALSE(std::filesystem::exists(databasePath));

    WriterProcess writer(databasePath);
    ASSERT_EQ(writer.send("open"), "opened 1");
    ASSERT_EQ(writer.send("insert first.example 1.1.1.1"), "ok");
    // The announcement travels on the system bus, which this test has not got; the app's
    // one-second re-check finds the file instead.
    mainQueue->advance(std::chrono::seconds(1));
    ASSERT_TRUE(app->isConnected());
    EXPECT_EQ(app->databaseMode(), Mode::mainApp);

    auto loaded = app->fetchProcessesWithRecentFlows(RecentFlowsTimeInterval::last15Minutes, std::nullopt);
    ASSERT_EQ(loaded.processes.size(), 1u);
    EXPECT_EQ(loaded.processes[0]->flows().size(), 1u);

    // A read in progress keeps its snapshot while the other process commits.
    app->pool()->read([&](DatabaseConnection& db) {
        auto& count = db.statement("SELECT COUNT(*) FROM flow");
        count.executeStep();
        EXPECT_EQ(count.getColumn(0).getInt64(), 1);
        count.reset();
        EXPECT_EQ(writer.send("insert second.example 2.2.2.2"), "ok");
        count.executeStep();
        EXPECT_EQ(count.getColumn(0).getInt64(), 1);
        count.reset();
    });
    auto fresh = app->fetchNewFlows(loaded.largestFlowID, std::nullopt);
    ASSERT_EQ(fresh.processes.size(), 1u);
    ASSERT_EQ(fresh.processes[0]->flows().size(), 1u);
    EXPECT_EQ(fresh.processes[0]->flows()[0]->hostname(), "second.example");

    // The writer goes away; its log and index stay, and the app keeps reading and can reopen.
    EXPECT_EQ(writer.send("close"), "closed");
    EXPECT_EQ(writer.quit(), 0);
    EXPECT_TRUE(std::filesystem::exists(databasePath.string() + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(databasePath.string() + "-shm"));
    EXPECT_EQ(app->fetchNewFlows(0, std::nullopt).largestFlowID, fresh.largestFlowID);
    app->closeDatabase();
    app->openDatabase(Mode::mainApp);
    EXPECT_TRUE(app->isConnected());
    EXPECT_EQ(app->fetchProcesses().size(), 1u);
}

}  // namespace
}  // namespace cg

/*
 * Drives the real HTTP server over loopback sockets to check how it accepts, answers, refuses,
 * times out and ends connections. A raw socket client sends exact bytes, so requests can be cut
 * off at a chosen point. The fixture's handler either answers at once or parks the request with
 * its reply, which lets a test decide when the handler finishes. Deadlines in the fixture run on a
 * manual scheduler that a test moves forward itself. Handler and test share the parked list under
 * one mutex, and tests wait for a parked request or for armed timers before they act, since the
 * server accepts connections in its own time.
 */
#include "automation/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <future>
#include <mutex>

using namespace automation;
using namespace std::chrono_literals;

namespace {

// A blocking loopback client; reads give up after 10 s so a fault fails instead of hanging.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The outcome is kept and not asserted, because a refused connection is what one test
        // expects after the server has stopped.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(std::string_view bytes) {
        // The system may take only part of the bytes in one call, so the rest is offered again.
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return; the default SIGPIPE would end the whole test program.
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // A failed send is not reported. The server may cut a connection while bytes are still
            // going out, and tests judge by what they read back.
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }
    // Closes the sending half only, so the answer can still be read.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes (a reset counts as a close).
    std::string readToEnd() {
        std::string received;
        char buffer[4096];
        while (true) {
            const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative count is a reset or the 10 s limit. In each
            // case the caller gets what arrived up to then, which may be nothing.
            if (count <= 0) return received;
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// A socket that holds a port, as another program would.
class PortHolder {
public:
    PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // The port stays zero, so the system picks a free one, and getsockname reads it back
        // below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~PortHolder() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Without a line end, find gives npos and substr returns the whole text, so an empty response
// gives an empty status line.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
// A response whose head never ended and one with an empty body both give "". The 4 skips the bytes
// of the blank line that ends the head.
std::string bodyOf(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

constexpr std::string_view simpleRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view serverFullBody =
    R"({"error":{"code":"unavailable","message":"Brenvik is answering too many connections at once. Try again in a moment."},"ok":false})";

// A server whose handler parks every request until the test answers it.
class ServerTest : public ::testing::Test {
protected:
    // The reply is held by shared pointer so that a test can answer after the handler has
    // returned.
    struct Parked {
        AutomationHTTPRequest request;
        std::shared_ptr<AutomationHTTPServer::Reply> reply;
    };

    ServerTest()
        : scheduler_(std::make_shared<ManualTimerScheduler>()),
          server_(
              [this](AutomationHTTPRequest request, AutomationHTTPServer::Reply reply) {
                  // Counted before the branch, so both answered and parked requests are included.
                  handlerCalls_.fetch_add(1);
                  // Tests that want to hold a request clear this flag before they send it.
                  if (answerAtOnce_) {
                      reply.send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"path", request.path}})));
                      return;
                  }
                  std::lock_guard lock(mutex_);
                  parked_.push_back(std::make_shared<std::promise<Parked>>());
                  // The promise is fulfilled while the lock is held, so a waiting test cannot see
                  // the entry before its value is set.
                  parked_.back()->set_value({std::move(request), std::make_shared<AutomationHTTPServer::Reply>(reply)});
                  parkedReady_.notify_all();
              },
              AutomationHTTPServer::Options{scheduler_, 2, {}}) {}

    // The next parked request, waiting for it to arrive.
    Parked nextParked() {
        std::unique_lock lock(mutex_);
        // The predicate compares counts, so a request parked before the wait began is not missed.
        EXPECT_TRUE(parkedReady_.wait_for(lock, 10s, [&] { return parked_.size() > taken_; }));
        // The expectation above only records a failure and goes on; the throw ends the test before
        // the index below runs past the end.
        if (parked_.size() <= taken_) throw std::runtime_error("no request arrived");
        // Moves on by one each time, so requests come out in the order they were parked and each
        // future is taken once.
        return parked_[taken_++]->get_future().get();
    }

    std::shared_ptr<ManualTimerScheduler> scheduler_;
    std::atomic<bool> answerAtOnce_{true};
    std::atomic<int> handlerCalls_{0};
    std::mutex mutex_;
    std::condition_variable parkedReady_;
    std::vector<std::shared_ptr<std::promise<Parked>>> parked_;
    std::size_t taken_ = 0;
    // Declared last so that it is built after, and destroyed before, the members its handler uses.
    AutomationHTTPServer server_;
};

TEST_F(ServerTest, ServesOneRequestPerConnectionAndIgnoresWhatFollows) {
    const std::uint16_t port = server_.start(std::nullopt);
    EXPECT_NE(port, 0);
    EXPECT_EQ(server_.port(), port);
    Client client(port);
    // Two requests go out in one write, so the second is already on its way when the first is
    // answered.
    client.send("GET /first?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n");
    // The query is not part of the path. The body {"path":"/first"} is 17 bytes long, which is the
    // length declared.
    EXPECT_EQ(client.readToEnd(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n{\"path\":\"/first\"}");
    EXPECT_EQ(handlerCalls_.load(), 1);
}

TEST_F(ServerTest, RefusesMalformedAndOversizedRequestsWithoutTheHandler) {
    const std::uint16_t port = server_.start(std::nullopt);
    struct Case {
        std::string request;
        std::string status;
    };
    // The last two cases go one byte past a round size: 1048577 is 1 MiB plus 1, and 16385 is 16
    // KiB plus 1 without an end to the head.
    const std::vector<Case> cases{
        {"GET /\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /v1/call HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        // Refused as soon as the head is in: no body byte is ever sent.
        {"POST /v1/call HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
        {std::string(16385, 'a'), "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        Client client(port);
        // The client leaves its sending side open, so the refusal has to come without waiting for
        // more input or for its end.
        client.send(c.request);
        const std::string response = client.readToEnd();
        EXPECT_EQ(statusLine(response), c.status);
        // The body is the same for each refusal; only the status line tells them apart.
        EXPECT_EQ(bodyOf(response), R"({"error":{"code":"invalid_arguments","message":"Malformed request."},"ok":false})");
    }
    EXPECT_EQ(handlerCalls_.load(), 0);
}

TEST_F(ServerTest, FallsBackWhenThePreferredPortIsHeld) {
    PortHolder holder;
    // A held port is not an error. The server listens elsewhere, so a caller has to use the
    // returned port and not the one it asked for.
    const std::uint16_t port = server_.start(holder.port());
    EXPECT_NE(port, holder.port());
    EXPECT_EQ(server_.port(), port);
    Client client(port);
    client.send(simpleRequest);
    EXPECT_EQ(statusLine(client.readToEnd()), "HTTP/1.1 200 OK");
}

// Mends: a client beyond the 32 places was cut off without a word; it is now told the server is full.
TEST_F(ServerTest, AnswersTheThirtyThirdConnection503WhileAllAreServedUntilOneEnds) {
    answerAtOnce_ = false;
    const std::uint16_t port = server_.start(std::nullopt);
    // Holding the clients keeps their connections open, since destroying one closes its socket.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<Parked> parked;
    for (int i = 0; i < 32; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(simpleRequest);
        // Waiting here before the next client connects pairs parked[i] with clients[i] and makes
        // sure each connection has delivered its whole request.
        parked.push_back(nextParked());
    }
    EXPECT_EQ(server_.connectionCount(), 32u);

    // All 32 places belong to requests being handled, and those do not give way, so the newcomer
    // is the one turned away.
    Client refused(port);
    refused.send(simpleRequest);
    const std::string answer = refused.readToEnd();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(bodyOf(answer), serverFullBody);
    EXPECT_EQ(server_.connectionCount(), 32u);

    parked.front().reply->send(AutomationHTTPResponse::json(200, AutomationJSON::object({})));
    // Reading to the close waits for the first connection to end. A client that came sooner could
    // still find all 32 places taken.
    EXPECT_EQ(statusLine(clients.front()->readToEnd()), "HTTP/1.1 200 OK");

    Client next(port);
    next.send(simpleRequest);
    nextParked().reply->send(AutomationHTTPResponse::json(200, AutomationJSON::object({})));
    EXPECT_EQ(statusLine(next.readToEnd()), "HTTP/1.1 200 OK");
}

// Mends: 32 connections that never finished their request held the server until the request
// timeout, and every client in between was turned away.
TEST_F(ServerTest, ConnectionsStillSendingTheirRequestGiveWayToANewClient) {
    const std::uint16_t port = server_.start(std::nullopt);
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<Client>(port));
        // Even ones stop inside the head and odd ones inside the body, with 1 of 9 bytes sent, so
        // both kinds of unfinished request hold places.
        slow.back()->send(i % 2 == 0 ? "GET /health HTTP/1.1\r\nHo" : "POST /v1/call HTTP/1.1\r\nContent-Length: 9\r\n\r\n{");
    }
    // Each accepted connection arms its two deadlines.
    ASSERT_TRUE(scheduler_->waitForPending(64));
    EXPECT_EQ(server_.connectionCount(), 32u);

    Client good(port);
    good.send(simpleRequest);
    EXPECT_EQ(statusLine(good.readToEnd()), "HTTP/1.1 200 OK");
    // The oldest slow sender made room, told why; the others are still open.
    EXPECT_EQ(bodyOf(slow.front()->readToEnd()), serverFullBody);
    // Of the 32, one was removed to make room, and the good client came and went: 32 - 1 + 1 - 1 =
    // 31.
    EXPECT_EQ(server_.connectionCount(), 31u);
}

TEST_F(ServerTest, DeadlinesCutOnlyConnectionsWithoutAWholeRequest) {
    answerAtOnce_ = false;
    const std::uint16_t port = server_.start(std::nullopt);
    // The four clients cover the stages of a request: nothing sent, part of the head, a whole head
    // with 3 of 10 body bytes, and a complete request whose handler is still working.
    Client silent(port);
    Client trickling(port);
    trickling.send("POST /v1/call HTTP/1.1\r\nContent-");
    Client half(port);
    half.send("POST /v1/call HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    Client slow(port);
    slow.send(simpleRequest);
    const Parked parked = nextParked();
    // Four connections with two deadlines each. Moving the time before all are armed would start
    // the late ones from a later moment.
    ASSERT_TRUE(scheduler_->waitForPending(8));

    // Without its head after five seconds a connection is cut; with it, it has the thirty.
    scheduler_->advance(4s);
    // More head bytes at 4 s do not put off the head deadline; this connection is still cut at 5
    // s.
    trickling.send("Length: 2\r\n");
    EXPECT_EQ(server_.connectionCount(), 4u);
    scheduler_->advance(1s);
    // A connection that runs out of time is closed without a response, so the client reads
    // nothing.
    EXPECT_EQ(silent.readToEnd(), "");
    EXPECT_EQ(trickling.readToEnd(), "");
    // 5 s + 24 s = 29 s, just short of the thirty. The half-sent request and the one being handled
    // are still open.
    scheduler_->advance(24s);
    EXPECT_EQ(server_.connectionCount(), 2u);
    scheduler_->advance(1s);
    EXPECT_EQ(half.readToEnd(), "");
    // The complete request is past the same thirty seconds, yet its handler has not been
    // cancelled.
    EXPECT_FALSE(parked.reply->isCancelled());

    // A handler working past the timeout still gets its response written.
    parked.reply->send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"late", true}})));
    EXPECT_EQ(bodyOf(slow.readToEnd()), R"({"late":true})");
}

// Mends: a request followed by closing the sending side (as `curl -T`, `nc -N` and many HTTP
// clients do) cancelled its handler and got no answer at all.
TEST_F(ServerTest, AClientThatClosesItsSendingSideIsStillAnswered) {
    answerAtOnce_ = false;
    const std::uint16_t port = server_.start(std::nullopt);
    Client client(port);
    client.send(simpleRequest);
    client.finishSending();
    const Parked parked = nextParked();
    // Declared before the callback and so destroyed after it, which keeps the callback from
    // reaching a promise that is gone.
    std::promise<void> cancelled;
    std::stop_callback onCancel(parked.reply->stopToken(), [&] { cancelled.set_value(); });
    // Long enough for the end of what it sent to reach the server before the handler answers.
    EXPECT_EQ(cancelled.get_future().wait_for(300ms), std::future_status::timeout);
    parked.reply->send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"answered", true}})));
    EXPECT_EQ(bodyOf(client.readToEnd()), R"({"answered":true})");
}

TEST_F(ServerTest, AClientThatResetsTheConnectionCancelsTheHandler) {
    answerAtOnce_ = false;
    const std::uint16_t port = server_.start(std::nullopt);
    auto client = std::make_unique<Client>(port);
    client->send(simpleRequest);
    const Parked parked = nextParked();
    std::promise<void> cancelled;
    // If the stop was already requested, the callback runs during its own construction, so
    // registering it only now cannot miss a cancel.
    std::stop_callback onCancel(parked.reply->stopToken(), [&] { cancelled.set_value(); });
    // Lingering for zero seconds makes close send a reset instead of an orderly end. The
    // difference matters, because a client that merely ends its sending side does not cancel the
    // handler.
    const linger abort{1, 0};
    ::setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    client.reset();
    ASSERT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
    // The client is gone by now, and the handler's late answer must still be accepted without
    // harm.
    parked.reply->send(AutomationHTTPResponse::json(200, AutomationJSON::object({})));
}

TEST_F(ServerTest, StopClosesEverythingAndDiscardsRunningHandlers) {
    answerAtOnce_ = false;
    const std::uint16_t port = server_.start(std::nullopt);
    Client client(port);
    client.send(simpleRequest);
    const Parked parked = nextParked();
    server_.stop();
    EXPECT_EQ(server_.port(), std::nullopt);
    // Checked without waiting, so stop has to cancel running handlers before it returns.
    EXPECT_TRUE(parked.reply->isCancelled());
    // An answer that comes after the stop is dropped: the client below reads an end without a
    // single byte.
    parked.reply->send(AutomationHTTPResponse::json(200, AutomationJSON::object({})));
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_FALSE(Client(port).connected());
    server_.stop();  // harmless when nothing runs
}

TEST_F(ServerTest, RestartingClosesTheEarlierListenerAndItsConnections) {
    const std::uint16_t first = server_.start(std::nullopt);
    Client open(first);
    // This client sends nothing, so a pending timer is the sign that the server has accepted it.
    // Without the wait, the restart could come before the connection was the server's to close.
    ASSERT_TRUE(scheduler_->waitForPending(1));
    const std::uint16_t second = server_.start(std::nullopt);
    EXPECT_EQ(open.readToEnd(), "");
    // The second port is not compared with the first, since nothing here requires the two to
    // differ.
    EXPECT_EQ(server_.port(), second);
    Client client(second);
    client.send(simpleRequest);
    EXPECT_EQ(statusLine(client.readToEnd()), "HTTP/1.1 200 OK");
}

TEST(ServerFailureTest, ThrowingHandlerClosesItsConnectionAndTheServerGoesOn) {
    std::atomic<int> calls{0};
    AutomationHTTPServer server([&](AutomationHTTPRequest request, AutomationHTTPServer::Reply reply) {
        // Only the first call throws, and it does so before using the reply, so nothing has been
        // written for that client.
        if (calls.fetch_add(1) == 0) throw std::runtime_error("handler fault");
        reply.send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"path", request.path}})));
    });
    const std::uint16_t port = server.start(std::nullopt);
    {
        Client client(port);
        client.send(simpleRequest);
        // The fault is not turned into an error response; the connection just ends.
        EXPECT_EQ(client.readToEnd(), "");
    }
    Client client(port);
    client.send(simpleRequest);
    EXPECT_EQ(statusLine(client.readToEnd()), "HTTP/1.1 200 OK");
    EXPECT_EQ(AutomationServerError::couldNotListen("in use").what(), std::string("Couldn't start the server: in use"));
}

// Mends: a caller without the token could make the server read a whole body (up to 1 MiB) before
// it was refused; the owner's head check now refuses it as soon as the headers are in.
TEST(ServerHeadCheckTest, RefusesOnTheHeadersAloneAndLetsGoodRequestsThrough) {
    // The counters come before the server, so they outlive the lambdas it holds that refer to
    // them.
    std::atomic<int> calls{0};
    std::atomic<int> checks{0};
    AutomationHTTPServer::Options options;
    // An empty result lets the request go on to the handler; a response refuses it, and the
    // handler is not called.
    options.headCheck = [&](const AutomationHTTPRequest& head) -> std::optional<AutomationHTTPResponse> {
        checks.fetch_add(1);
        // Holds for the good client too, although its body is sent together with the head.
        EXPECT_EQ(head.body, "");
        if (head.bearerToken() == "good") return std::nullopt;
        return AutomationHTTPResponse::error(401, AutomationError(AutomationError::Code::unauthorized, "Wrong token."));
    };
    AutomationHTTPServer server(
        [&](AutomationHTTPRequest request, AutomationHTTPServer::Reply reply) {
            calls.fetch_add(1);
            reply.send(AutomationHTTPResponse::json(200, AutomationJSON::object({{"size", request.body.size()}})));
        },
        options);
    const std::uint16_t port = server.start(std::nullopt);
    const std::string body(60000, 'x');
    const auto head = [&](std::string_view token) {
        return "POST /v1/call HTTP/1.1\r\nAuthorization: Bearer " + std::string(token) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };

    // The refusal comes before a single body byte is sent, and survives the body that follows.
    Client refused(port);
    refused.send(head("wrong"));
    // Exactly the length of "HTTP/1.1 401": 8 bytes of protocol, a space and 3 digits.
    char first[12] = {};
    // MSG_WAITALL waits for all 12 bytes even if they come in pieces. The body has not been sent
    // yet, so a server that waited for it would fail here at the read limit.
    ASSERT_EQ(::recv(refused.fd(), first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));
    EXPECT_EQ(std::string(first, sizeof first), "HTTP/1.1 401");
    // Closing a socket with unread bytes can reset the connection and lose a response still on its
    // way. The server has to cope with these 60000 bytes so that the rest of the refusal arrives.
    refused.send(body);
    EXPECT_EQ(bodyOf(refused.readToEnd()), R"({"error":{"code":"unauthorized","message":"Wrong token."},"ok":false})");

    Client good(port);
    good.send(head("good") + body);
    EXPECT_EQ(bodyOf(good.readToEnd()), R"({"size":60000})");
    EXPECT_EQ(calls.load(), 1);
    // Both requests were checked, but only the good one reached the handler.
    EXPECT_EQ(checks.load(), 2);
}

}  // namespace

namespace {

// Inodes of the sockets whose local end is on this loopback port (the listener and the
// server's side of each connection).
std::set<std::string> socketsOnPort(std::uint16_t port) {
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Drops the row of column titles.
    std::getline(table, line);
    char portText[8];
    // The table writes a port as four uppercase hex digits after a colon, so port 47318 is looked
    // up as ":B8D6".
    std::snprintf(portText, sizeof portText, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth field, and the ones before it are read only to get there.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // Only the local end is compared. The client's own socket has this port as its remote end
        // and is left out, though the same process holds it.
        if (local.ends_with(portText)) inodes.insert(inode);
    }
    return inodes;
}

std::set<std::string> socketsHeldBy(pid_t pid) {
    std::set<std::string> inodes;
    // Errors end the walk instead of throwing, so a process that cannot be listed gives an empty
    // set.
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        const std::string target = std::filesystem::read_symlink(it->path(), error).string();
        // A socket's link reads like "socket:[12345]". The prefix is 8 characters and the closing
        // bracket 1, so of these 14 characters the 5 starting at position 8 are the inode.
        if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

}  // namespace

TEST_F(ServerTest, ProgramsStartedBesideTheServerInheritNoneOfItsSockets) {
    answerAtOnce_ = false;
    const std::uint16_t port = server_.start(std::nullopt);
    Client client(port);
    client.send(simpleRequest);
    // Leaving the request unanswered keeps the server's side of the connection open while the
    // child starts.
    auto parked = nextParked();
    const auto serverSockets = socketsOnPort(port);
    // The listener and the accepted connection make two. Without this check an empty set would let
    // the loop below pass with nothing compared.
    ASSERT_GE(serverSockets.size(), 2u);

    std::string program = "/bin/sleep", seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t child = 0;
    // No file actions are given, so the child receives each descriptor that is not marked
    // close-on-exec.
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Read while the child is still alive, as its entries under /proc go away with it; the 30 s
    // sleep leaves time for that.
    const auto inherited = socketsHeldBy(child);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    for (const auto& inode : serverSockets) EXPECT_FALSE(inherited.contains(inode)) << inode;
    parked.reply->send(AutomationHTTPResponse::json(200, AutomationJSON::object({})));
}

namespace {

// A body of count copies of a piece, made a piece at a time; throws after failAfter pieces.
class RepeatedBody : public AutomationHTTPBodySource {
public:
    // The default for failAfter lies beyond any count used here, so such a body does not fail.
    RepeatedBody(std::string piece, std::size_t count, std::size_t failAfter = SIZE_MAX)
        : piece_(std::move(piece)), count_(count), failAfter_(failAfter) {}
    // Gives the full length even for a body that will fail, so the declared length and the bytes
    // sent can differ.
    std::size_t size() override { return piece_.size() * count_; }
    bool next(std::string& out, std::size_t minimum) override {
        const std::size_t start = out.size();
        // Only bytes added by this call count towards the minimum, because out may already hold
        // others. Whole pieces are added, so a 16-byte piece with a minimum of 20 gives 32 bytes.
        while (made_ < count_ && out.size() - start < minimum) {
            // Pieces added earlier in the same call are already in out when this throws.
            if (made_ == failAfter_) throw std::runtime_error("the body failed");
            out += piece_;
            ++made_;
            largestAsk_ = std::max(largestAsk_.load(), minimum);
        }
        // False means that nothing was added, which is how the end is told. A minimum of zero
        // would read as the end too.
        return out.size() > start;
    }
    // Atomic because the server asks for pieces while the test holds the same object and reads
    // this at the end.
    std::atomic<std::size_t> largestAsk_{0};

private:
    std::string piece_;
    std::size_t count_;
    std::size_t failAfter_;
    std::size_t made_ = 0;
};

}  // namespace

// A body made while it is sent arrives whole under the length it declared, a piece at a time; one
// that fails on the way is cut short, so the client sees fewer bytes than declared.
TEST_F(ServerTest, MadeBodiesAreSentAPieceAtATime) {
    answerAtOnce_ = false;
    const std::uint16_t port = server_.start(std::nullopt);
    const std::string piece = "0123456789abcdef";
    // The first run sends the whole body. The second fails after 70000 of 200000 pieces, well
    // after sending has begun.
    for (const std::size_t failAfter : {SIZE_MAX, std::size_t(70000)}) {
        SCOPED_TRACE(failAfter);
        Client client(port);
        client.send(simpleRequest);
        auto parked = nextParked();
        // The test keeps its own share of the body so that it can read largestAsk_ after the
        // response is done.
        auto body = std::make_shared<RepeatedBody>(piece, 200000, failAfter);
        AutomationHTTPResponse response{200, {}, "application/json"};
        response.bodySource = body;
        parked.reply->send(response);
        const std::string received = client.readToEnd();
        EXPECT_EQ(statusLine(received), "HTTP/1.1 200 OK");
        // 200000 pieces of 16 bytes are 3200000. The failing run declares this too, since its head
        // is sent before the fault shows.
        EXPECT_NE(received.find("\r\nContent-Length: 3200000\r\n"), std::string::npos);
        const std::string sent = bodyOf(received);
        if (failAfter == SIZE_MAX) {
            EXPECT_EQ(sent.size(), 3200000u);
            EXPECT_EQ(sent.substr(sent.size() - piece.size()), piece);
        } else {
            // 70000 pieces of 16 bytes make 1120000 bytes before the throw. The comparison is
            // strict: part of what was made must not arrive.
            EXPECT_LT(sent.size(), failAfter * piece.size());
        }
        // No single request for bytes may exceed 1 MiB, so a body of 3200000 bytes cannot be asked
        // for in one go.
        EXPECT_LE(body->largestAsk_.load(), 1u << 20);
    }
}

#include "automation/server.h"

#include <asio.hpp>
#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace automation {

namespace {

constexpr std::size_t requestReadSize = 65536;
constexpr std::size_t watchReadSize = 1024;
// How much of a made body is written at a time: a large answer is never held whole.
constexpr std::size_t streamedChunkSize = 256 * 1024;
// How long, and how much, a connection answered before its whole request was read may go on
// sending: closing with unread bytes resets the connection, and a client would lose the answer
// with it. A client's own calls are far smaller; a sender of large bodies is cut off sooner.
constexpr std::chrono::seconds lingerTime{2};
constexpr std::size_t lingerBytes = 65536;

using asio::ip::tcp;

struct Connection;

// A steady-clock timer on the server's own io_context.
class AsioTimerScheduler : public AutomationTimerScheduler {
public:
    explicit AsioTimerScheduler(asio::io_context& io) : io_(io) {}

    std::function<void()> schedule(Duration delay, std::function<void()> action) override {
        auto timer = std::make_shared<asio::steady_timer>(io_, delay);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        timer->async_wait([timer, cancelled, action = std::move(action)](const asio::error_code& error) {
            if (!error && !cancelled->load()) action();
        });
        // Cancelling releases the wait at once, so closed connections leave no timers behind.
        return [this, cancelled, weak = std::weak_ptr<asio::steady_timer>(timer)] {
            cancelled->store(true);
            auto stopWait = [weak] {
                if (auto timer = weak.lock()) timer->cancel();
            };
            if (io_.get_executor().running_in_this_thread()) {
                stopWait();
            } else {
                asio::post(io_, stopWait);
            }
        };
    }

private:
    asio::io_context& io_;
};

}  // namespace

namespace detail {

// What a handler and the connection share about one request.
struct Exchange {
    std::mutex mutex;
    bool finished = false;  // a response was taken, or the request was cancelled
    std::stop_source stop;
    asio::io_context::executor_type executor;
    std::weak_ptr<Connection> connection;
    // Writes the response, or closes the connection without one; on the server's thread only.
    std::function<void(std::shared_ptr<Connection>, std::optional<AutomationHTTPResponse>)> deliver;

    explicit Exchange(asio::io_context::executor_type executor) : executor(std::move(executor)) {}

    // Cancels a request that has no response yet; a handler that already answered is left alone.
    void cancel() {
        bool answered;
        {
            std::lock_guard lock(mutex);
            answered = finished;
            finished = true;
        }
        if (!answered) stop.request_stop();
    }
};

}  // namespace detail

namespace {

struct Connection {
    // The read buffer is left uninitialised: zeroing 64 KiB per connection is wasted work.
    Connection(tcp::socket socket, std::uint64_t serial)
        : socket(std::move(socket)), serial(serial), readBuffer(new char[requestReadSize]) {}

    tcp::socket socket;
    std::uint64_t serial;  // order of acceptance
    std::string buffer;
    std::unique_ptr<char[]> readBuffer;
    std::array<char, watchReadSize> watchBuffer{};
    std::string outgoing;
    bool hasHead = false;  // the request line and headers are in
    bool headChecked = false;  // the owner's head check has run
    bool hasRequest = false;
    bool responding = false;
    bool lingering = false;  // turned away; reading and dropping what the client still sends
    bool sentRefusal = false;  // the answer of a lingering connection is written
    bool reading = false;  // a read is under way
    bool closed = false;
    std::function<void()> cancelTimeout;
    std::function<void()> cancelHeadTimeout;
    std::function<void()> cancelLinger;
    std::shared_ptr<detail::Exchange> exchange;
};

}  // namespace

void AutomationHTTPServer::Reply::send(AutomationHTTPResponse response) const {
    std::lock_guard lock(exchange_->mutex);
    if (exchange_->finished || exchange_->stop.stop_requested()) return;
    exchange_->finished = true;
    // Posting happens under the lock: a connection that closes marks the exchange finished under
    // the same lock first, so nothing is posted once the server may be gone.
    asio::post(exchange_->executor, [exchange = exchange_, response = std::move(response)]() mutable {
        if (auto connection = exchange->connection.lock()) exchange->deliver(std::move(connection), std::move(response));
    });
}

std::stop_token AutomationHTTPServer::Reply::stopToken() const { return exchange_->stop.get_token(); }

struct AutomationHTTPServer::Impl {
    Impl(Handler handler, Options options)
        : handler(std::move(handler)),
          headCheck(std::move(options.headCheck)),
          work(asio::make_work_guard(io)),
          pool(std::max<std::size_t>(1, options.handlerThreads)) {
        scheduler = options.scheduler ? options.scheduler : std::make_shared<AsioTimerScheduler>(io);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl() {
        try {
            stop();
        } catch (...) {
        }
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
        pool.stop();
        pool.join();
    }

    // Runs fn on the server's thread and waits for it.
    template <typename Fn>
    auto onServerThread(Fn fn) -> decltype(fn()) {
        if (thread.get_id() == std::this_thread::get_id()) {
            throw std::logic_error("The automation server cannot be started or stopped from its own thread");
        }
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    std::uint16_t start(std::optional<std::uint16_t> preferredPort) {
        onServerThread([this] { cancelAll(); });
        setBoundPort(std::nullopt);
        const std::uint16_t port = onServerThread([this, preferredPort] {
            std::unique_ptr<tcp::acceptor> bound;
            if (preferredPort) {
                try {
                    bound = bind(*preferredPort);
                } catch (const std::exception&) {
                    // The preferred port is taken: the system picks another, unreported.
                }
            }
            if (!bound) bound = bind(0);
            const std::uint16_t number = bound->local_endpoint().port();
            install(std::move(bound));
            return number;
        });
        setBoundPort(port);
        return port;
    }

    void stop() {
        if (!thread.joinable()) return;
        onServerThread([this] { cancelAll(); });
        setBoundPort(std::nullopt);
    }

    std::unique_ptr<tcp::acceptor> bind(std::uint16_t port) {
        auto acceptor = std::make_unique<tcp::acceptor>(io);
        // Close-on-exec from the start: a program the app starts must never hold the listener
        // (it could accept the clients' requests and their token). Asio opens without it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A failure here is the system's own error, thrown unchanged.
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
        asio::error_code assigned;
        acceptor->assign(tcp::v4(), fd, assigned);
        if (assigned) {
            ::close(fd);
            throw std::system_error(assigned);
        }
        asio::error_code error;
        acceptor->set_option(tcp::acceptor::reuse_address(true), error);
        acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
        if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
        if (error) throw AutomationServerError::couldNotListen(error.message());
        return acceptor;
    }

    void install(std::unique_ptr<tcp::acceptor> acceptor) {
        listener = std::move(acceptor);
        acceptNext(++generation);
    }

    void cancelAll() {
        ++generation;
        if (listener) {
            asio::error_code ignored;
            listener->close(ignored);
            listener.reset();
        }
        std::vector<std::shared_ptr<Connection>> open;
        for (auto& [key, connection] : connections) open.push_back(connection);
        for (auto& connection : open) close(connection);
    }

    void acceptNext(std::uint64_t listenerGeneration) {
        listener->async_accept([this, listenerGeneration](const asio::error_code& error, tcp::socket socket) {
            if (listenerGeneration != generation || !listener) return;
            if (!error) {
                accept(std::move(socket));
                acceptNext(listenerGeneration);
                return;
            }
            if (error == asio::error::operation_aborted) return;
            if (error == asio::error::connection_aborted || error == asio::error::interrupted ||
                error == asio::error::try_again) {
                acceptNext(listenerGeneration);
                return;
            }
            // Out of descriptors or memory: try again shortly rather than spin or give up.
            auto pause = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
            pause->async_wait([this, pause, listenerGeneration](const asio::error_code& waitError) {
                if (!waitError && listenerGeneration == generation && listener) acceptNext(listenerGeneration);
            });
        });
    }

    std::size_t activeCount() const { return connections.size() - lingeringCount; }

    void accept(tcp::socket socket) {
        // Accepted sockets do not inherit close-on-exec either.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (activeCount() >= maxConnections.load()) {
            // Connections still sending their request give way to a new one, the oldest first:
            // any local user could otherwise hold every place with requests that never finish.
            std::shared_ptr<Connection> oldest;
            for (const auto& [key, open] : connections) {
                if (!open->hasRequest && (!oldest || open->serial < oldest->serial)) oldest = open;
            }
            if (oldest) {
                refuse(oldest, serverFullResponse());
            } else {
                // Every place serves a whole request: this client is told so, not just cut off.
                auto refused = std::make_shared<Connection>(std::move(socket), ++acceptedCount);
                connections.emplace(refused.get(), refused);
                refuse(refused, serverFullResponse());
                return;
            }
        }
        auto connection = std::make_shared<Connection>(std::move(socket), ++acceptedCount);
        connections.emplace(connection.get(), connection);
        openCount.store(activeCount());
        receive(connection);
        const auto timeout = std::chrono::duration_cast<AutomationTimerScheduler::Duration>(
            std::chrono::duration<double>(requestTimeoutSeconds.load()));
        std::weak_ptr<Connection> weak = connection;
        connection->cancelTimeout = scheduler->schedule(timeout, [this, weak] {
            asio::post(io, [this, weak] {
                // Only a connection still without a whole request is cut; a running handler is not.
                if (auto connection = weak.lock(); connection && !connection->hasRequest && !connection->closed) {
                    close(connection);
                }
            });
        });
        // A client on this machine sends its request line and headers at once; one that trickles
        // them is cut long before the request timeout.
        const auto headTimeout = std::chrono::duration_cast<AutomationTimerScheduler::Duration>(
            std::chrono::duration<double>(headerTimeoutSeconds.load()));
        connection->cancelHeadTimeout = scheduler->schedule(headTimeout, [this, weak] {
            asio::post(io, [this, weak] {
                if (auto connection = weak.lock();
                    connection && !connection->hasHead && !connection->hasRequest && !connection->closed) {
                    close(connection);
                }
            });
        });
    }

    void receive(const std::shared_ptr<Connection>& connection) {
        connection->reading = true;
        connection->socket.async_read_some(
            asio::buffer(connection->readBuffer.get(), requestReadSize),
            [this, connection](const asio::error_code& error, std::size_t count) {
                connection->reading = false;
                if (connection->closed) return;
                if (connection->responding) {
                    // Turned away while this read was under way: what came is dropped.
                    if (error) {
                        close(connection);
                    } else if (connection->sentRefusal) {
                        drain(connection, count);
                    }
                    return;
                }
                connection->buffer.append(connection->readBuffer.get(), count);
                if (!connection->hasHead) connection->hasHead = connection->buffer.find("\r\n\r\n") != std::string::npos;
                using Kind = AutomationHTTPParser::Result::Kind;
                if (connection->hasHead && !connection->headChecked) {
                    connection->headChecked = true;
                    // The owner judges the head before any body byte is read: a caller without
                    // the token cannot make the server take in a body.
                    auto head = AutomationHTTPParser::parseHead(connection->buffer, maxBodySize.load());
                    if (head.kind == Kind::complete && headCheck) {
                        std::optional<AutomationHTTPResponse> refusal;
                        try {
                            refusal = headCheck(head.request);
                        } catch (...) {
                            close(connection);
                            return;
                        }
                        if (refusal) {
                            refuse(connection, std::move(*refusal));
                            return;
                        }
                    }
                }
                auto result = AutomationHTTPParser::parse(connection->buffer, maxBodySize.load());
                if (result.kind == Kind::complete) {
                    connection->hasRequest = true;
                    connection->buffer.clear();
                    dispatch(connection, std::move(result.request));
                    watch(connection);
                } else if (result.kind == Kind::invalid) {
                    refuse(connection, AutomationHTTPResponse::error(result.status, malformedRequestError()));
                } else if (error) {
                    // The peer finished sending, or the read failed, before the request was whole.
                    close(connection);
                } else {
                    receive(connection);
                }
            });
    }

    void dispatch(const std::shared_ptr<Connection>& connection, AutomationHTTPRequest request) {
        auto exchange = std::make_shared<detail::Exchange>(io.get_executor());
        exchange->connection = connection;
        exchange->deliver = [this](std::shared_ptr<Connection> target, std::optional<AutomationHTTPResponse> response) {
            if (response) {
                respond(target, std::move(*response));
            } else {
                close(target);
            }
        };
        connection->exchange = exchange;
        asio::post(pool, [handler = handler, request = std::move(request), exchange]() mutable {
            try {
                handler(std::move(request), Reply(exchange));
            } catch (...) {
                // A handler must not throw; the connection is then closed without an answer.
                exchange->cancel();
                asio::post(exchange->executor, [exchange] {
                    // Closing happens on the server's thread, where the connection lives.
                    if (auto connection = exchange->connection.lock()) exchange->deliver(std::move(connection), std::nullopt);
                });
            }
        });
    }

    void watch(const std::shared_ptr<Connection>& connection) {
        connection->socket.async_read_some(
            asio::buffer(connection->watchBuffer), [this, connection](const asio::error_code& error, std::size_t count) {
                if (connection->closed) return;
                // A client that closed its sending side after the request still waits for the
                // answer, as HTTP allows: the handler goes on, and a client that went away
                // entirely makes the answer's write fail, which closes the connection.
                if (error == asio::error::eof) return;
                if (error) {
                    // The read failed (the connection was reset): its handler is cancelled.
                    if (connection->exchange) connection->exchange->cancel();
                    if (!connection->responding) close(connection);
                    return;
                }
                if (count > 0) watch(connection);  // bytes after the request are discarded
            });
    }

    void respond(const std::shared_ptr<Connection>& connection, AutomationHTTPResponse response) {
        if (connection->closed || connection->responding) return;
        connection->responding = true;
        if (response.bodySource) {
            std::string head = response.head();
            const std::size_t length = response.bodySource->size();
            writeMade(connection, std::move(response.bodySource), std::move(head), length);
            return;
        }
        connection->outgoing = response.serialized();
        asio::async_write(connection->socket, asio::buffer(connection->outgoing),
                          [this, connection](const asio::error_code&, std::size_t) { close(connection); });
    }

    // Writes bytes, then has the pool make the next piece of the body while this thread serves
    // the other connections; the connection closes after the last piece, or at once when the
    // body fails or its length runs out of what it declared (the client then sees it cut short).
    void writeMade(const std::shared_ptr<Connection>& connection, std::shared_ptr<AutomationHTTPBodySource> source,
                   std::string bytes, std::size_t remaining) {
        if (connection->closed) return;
        connection->outgoing = std::move(bytes);
        asio::async_write(connection->socket, asio::buffer(connection->outgoing),
                          [this, connection, source = std::move(source), remaining](const asio::error_code& error, std::size_t) mutable {
                              if (error || connection->closed || remaining == 0) {
                                  close(connection);
                                  return;
                              }
                              asio::post(pool, [this, connection, source = std::move(source), remaining]() mutable {
                                  std::string piece;
                                  bool made = false;
                                  try {
                                      made = source->next(piece, streamedChunkSize);
                                  } catch (...) {
                                      made = false;
                                  }
                                  asio::post(io, [this, connection, source = std::move(source), piece = std::move(piece), made,
                                                  remaining]() mutable {
                                      if (!made || piece.size() > remaining) {
                                          close(connection);
                                          return;
                                      }
                                      const std::size_t left = remaining - piece.size();
                                      writeMade(connection, std::move(source), std::move(piece), left);
                                  });
                              });
                          });
    }

    static AutomationHTTPResponse serverFullResponse() {
        return AutomationHTTPResponse::error(
            503, AutomationError::unavailable("Brenvik is answering too many connections at once. Try again in a moment."));
    }

    // Answers a connection whose request was not read whole, then lets it finish sending (up to
    // lingerTime) so the answer is not lost to a reset. Lingering connections hold no place.
    void refuse(const std::shared_ptr<Connection>& connection, AutomationHTTPResponse response) {
        if (connection->closed || connection->responding) return;
        connection->hasRequest = true;
        connection->buffer.clear();
        connection->buffer.shrink_to_fit();
        if (lingeringCount >= maxConnections.load()) {
            // Too many already linger: answer and close at once.
            respond(connection, std::move(response));
            return;
        }
        connection->responding = true;
        connection->lingering = true;
        ++lingeringCount;
        openCount.store(activeCount());
        connection->outgoing = response.serialized();
        asio::async_write(connection->socket, asio::buffer(connection->outgoing),
                          [this, connection](const asio::error_code& error, std::size_t) {
                              if (connection->closed) return;
                              if (error) {
                                  close(connection);
                                  return;
                              }
                              asio::error_code ignored;
                              connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
                              connection->sentRefusal = true;
                              // One read at a time: a read still under way drains on its return.
                              if (!connection->reading) drain(connection);
                          });
        std::weak_ptr<Connection> weak = connection;
        connection->cancelLinger = scheduler->schedule(lingerTime, [this, weak] {
            asio::post(io, [this, weak] {
                if (auto connection = weak.lock(); connection && !connection->closed) close(connection);
            });
        });
    }

    void drain(const std::shared_ptr<Connection>& connection, std::size_t drained = 0) {
        if (drained > lingerBytes) {
            close(connection);
            return;
        }
        connection->reading = true;
        connection->socket.async_read_some(
            asio::buffer(connection->readBuffer.get(), requestReadSize),
            [this, connection, drained](const asio::error_code& error, std::size_t count) {
                connection->reading = false;
                if (connection->closed) return;
                if (error || drained + count > lingerBytes) {
                    close(connection);
                } else {
                    drain(connection, drained + count);
                }
            });
    }

    void close(const std::shared_ptr<Connection>& connection) {
        if (connection->closed) return;
        connection->closed = true;
        if (connection->cancelTimeout) connection->cancelTimeout();
        if (connection->cancelHeadTimeout) connection->cancelHeadTimeout();
        if (connection->cancelLinger) connection->cancelLinger();
        if (connection->exchange) connection->exchange->cancel();
        // Counted out before the peer can see the close.
        if (connections.erase(connection.get()) > 0 && connection->lingering) --lingeringCount;
        openCount.store(activeCount());
        asio::error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
    }

    void setBoundPort(std::optional<std::uint16_t> port) {
        std::lock_guard lock(portLock);
        boundPort = port;
    }

    Handler handler;
    HeadCheck headCheck;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::thread_pool pool;
    std::shared_ptr<AutomationTimerScheduler> scheduler;
    std::thread thread;

    // Touched only on the server's thread.
    std::unique_ptr<tcp::acceptor> listener;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
    std::uint64_t generation = 0;
    std::uint64_t acceptedCount = 0;
    std::size_t lingeringCount = 0;

    mutable std::mutex portLock;
    std::optional<std::uint16_t> boundPort;

    std::atomic<std::int64_t> maxBodySize{1048576};
    std::atomic<double> requestTimeoutSeconds{30.0};
    std::atomic<double> headerTimeoutSeconds{5.0};
    std::atomic<std::size_t> maxConnections{32};
    std::atomic<std::size_t> openCount{0};
};

AutomationHTTPServer::AutomationHTTPServer(Handler handler) : AutomationHTTPServer(std::move(handler), Options{}) {}

AutomationHTTPServer::AutomationHTTPServer(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

AutomationHTTPServer::~AutomationHTTPServer() = default;

std::uint16_t AutomationHTTPServer::start(std::optional<std::uint16_t> preferredPort) { return impl_->start(preferredPort); }

void AutomationHTTPServer::stop() { impl_->stop(); }

std::optional<std::uint16_t> AutomationHTTPServer::port() const {
    std::lock_guard lock(impl_->portLock);
    return impl_->boundPort;
}

std::int64_t AutomationHTTPServer::maxBodySize() const { return impl_->maxBodySize.load(); }
void AutomationHTTPServer::setMaxBodySize(std::int64_t bytes) { impl_->maxBodySize.store(bytes); }
std::chrono::duration<double> AutomationHTTPServer::requestTimeout() const {
    return std::chrono::duration<double>(impl_->requestTimeoutSeconds.load());
}
void AutomationHTTPServer::setRequestTimeout(std::chrono::duration<double> timeout) {
    impl_->requestTimeoutSeconds.store(timeout.count());
}
std::chrono::duration<double> AutomationHTTPServer::headerTimeout() const {
    return std::chrono::duration<double>(impl_->headerTimeoutSeconds.load());
}
void AutomationHTTPServer::setHeaderTimeout(std::chrono::duration<double> timeout) {
    impl_->headerTimeoutSeconds.store(timeout.count());
}
std::size_t AutomationHTTPServer::maxConnections() const { return impl_->maxConnections.load(); }
void AutomationHTTPServer::setMaxConnections(std::size_t count) { impl_->maxConnections.store(count); }
std::size_t AutomationHTTPServer::connectionCount() const { return impl_->openCount.load(); }

}  // namespace automation

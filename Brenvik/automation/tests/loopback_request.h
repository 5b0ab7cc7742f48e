#pragma once
// One raw HTTP request to the app's automation server on a fresh connection, from a thread of
// its own while the test's virtual main queue runs the calls it reaches.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "qt_test_support.h"

namespace brenvik::automation::loopback {

// The whole response.
inline std::string roundTrip(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), 0);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return response;
}

inline std::string ask(testing::VirtualMainQueue& main, std::uint16_t port, const std::string& request) {
    std::atomic<bool> done{false};
    std::string response;
    std::thread client([&] {
        response = roundTrip(port, request);
        done = true;
        // Wakes the main queue, which looks at its condition when work arrives.
        cg::platform::mainQueue()->async([] {});
    });
    EXPECT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(20))) << request;
    client.join();
    return response;
}

// A tool call as brenvik-cli posts it.
inline std::string toolCall(const std::string& token, const std::string& body) {
    return "POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nX-Brenvik-Client: cli\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace brenvik::automation::loopback

#pragma once
// File-descriptor helpers of the blocklist readers (the table and the service's private copies).

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace cg::blocklist_io {

// Closes the descriptor it holds (a negative one is none).
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads count bytes at offset, retrying short reads; fewer at the end of the file, -1 on an error.
inline ssize_t preadFully(int fd, void* buffer, std::size_t count, off_t offset) {
    std::size_t done = 0;
    auto* p = static_cast<unsigned char*>(buffer);
    while (done < count) {
        ssize_t n = ::pread(fd, p + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace cg::blocklist_io

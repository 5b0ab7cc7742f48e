#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

namespace cg::platform {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string temporaryName(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
           "-" + std::to_string(rd());
}

std::error_code writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return lastError();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::error_code writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode) {
    return writeFileAtomically(path, bytes, mode, std::nullopt);
}

std::error_code writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t mode,
                                    const std::optional<FileOwner>& owner) {
    return writeFileAtomically(path, [bytes](const FileChunkWriter& write) { return write(bytes); }, mode, owner);
}

std::error_code writeFileAtomically(const fs::path& path, const std::function<bool(const FileChunkWriter& write)>& produce,
                                    mode_t mode, const std::optional<FileOwner>& owner) {
    fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path tmp = folder / temporaryName(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return lastError();
    // The umask may have narrowed the mode; set it exactly before any byte lands.
    if (::fchmod(fd, mode) != 0 || (owner && ::fchown(fd, owner->uid, owner->gid) != 0)) {
        auto ec = lastError();
        ::close(fd);
        ::unlink(tmp.c_str());
        return ec;
    }
    std::error_code ec;
    bool produced = false;
    try {
        produced = produce([&](std::string_view bytes) {
            if (!ec) ec = writeAll(fd, bytes);
            return !ec;
        });
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (!produced && !ec) ec = std::make_error_code(std::errc::operation_canceled);
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = lastError();
    if (ec) {
        ::unlink(tmp.c_str());
        return ec;
    }
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

ReadResult readRegularFile(const fs::path& path, std::uint64_t maxBytes) {
    ReadResult result;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        result.error = (errno == ENOENT || errno == ENOTDIR) ? ReadError::notFound
                       : errno == ELOOP                      ? ReadError::notRegularFile
                                                             : ReadError::ioError;
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        result.error = ReadError::ioError;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        result.error = ReadError::notRegularFile;
        return result;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        result.error = ReadError::tooLarge;
        return result;
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            result.error = ReadError::ioError;
            return result;
        }
        if (n == 0) break;
        // The file may grow after fstat; the cap holds on what is actually read.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            result.error = ReadError::tooLarge;
            return result;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.bytes = std::move(data);
    return result;
}

std::error_code ensureDirectory(const fs::path& path, mode_t mode) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return {};
    if (path.has_parent_path() && path.parent_path() != path) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return ec;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return lastError();
    ::chmod(path.c_str(), mode);
    return {};
}

std::error_code removeFileIfPresent(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastError();
    return {};
}

std::optional<fs::path> moveAside(const fs::path& path, std::string_view label, std::error_code& ec) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    const std::string base = path.string() + "." + std::string(label) + "-" + stamp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path target = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) {
            ec = lastError();
            return std::nullopt;
        }
    }
    ec = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

}  // namespace cg::platform

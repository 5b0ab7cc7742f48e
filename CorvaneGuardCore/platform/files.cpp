/*
 * Writes, reads, restricts and tidies files through system calls. A write goes to a temporary file
 * in the target's folder, is flushed, and is then renamed over the target, so a reader sees the
 * old content or the new, not a mix. The temporary's name carries the writer's process id, by
 * which removeLeftoverTemporaries tells another process's remains from a write under way here.
 * Reading checks the opened file rather than its path and holds to a size cap.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

namespace cg::platform {

namespace fs = std::filesystem;

namespace {

// Call this before any cleanup, since close and unlink may overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// ".<name>.tmp-"; the writer's pid follows it.
std::string temporaryPrefix(const fs::path& path) { return "." + path.filename().string() + ".tmp-"; }

std::string temporaryName(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    // For a.json and pid 42 this gives .a.json.tmp-42-0- and a random number. The counter
    // separates writers within one process.
    return temporaryPrefix(path) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(rd());
}

std::error_code writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // write may take only part: of 10 bytes perhaps 4, and the loop goes on with the other 6.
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
    // It must share the target's folder because rename cannot cross file systems.
    fs::path tmp = folder / temporaryName(path);
    // O_EXCL fails when the name exists, even as a symbolic link, so nothing already there is
    // written to.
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
            // After a first failure later chunks are not written, and that error stands even if
            // produce ignores the false it gets.
            if (!ec) ec = writeAll(fd, bytes);
            return !ec;
        });
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Here produce gave up by itself; the target stays as it was.
    if (!produced && !ec) ec = std::make_error_code(std::errc::operation_canceled);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // a file with missing content.
    if (!ec && ::fsync(fd) != 0) ec = lastError();
    if (::close(fd) != 0 && !ec) ec = lastError();
    if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = lastError();
    if (ec) {
        ::unlink(tmp.c_str());
        return ec;
    }
    // Flushing the folder makes the rename itself last through a power cut. The new content is
    // already in place, so a failure here is not reported.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

ReadResult readRegularFile(const fs::path& path, std::uint64_t maxBytes) {
    ReadResult result;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. O_NOFOLLOW makes a link
    // as the last path component fail with ELOOP, reported as notRegularFile.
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
    // Reads to the end of the file rather than to st_size. An empty file gives an empty string,
    // not an error, and exactly maxBytes is still accepted.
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

// An existing folder keeps its permissions. When the folder is missing, mode goes to it alone;
// missing parents get the default permissions.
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

namespace {

// The kernel's form of an ACL: a version, then entries sorted by tag and, for named users, uid.
std::vector<std::uint8_t> aclBytes(std::optional<uid_t> reader, bool folder) {
    struct Entry {
        std::uint16_t tag;
        std::uint16_t permissions;
        std::uint32_t id;
    };
    const std::uint32_t none = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
    // Without a reader there are three entries, 4 + 3 * 8 = 28 bytes; with one, the named user and
    // the mask make five entries and 44 bytes. An ACL that names a user must have a mask, which
    // caps that user's rights.
    std::vector<Entry> entries = {{ACL_USER_OBJ, static_cast<std::uint16_t>(ACL_READ | ACL_WRITE | (folder ? ACL_EXECUTE : 0)), none}};
    if (reader) entries.push_back({ACL_USER, ACL_READ, static_cast<std::uint32_t>(*reader)});
    entries.push_back({ACL_GROUP_OBJ, 0, none});
    if (reader) entries.push_back({ACL_MASK, ACL_READ, none});
    entries.push_back({ACL_OTHER, 0, none});
    std::vector<std::uint8_t> bytes;
    auto put = [&bytes](auto value) {
        for (std::size_t i = 0; i < sizeof value; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    put(static_cast<std::uint32_t>(POSIX_ACL_XATTR_VERSION));
    for (const auto& e : entries) {
        put(e.tag);
        put(e.permissions);
        put(e.id);
    }
    return bytes;
}

}  // namespace

std::error_code limitReadersTo(const fs::path& path, std::optional<uid_t> reader) {
    // O_PATH: closing any other descriptor of a file drops every POSIX lock this process holds on
    // it, and SQLite keeps its locks on the open database and its index; an O_PATH close does
    // not. Such a descriptor is changed through its /proc link.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    // A missing file counts as success, as there is nothing to restrict.
    if (fd < 0) return errno == ENOENT ? std::error_code() : lastError();
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    struct stat st {};
    std::error_code ec;
    if (::fstat(fd, &st) != 0) {
        ec = lastError();
    } else if (S_ISDIR(st.st_mode)) {
        const auto bytes = aclBytes(reader, true);
        // A default ACL shapes what is created in the folder later; the folder's own access and
        // the files already in it do not change.
        if (::setxattr(link.c_str(), "system.posix_acl_default", bytes.data(), bytes.size(), 0) != 0) ec = lastError();
    } else if (!S_ISREG(st.st_mode)) {
        // O_PATH with O_NOFOLLOW opens a symbolic link itself, so links end here too.
        ec = std::make_error_code(std::errc::invalid_argument);
    } else if (reader) {
        // The mode first: it alone already shuts others out should the ACL be refused.
        const auto bytes = aclBytes(reader, false);
        // Once the ACL is set, the mode's group bits show its mask: 0640 is seen although the
        // owning group's entry grants nothing.
        if (::chmod(link.c_str(), 0640) != 0 ||
            ::setxattr(link.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
            ec = lastError();
        }
    } else if ((::removexattr(link.c_str(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) ||
               ::chmod(link.c_str(), 0600) != 0) {
        // The ACL is removed before the chmod because, while it exists, chmod changes its mask and
        // leaves the named user's entry in place. Having no ACL (ENODATA) or no support for them
        // (ENOTSUP) is not an error.
        ec = lastError();
    }
    ::close(fd);
    return ec;
}

std::error_code removeFileIfPresent(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastError();
    return {};
}

std::size_t removeLeftoverTemporaries(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string prefix = temporaryPrefix(path);
    // The closing dash matters: with pid 42, names with tmp-42- are kept, as this process may
    // still be writing them, while tmp-421- is collected. Call this only when no other process is
    // writing path, since its temporary would be taken too.
    const std::string own = prefix + std::to_string(::getpid()) + "-";
    std::error_code ec;
    // Gathered first so that deleting does not disturb the directory walk.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.rfind(own, 0) == 0) continue;
        std::error_code typeError;
        const auto type = it->symlink_status(typeError).type();
        if (!typeError && (type == fs::file_type::regular || type == fs::file_type::symlink)) leftovers.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& leftover : leftovers) removed += ::unlink(leftover.c_str()) == 0;
    return removed;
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
        // RENAME_NOREPLACE refuses an existing target in the same step, so a file set aside
        // earlier is not overwritten. A taken name is tried again with -1, then -2, up to -99; an
        // error other than EEXIST ends the search.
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

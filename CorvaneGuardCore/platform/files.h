#pragma once
// File primitives with the safety rules the whole core relies on: atomic replacement with the
// final mode set before any byte is written, and bounded reads of regular files only.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cg::platform {

// Writes bytes to a temporary file beside path (created with mode), fsyncs it, renames it over
// path and fsyncs the folder. On failure the old file is untouched and the error is returned.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// The owner a replacement file gets before any byte is written (root writing into a user's folder).
struct FileOwner {
    uid_t uid;
    gid_t gid;
};
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                    const std::optional<FileOwner>& owner);

// The same with the bytes made while they are written, so a large file is never held whole:
// produce hands each piece, in order, to the writer it gets (which returns false once a write
// failed) and returns false to give the file up. A file given up, or whose write failed, is
// removed and the old one stays; giving up without a failed write returns operation_canceled.
using FileChunkWriter = std::function<bool(std::string_view bytes)>;
std::error_code writeFileAtomically(const std::filesystem::path& path,
                                    const std::function<bool(const FileChunkWriter& write)>& produce, mode_t mode,
                                    const std::optional<FileOwner>& owner);

enum class ReadError { none, notFound, notRegularFile, tooLarge, ioError };

struct ReadResult {
    std::optional<std::string> bytes;
    ReadError error = ReadError::none;
    explicit operator bool() const { return bytes.has_value(); }
};

// Reads a regular file of at most maxBytes, opened without blocking and without following a
// final symlink, so a FIFO or a link planted under the name is refused rather than followed.
ReadResult readRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes);

// Creates the folder and missing parents; the last component gets mode.
std::error_code ensureDirectory(const std::filesystem::path& path, mode_t mode = 0755);

// Who besides root may read a file of the filter host's: one user, through an access ACL that
// names them (mode 0640, group and others nothing), or nobody (0600, no ACL). On a folder this is
// the default ACL its new files inherit (masked by the mode each is created with); the folder's
// own mode stays. A link is refused; a missing path is no error.
std::error_code limitReadersTo(const std::filesystem::path& path, std::optional<uid_t> reader);

// Removes a file; a missing file is not an error.
std::error_code removeFileIfPresent(const std::filesystem::path& path);

// Removes the temporary files that atomic writes of path by other processes left beside it, as a
// process killed mid-write does (files and links only; this process's own are kept, one of them
// may be in the making). Gives how many went.
std::size_t removeLeftoverTemporaries(const std::filesystem::path& path);

// Renames a file to "<path>.<label>-<UTC time>" (with a number added if that exists), never
// replacing an older copy. The new path, or nothing with ec set.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path, std::string_view label,
                                               std::error_code& ec);

}  // namespace cg::platform

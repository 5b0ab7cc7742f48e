/*
 * Parses URLs by hand and keeps an endpoint record (URL, token, enabled flag, protocol version,
 * optional process id and app version) in a small JSON file that other processes can pick up.
 * Writing goes through toJSON into a private temporary file, which is then renamed over the
 * target, so a reader finds either the old content or the new, not half of one. Reading checks the
 * opened file's type and size before decoding it and handing the value to fromJSON, and reports a
 * refusal as text instead of throwing for malformed content.
 */
#include "automation/endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

namespace automation {

namespace {

// The file is a few hundred bytes; anything far larger is not ours.
constexpr off_t maxEndpointFileSize = 64 * 1024;

// Picks up errno when called, so it must follow the failed system call with nothing in between
// that could change errno.
std::system_error lastError(const std::string& what) { return std::system_error(errno, std::generic_category(), what); }

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Creates missing folders from the outermost down with mode 0700; existing ones are left alone.
void createMissingFolders(const std::filesystem::path& folder) {
    // Ends the recursion for a relative path: "a/b" goes to "a" and then to an empty parent.
    if (folder.empty()) return;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return;
    createMissingFolders(folder.parent_path());
    // mkdir makes one level only, hence the parent first. EEXIST is accepted because another
    // process may create the folder after the check above; the next check catches a plain file
    // holding that name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw lastError("Couldn't create " + folder.string());
    if (!std::filesystem::is_directory(folder, ec)) {
        throw std::system_error(std::make_error_code(std::errc::not_a_directory), folder.string());
    }
}

// Sole owner of a descriptor, closed on every way out of a scope. Copying is disabled because two
// owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// write() may take only part of the bytes, so the loop drops what was taken and goes on. A signal
// before any byte was written is no error, just a retry.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw lastError("Couldn't write the endpoint file");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::optional<AutomationURL> AutomationURL::parse(std::string_view text) {
    for (char c : text) {
        // Without the cast, bytes above 0x7f would be negative where char is signed and would be
        // refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            return std::nullopt;
        }
    }
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    AutomationURL url;
    for (std::size_t i = 0; i < schemeEnd; ++i) {
        if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;
        url.scheme += static_cast<char>(text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]);
    }
    std::string_view rest = text.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    // The path keeps its leading delimiter along with any query and fragment, and is empty when
    // the authority ends the text.
    url.path = authorityEnd == std::string_view::npos ? "" : std::string(rest.substr(authorityEnd));
    // Drops user information up to the last "@", so "a@b@host" leaves "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address has colons of its own, so its end is the "]". "[::1]:80" gives host
    // "[::1]", brackets kept, and ":80" for the port step; anything but a port after the bracket
    // is refused.
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && !authority.starts_with(":")) return std::nullopt;
    } else {
        // Splits at the first colon. "host:80:90" therefore leaves "80:90" as digits, which the
        // digit check refuses.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        authority = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (host.empty()) return std::nullopt;
    url.host = std::string(host);
    if (authority.starts_with(":")) {
        const std::string_view digits = authority.substr(1);
        // "host:" with nothing after the colon is accepted and leaves the port unset.
        if (!digits.empty()) {
            std::uint64_t port = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                port = port * 10 + static_cast<std::uint64_t>(c - '0');
                // Checking after each digit keeps the value within 32 bits, so the next
                // multiplication by ten can't overflow the 64-bit variable however long the text
                // is.
                if (port > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
            }
            url.port = static_cast<std::uint32_t>(port);
        }
    }
    return url;
}

std::string AutomationEndpoint::urlForPort(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::filesystem::path AutomationEndpoint::fileURL(std::string_view bundleIdentifier,
                                                  const std::filesystem::path& homeDirectory) {
    return homeDirectory / ".local" / "share" / std::string(bundleIdentifier) / std::string(AutomationProtocol::endpointFileName);
}

AutomationJSON AutomationEndpoint::toJSON() const {
    AutomationJSON::Object members{
        {"url", url}, {"token", token}, {"enabled", enabled}, {"protocolVersion", protocolVersion}};
    // Absent optional values are left out of the object, not written as null; fromJSON treats both
    // forms alike.
    if (pid) members.emplace("pid", static_cast<std::int64_t>(*pid));
    if (appVersion) members.emplace("appVersion", *appVersion);
    return AutomationJSON(std::move(members));
}

// Throws JSONDecodingError for a missing required key or a wrong type. Keys it doesn't look up are
// ignored, so extra members do no harm.
AutomationEndpoint AutomationEndpoint::fromJSON(const AutomationJSON& value) {
    if (!value.objectValue()) throw JSONDecodingError("The endpoint must be a JSON object");
    // Returns a reference into the given value, which must stay alive while it is used.
    auto member = [&](std::string_view key) -> const AutomationJSON& {
        const AutomationJSON* found = value.find(key);
        if (!found) throw JSONDecodingError("Missing key \"" + std::string(key) + "\"");
        return *found;
    };
    auto text = [&](std::string_view key) {
        const std::string* found = member(key).stringValue();
        if (!found) throw JSONDecodingError("Key \"" + std::string(key) + "\" must be a string");
        return *found;
    };
    AutomationEndpoint endpoint;
    endpoint.url = text("url");
    endpoint.token = text("token");
    auto enabled = member("enabled").boolValue();
    // Tests whether a boolean was found, not whether it is true: "enabled": false passes.
    if (!enabled) throw JSONDecodingError("Key \"enabled\" must be a boolean");
    endpoint.enabled = *enabled;
    auto version = member("protocolVersion").intValue();
    if (!version) throw JSONDecodingError("Key \"protocolVersion\" must be an integer");
    endpoint.protocolVersion = *version;
    if (const AutomationJSON* pid = value.find("pid"); pid && !pid->isNull()) {
        auto number = pid->intValue();
        // The range is checked before the narrowing cast, so 2147483648 is refused and can't wrap
        // to a negative id.
        if (!number || *number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max()) {
            throw JSONDecodingError("Key \"pid\" must be a 32-bit integer");
        }
        endpoint.pid = static_cast<std::int32_t>(*number);
    }
    if (const AutomationJSON* version = value.find("appVersion"); version && !version->isNull()) {
        if (!version->stringValue()) throw JSONDecodingError("Key \"appVersion\" must be a string");
        endpoint.appVersion = *version->stringValue();
    }
    return endpoint;
}

// Two outcomes return nullopt: with an empty problem there is no such file, with a text in it
// something is there but was refused. The problem pointer may be null.
std::optional<AutomationEndpoint> AutomationEndpoint::read(const std::filesystem::path& path, std::string* problem) {
    const auto refuse = [problem](std::string why) -> std::optional<AutomationEndpoint> {
        if (problem) *problem = std::move(why);
        return std::nullopt;
    };
    if (problem) problem->clear();
    // No final symlink is followed and a FIFO under the name never blocks the reader.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // Also the result when a folder on the way is missing. ELOOP below is what O_NOFOLLOW
        // gives for a symlink as the last component.
        if (errno == ENOENT) return std::nullopt;
        return refuse(errno == ELOOP ? "it is a symbolic link" : std::generic_category().message(errno));
    }
    struct stat info {};
    // Inspects the open descriptor, not the path, so the checks hold for the very file that is
    // read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return refuse(std::generic_category().message(errno));
    if (!S_ISREG(info.st_mode)) return refuse("it is not a regular file");
    if (info.st_size > maxEndpointFileSize) return refuse("it is larger than " + std::to_string(maxEndpointFileSize) + " bytes");
    std::string bytes;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return refuse(std::generic_category().message(errno));
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        // The file can grow after fstat, so the limit is enforced again on what was really read.
        // Exactly 65536 bytes still pass, as above.
        if (bytes.size() > static_cast<std::size_t>(maxEndpointFileSize)) {
            return refuse("it is larger than " + std::to_string(maxEndpointFileSize) + " bytes");
        }
    }
    try {
        return fromJSON(AutomationJSON::decode(bytes));
    } catch (const JSONDecodingError&) {
        return refuse("it is not a valid endpoint file");
    }
}

void AutomationEndpoint::write(const std::filesystem::path& path) const {
    const AutomationJSON json = toJSON();
    // Checked before the disk is touched, so a record that can't be encoded leaves the old file as
    // it was.
    if (!json.isEncodable()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "Couldn't encode the endpoint");
    const std::string bytes = json.encodedData(true) + "\n";

    // A bare file name has an empty parent; "." gives the temporary file and the final folder
    // flush a real folder to work in.
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    createMissingFolders(folder);

    // The temporary file sits beside the target because rename can't cross filesystems. mkostemp
    // replaces the six trailing X in place, which is why it gets a writable, NUL-terminated copy.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp creates the file 0600; the mode is then checked before the token goes in.
    FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) throw lastError("Couldn't create a temporary endpoint file in " + folder.string());
    const std::string temporary(name.data());
    try {
        if (::fchmod(fd.get(), 0600) != 0) throw lastError("Couldn't restrict the endpoint file");
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) throw lastError("Couldn't inspect the endpoint file");
        // The mask also covers the setuid, setgid and sticky bits. The check matters because some
        // filesystems accept a mode change without keeping it.
        if ((info.st_mode & 07777) != 0600 || info.st_uid != ::geteuid()) {
            throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                    "The endpoint file could not be made private");
        }
        writeAll(fd.get(), bytes);
        // Flushed before the rename; otherwise a crash could leave the target's name on a file
        // whose content never reached the disk.
        if (::fsync(fd.get()) != 0) throw lastError("Couldn't flush the endpoint file");
        // release() gives up ownership first, so the destructor doesn't close the same number
        // again, when it might already belong to another file.
        if (::close(fd.release()) != 0) throw lastError("Couldn't close the endpoint file");
        // Swaps the new file in as one step. A symlink at the target name is itself replaced, not
        // followed.
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw lastError("Couldn't replace " + path.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushing the folder makes the rename itself durable. Failure is ignored, since the new file
    // is already in place.
    if (folderFd.get() >= 0) ::fsync(folderFd.get());
}

}  // namespace automation

#pragma once
// The network and file work of the blocklist road: the address probe, the capped download into
// a private temporary file, the digest and verification of a prebuilt list, local compilation
// with the core's compiler, and the atomic replacement of an installed file.
//
// Every operation blocks its thread and throws BlocklistError; callers run them off the main
// thread. Downloads go over https only (plain http only between loopback addresses), every
// redirect is checked by the same rule, and byte caps count the bytes actually received.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blocklist/blocklist_catalog.h"
#include "blocklist/blocklist_compiler.h"
#include "blocklist/blocklist_custom_list.h"
#include "flow/blocklist_subscription.h"

namespace brenvik::services {

// The failures the user is told about in the blocklist screens, with their texts.
class BlocklistInstallError {
public:
    enum class Kind { http, notABlocklist, notAvailable, tooLarge, damaged, tooManyEntries, noEntries, invalidURL };

    static BlocklistInstallError http(int status) { return {Kind::http, status, {}}; }
    static BlocklistInstallError notABlocklist(cg::BlocklistPreview::Problem problem) { return {Kind::notABlocklist, 0, problem}; }
    static BlocklistInstallError notAvailable() { return {Kind::notAvailable, 0, {}}; }
    static BlocklistInstallError tooLarge() { return {Kind::tooLarge, 0, {}}; }
    static BlocklistInstallError damaged() { return {Kind::damaged, 0, {}}; }
    static BlocklistInstallError tooManyEntries() { return {Kind::tooManyEntries, 0, {}}; }
    static BlocklistInstallError noEntries() { return {Kind::noEntries, 0, {}}; }
    static BlocklistInstallError invalidURL() { return {Kind::invalidURL, 0, {}}; }

    Kind kind() const { return kind_; }
    int httpStatus() const { return status_; }
    cg::BlocklistPreview::Problem problem() const { return problem_; }

    std::string errorDescription() const;
    // The case name, with its value in parentheses when it has one: "http(404)", "tooLarge".
    std::string printedForm() const;

    bool operator==(const BlocklistInstallError& other) const;

private:
    BlocklistInstallError(Kind kind, int status, cg::BlocklistPreview::Problem problem)
        : kind_(kind), status_(status), problem_(problem) {}
    Kind kind_;
    int status_;
    cg::BlocklistPreview::Problem problem_;
};

// Anything that ends a probe, a download or an install: an install error, a transfer error, a
// cancellation, or a file-system or file-format error.
class BlocklistError : public std::exception {
public:
    enum class Kind { install, transfer, cancelled, file };

    static BlocklistError install(BlocklistInstallError error);
    static BlocklistError transfer(std::string description, std::string printedForm);
    static BlocklistError cancelled();
    static BlocklistError file(std::string description, std::string printedForm);

    Kind kind() const { return kind_; }
    bool isCancellation() const { return kind_ == Kind::cancelled; }
    const std::optional<BlocklistInstallError>& installError() const { return installError_; }
    // What the screens show.
    const std::string& localizedDescription() const { return description_; }
    // What the log shows.
    const std::string& printedForm() const { return printed_; }
    const char* what() const noexcept override { return printed_.c_str(); }

private:
    BlocklistError(Kind kind, std::optional<BlocklistInstallError> installError, std::string description, std::string printed)
        : kind_(kind), installError_(installError), description_(std::move(description)), printed_(std::move(printed)) {}
    Kind kind_;
    std::optional<BlocklistInstallError> installError_;
    std::string description_;
    std::string printed_;
};

struct BlocklistURLCheck {
    std::string url;
    cg::BlocklistPreview preview;
    std::optional<std::int64_t> totalBytes;
    bool isWholeFile = false;
    bool operator==(const BlocklistURLCheck&) const = default;
};

// Stops a running transfer from any thread, before, during or after it.
class BlocklistCancellation {
public:
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // For the transfer: registers the wake-up of its event loop; false when already cancelled.
    bool attach(std::function<void()> wake);
    void detach();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::function<void()> wake_;
};

struct BlocklistTransferOptions {
    // Trusted in place of the system's authorities. Tests only: their loopback server's CA.
    std::optional<std::string> certificateAuthorityPEM;
    // Where downloads are written; empty means the system's temporary folder.
    std::filesystem::path temporaryFolder;
    // How long a request may sit without receiving anything.
    std::chrono::seconds requestTimeout{30};
};

class BlocklistDownloader {
public:
    static constexpr std::int64_t customListByteLimit = 64'000'000;
    static constexpr std::size_t probeByteCount = 65'536;
    static constexpr std::int64_t localEntryLimit = 4'000'000;
    static constexpr std::size_t readChunk = 1'048'576;
    static constexpr const char* temporaryFilePrefix = "brenvik-blocklist-";

    using Progress = std::function<void(std::optional<double>)>;

    explicit BlocklistDownloader(BlocklistTransferOptions options = {});
    const BlocklistTransferOptions& options() const { return options_; }
    std::filesystem::path temporaryFolder() const;

    // Reads at most the first 65,536 bytes of the list and classifies them.
    BlocklistURLCheck checkURL(const std::string& url, BlocklistCancellation* cancellation = nullptr) const;

    // Fetches the whole file into a new temporary file (mode 0600) that the caller owns. More
    // than maxBytes received ends it with tooLarge. A failed or cancelled download leaves no file.
    // onProgress gets the fraction when the size is known, else nothing; it runs on this thread.
    std::filesystem::path download(const std::string& url, std::int64_t maxBytes, const Progress& onProgress,
                                   BlocklistCancellation& cancellation) const;

    static std::string sha256Hex(const std::filesystem::path& file);
    // Size, then digest, then entry count against the release; damaged on any difference.
    static void verify(const std::filesystem::path& file, const cg::BlocklistRelease& release);
    // A downloaded list from an address, compiled into its final file.
    static cg::BlocklistCompiler::Result compile(const std::filesystem::path& source, const std::filesystem::path& destination,
                                                 const cg::BlocklistSubscription& subscription, double date);
    // Several downloaded sources compiled into one list, in order.
    static cg::BlocklistCompiler::Result compile(const std::vector<std::filesystem::path>& sources,
                                                 const std::filesystem::path& destination,
                                                 const cg::BlocklistCompiler::Output& output);
    // Copies source beside destination, then renames it over destination. Source stays.
    static void replaceFile(const std::filesystem::path& destination, const std::filesystem::path& source);

    // https, or http between loopback addresses: a redirect from elsewhere to plain http is
    // refused even when it points at this computer.
    static bool isAllowedAddress(const std::string& url, const std::string* redirectedFrom = nullptr);

private:
    BlocklistTransferOptions options_;
};

}  // namespace brenvik::services

#pragma once
// The encrypted settings file shared by the app and the filter host.
//
// Layout (no header, no tag): bytes 0-15 are a random IV drawn anew for every write, the rest is
// the AES-256-CBC ciphertext (PKCS#7) of the compact UTF-8 JSON text of one object. The key is
// the 32 bytes of the build's key string, used as they are.
//
// How callers use it:
//   - readSettings(error) gives the whole dictionary. With no file it gives nothing and leaves
//     error empty; when a file exists but cannot be read, decrypted or parsed it gives nothing
//     and says why in error. A caller must not treat that second case as "no settings".
//   - updateSettings(change, error) is the read-change-write of the whole dictionary. It holds a
//     lock in this process and a flock on "<file>.lock" beside the file for the whole sequence,
//     so concurrent updates from threads or from the other process never lose each other's
//     changes. change gets the current dictionary (empty when there is no file) and returns
//     true to have it written, false to write nothing. An exception thrown by change leaves
//     the file as it was and reaches the caller.
//   - A file that can never be read (it does not decrypt or parse, or is a link, not a regular
//     file, or over the size cap) is renamed to "<file>.unreadable-<UTC time>" (logged, path in
//     error.movedAsideTo, announced once in this process) and the update goes on from an empty
//     dictionary, as with no file: the change is saved in a new file. A read that fails for a
//     passing reason (I/O, no descriptors) touches nothing and fails that update only.
//   - Every failure to write returns false with the reason in error; the file then stays as it
//     was. A dictionary whose file would be larger than the reader accepts is refused. Nothing
//     here ever logs or returns the key.
//   - readSettings() and writeSettings(dictionary) are the plain forms: nothing / false on any
//     failure, with the reason only in the log.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/notification_center.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace cg {

// The settings cipher: AES-256-CBC, PKCS#7, a fresh 16-byte IV in front of every ciphertext.
class AES {
public:
    enum class Error { invalidKeySize, generateRandomIVFailed, encryptionFailed, decryptionFailed, dataToStringFailed };

    class Failure : public std::exception {
    public:
        explicit Failure(Error error) : error_(error) {}
        Error error() const { return error_; }
        // The case name, as log lines show it.
        const char* what() const noexcept override;

    private:
        Error error_;
    };

    static constexpr std::ptrdiff_t ivSize = 16;
    // PKCS#7 padding, CBC mode.
    static constexpr std::uint32_t options = 1;

    // Throws Failure(invalidKeySize) unless the key string is exactly 32 bytes.
    explicit AES(std::string_view key);
    ~AES();
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

    // IV followed by the ciphertext. Throws generateRandomIVFailed or encryptionFailed.
    std::vector<std::uint8_t> encrypt(platform::crypto::ByteView plaintext) const;
    // The same for a plaintext given in pieces, encrypted in order without being gathered.
    std::vector<std::uint8_t> encrypt(std::span<const platform::crypto::ByteView> plaintext) const;
    // The same from a plaintext made while it is encrypted, handed to sink in pieces of at most
    // chunkSize bytes as they are made; false as soon as sink returns false. Throws as encrypt does.
    bool encrypt(const platform::crypto::PlaintextWriter& plaintext, std::size_t chunkSize,
                 const std::function<bool(platform::crypto::ByteView)>& sink) const;
    // The length of what encrypt makes of a plaintext of that many bytes.
    static std::uint64_t encryptedSize(std::uint64_t plaintextSize);
    // The plaintext as UTF-8 text. Throws decryptionFailed or dataToStringFailed.
    std::string decrypt(platform::crypto::ByteView data) const;
    // Replaces the first 16 bytes of buffer (at least 16 long) with random bytes.
    void generateRandomIV(std::vector<std::uint8_t>& buffer) const;

private:
    std::vector<std::uint8_t> key_;
};

std::string_view errorName(AES::Error error);

// Text that JSON writes as it stands (printable ASCII without a quote or a backslash), so a
// writer may copy it between quotes instead of dumping it.
bool isPlainJSONText(std::string_view text);

// nlohmann::json::parse(text, nullptr, false), with the long plain strings of the top object (the
// stored lists, base64 texts of many megabytes) taken as they stand: the parser reads a string a
// byte at a time, and a 35 MB list cost a second at every read of the file.
nlohmann::json parseSettingsText(std::string_view text);

struct SettingsFileError {
    enum class Kind {
        none,
        unreadable,           // the file exists but could not be read for a passing reason (I/O)
        refused,              // a link, not a regular file, or larger than the cap: never readable as it is
        decryptionFailed,     // wrong key, damage, too short
        dataToStringFailed,   // decrypted bytes are not UTF-8
        notJSON,              // decrypted text is not JSON or is a bare value
        notObject,            // the JSON is an array
        serialisationFailed,  // the dictionary to write is not a JSON object
        encryptionFailed,     // no random IV or a cipher failure
        lockFailed,           // the lock file beside the settings could not be opened or locked
        writeFailed,          // the file could not be replaced
        tooLarge,             // the file written would be larger than a reader accepts
        movedAside,           // a stored value could not be read and was kept aside; nothing written
    };
    Kind kind = Kind::none;
    std::string description;
    // Where updateSettings moved an unreadable file before it wrote; empty otherwise. Set also
    // when the update then succeeded.
    std::filesystem::path movedAsideTo;
    // How messages name the file the write failed on; empty: the settings file. The preferences
    // file's writes answer with the same error.
    std::string fileName;

    explicit operator bool() const { return kind != Kind::none; }
    // The file can never be read as it is (damage, another key, not a regular file, too large),
    // as opposed to a passing failure; an update moves such a file aside.
    bool isDamaged() const {
        return kind == Kind::decryptionFailed || kind == Kind::dataToStringFailed || kind == Kind::notJSON ||
               kind == Kind::notObject || kind == Kind::refused;
    }
};

// What every screen and tool says of a change the file did not take: "<change> could not be
// saved in the settings file (<why>), so the change is not in effect."
std::string unsavedChangeMessage(std::string_view change, const SettingsFileError& error);

class EncryptionService {
public:
    // The process's instance: the build's key string and the settings location of FileService.
    static EncryptionService& shared();

    static constexpr std::uint64_t kMaxFileSize = 64ull * 1024 * 1024;

    struct Options {
        // How the file is read; the platform's bounded read of a regular file when empty.
        std::function<platform::ReadResult(const std::filesystem::path&, std::uint64_t maxBytes)> readFile;
        // The largest file read or written.
        std::uint64_t maxFileSize = kMaxFileSize;
        // Where a file moved aside is announced (SettingsFileMovedAsideNotification, after the
        // locks are released); null: nowhere. The process's instance uses the default center.
        std::shared_ptr<NotificationCenter> center;
        // How long after its last change a file's times are taken to show the next one (they
        // move a clock tick at a time); until then readSettingsValues reads the file.
        std::chrono::nanoseconds timesSettleAfter = std::chrono::milliseconds(100);
    };

    EncryptionService(std::string keyString, std::function<std::filesystem::path()> settingsPath);
    EncryptionService(std::string keyString, std::function<std::filesystem::path()> settingsPath, Options options);
    ~EncryptionService();
    EncryptionService(const EncryptionService&) = delete;
    EncryptionService& operator=(const EncryptionService&) = delete;

    std::optional<nlohmann::json> readSettings();
    std::optional<nlohmann::json> readSettings(SettingsFileError& error);
    // The values under keys, as readSettings(error) gives them, for a look that acts on none of
    // them (a status call). While the file is the one this process last read whole and its
    // identity (device, inode, size, times, links) is unchanged, they come from the small values
    // kept of it: a 30 MB file is not decrypted again to say it is readable. A key whose value was
    // too large to keep, a file changed, replaced or written since, a file whose times are too
    // recent to show a change, or a failed read of this process since has the file read. Loads
    // that act on the settings use readSettings.
    std::optional<nlohmann::json> readSettingsValues(SettingsFileError& error, std::span<const std::string_view> keys);

    // Replaces the whole file with the dictionary (under the same locks as updateSettings).
    bool writeSettings(const nlohmann::json& dictionary);
    bool writeSettings(const nlohmann::json& dictionary, SettingsFileError& error);

    using Change = std::function<bool(nlohmann::json& settings)>;
    bool updateSettings(const Change& change, SettingsFileError& error);

    // A string value written into the file as it is made, never held whole (a list of a hundred
    // thousand rules): its length in bytes, and the writer that hands those bytes over in order.
    // The bytes are plain JSON text (no quote, backslash or control character).
    struct StreamedValue {
        std::uint64_t size = 0;
        platform::crypto::PlaintextWriter write;
        // Made from the change's own data alone (nothing of the stored value kept): a later
        // change that writes this key whole again needs nothing of what it stored.
        bool madeWhole = false;
    };
    using StreamedValues = std::map<std::string, StreamedValue, std::less<>>;
    // As updateSettings; a key the change files in streamed is written from its writer in place
    // of the string the change leaves under that key in settings.
    using StreamingChange = std::function<bool(nlohmann::json& settings, StreamedValues& streamed)>;
    // rewritten: keys the change streams whole. While the file is still the one this process last
    // wrote, and every value that write streamed was made whole and is among them, the file is
    // not read again: the change gets the other values as they were written, without those keys.
    // A list of 350,000 rules is then not decrypted and parsed at every add.
    bool updateSettingsStreaming(const StreamingChange& change, SettingsFileError& error,
                                 std::span<const std::string_view> rewritten = {});

    // The copy the last update of this process moved aside, or empty.
    std::filesystem::path lastMovedAside();

    // The cipher, created on first use; a key string of the wrong size stops the process.
    const AES& aes();
    std::filesystem::path settingsPath() const { return settingsPath_(); }

private:
    std::optional<nlohmann::json> readFile(const std::filesystem::path& path, SettingsFileError& error, bool log);
    bool updateLocked(const StreamingChange& change, SettingsFileError& error, std::span<const std::string_view> rewritten);
    // The settings as this process last wrote them, when the file is still that one and those
    // keys are all the values not kept here.
    std::optional<nlohmann::json> lastWrittenSettings(const std::filesystem::path& path,
                                                      std::span<const std::string_view> rewritten);
    void rememberWrite(const std::filesystem::path& path, const nlohmann::json& dictionary, const StreamedValues& streamed);
    void rememberFile(const std::array<std::int64_t, 6>& identity, const nlohmann::json& dictionary);
    void forgetFile();
    bool writeLocked(const std::filesystem::path& path, const nlohmann::json& dictionary, SettingsFileError& error,
                     const StreamedValues& streamed = {});

    std::string keyString_;
    std::function<std::filesystem::path()> settingsPath_;
    Options options_;
    std::once_flag aesOnce_;
    std::unique_ptr<AES> aes_;
    std::mutex updateMutex_;
    // Apart from updateMutex_: asking where a file went must not wait for a long write.
    std::mutex movedAsideMutex_;
    std::filesystem::path lastMovedAside_;
    // What the last write of this process left in the file, under updateMutex_: the file's
    // identity, the values it wrote from the dictionary, and the keys it streamed (not kept).
    struct LastWrite {
        std::array<std::int64_t, 6> identity{};
        nlohmann::json kept;
        std::vector<std::string> streamedKeys;
    };
    std::optional<LastWrite> lastWrite_;
    // The file as this process last read it whole: its identity, whether its times would show a
    // later change, its values but the large ones, and the keys of those. Apart from
    // updateMutex_: a status call must not wait for a long write.
    struct KnownFile {
        std::array<std::int64_t, 6> identity{};
        bool settled = false;
        nlohmann::json kept;
        std::vector<std::string> notKept;
    };
    std::mutex knownMutex_;
    std::optional<KnownFile> known_;
};

}  // namespace cg

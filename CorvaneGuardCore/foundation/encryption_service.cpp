#include "foundation/encryption_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <system_error>
#include <variant>

#include "foundation/file_service.h"
#include "foundation/json_text.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/files.h"

namespace cg {

namespace detail {
// Defined in the source that configure generates into the build tree.
std::string_view settingsKeyString();
}  // namespace detail

namespace fs = std::filesystem;
namespace crypto = platform::crypto;

namespace {

constexpr const char* kReadFailure = "❌❌❌❌❌ Critical: Error reading or decrypting app settings file: ";
constexpr const char* kWriteFailure = "❌❌❌❌❌ Critical: Error writing or encrypting app settings file: ";

// The compact text dump() writes for the settings object, in pieces: plain strings (stored lists
// are base64 texts of many megabytes) are used where they stand, values streamed are made as they
// are written, the rest is written into small texts of its own. The file is encrypted from the
// pieces, so the whole text is never gathered.
class SettingsText {
public:
    SettingsText(const nlohmann::json& dictionary, const EncryptionService::StreamedValues& streamed) {
        const auto dumped = [](const nlohmann::json& value) {
            return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        };
        std::string own = "{";
        for (auto it = dictionary.begin(); it != dictionary.end(); ++it) {
            if (it != dictionary.begin()) own += ',';
            own += dumped(nlohmann::json(it.key()));
            own += ':';
            const auto stream = streamed.find(it.key());
            if (stream != streamed.end()) {
                own += '"';
                add(std::move(own));
                own.clear();
                pieces_.push_back(&stream->second);
                own += '"';
            } else if (it->is_string() && isPlainJSONText(it->get_ref<const std::string&>())) {
                own += '"';
                add(std::move(own));
                own.clear();
                pieces_.push_back(crypto::asBytes(it->get_ref<const std::string&>()));
                own += '"';
            } else {
                own += dumped(*it);
            }
        }
        own += '}';
        add(std::move(own));
    }
    ~SettingsText() {
        for (auto& text : own_) crypto::secureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    }
    SettingsText(const SettingsText&) = delete;
    SettingsText& operator=(const SettingsText&) = delete;

    std::uint64_t size() const {
        std::uint64_t total = 0;
        for (const auto& piece : pieces_) {
            total += std::holds_alternative<crypto::ByteView>(piece) ? std::get<crypto::ByteView>(piece).size()
                                                                     : std::get<const EncryptionService::StreamedValue*>(piece)->size;
        }
        return total;
    }

    // Hands the text to feed in order; false when feed refused or a streamed value broke off or
    // did not make the length it promised.
    bool write(const std::function<bool(crypto::ByteView)>& feed) const {
        for (const auto& piece : pieces_) {
            if (const auto* bytes = std::get_if<crypto::ByteView>(&piece)) {
                if (!feed(*bytes)) return false;
                continue;
            }
            const auto& stream = *std::get<const EncryptionService::StreamedValue*>(piece);
            std::uint64_t made = 0;
            const bool written = stream.write([&](crypto::ByteView bytes) {
                made += bytes.size();
                return made <= stream.size && feed(bytes);
            });
            if (!written || made != stream.size) return false;
        }
        return true;
    }

private:
    void add(std::string text) {
        own_.push_back(std::move(text));
        pieces_.push_back(crypto::asBytes(own_.back()));
    }

    std::deque<std::string> own_;  // never moves what it holds
    std::vector<std::variant<crypto::ByteView, const EncryptionService::StreamedValue*>> pieces_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

// When the filter host (root) writes into a user's folder, its files must stay the user's, or
// the app could no longer read its own settings.
struct Ownership {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Ownership ownershipFor(const fs::path& folder) {
    Ownership owner;
    if (::geteuid() != 0) return owner;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0) {
        owner.change = true;
        owner.uid = st.st_uid;
        owner.gid = st.st_gid;
    }
    return owner;
}

fs::path folderOf(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

// Pieces of the ciphertext as they are written.
constexpr std::size_t kWriteChunkSize = 256 * 1024;

// Which file is at path: a replacement is a new inode, a change in place moves the times.
std::optional<std::array<std::int64_t, 6>> fileIdentity(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return std::array<std::int64_t, 6>{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                       static_cast<std::int64_t>(st.st_size), nanoseconds(st.st_mtim),
                                       nanoseconds(st.st_ctim), static_cast<std::int64_t>(st.st_nlink)};
}

// The most of the written values kept for the next update: the small settings beside the lists.
constexpr std::size_t kMaxKeptBytes = 4 * 1024 * 1024;
// The most of a file's values kept for a look at it: the switches and the subscriptions.
constexpr std::size_t kMaxKnownBytes = 1024 * 1024;

// What a value costs to keep, about.
std::size_t keptSize(const std::string& key, const nlohmann::json& value) {
    return key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 16);
}

// Whether a later change of the file will show in its times: file times come from a clock that
// moves a tick at a time, so a change within the tick of the last one may leave them as they are.
bool timesSettled(const std::array<std::int64_t, 6>& identity, std::chrono::nanoseconds after) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nanoseconds = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    return nanoseconds - std::max(identity[3], identity[4]) > after.count();
}

// Atomic replacement whose temporary file has its final mode (and owner) before any byte.
std::error_code replaceFile(const fs::path& path, const Ownership& owner,
                            const std::function<bool(const platform::FileChunkWriter&)>& produce) {
    std::optional<platform::FileOwner> fileOwner;
    if (owner.change) fileOwner = platform::FileOwner{owner.uid, owner.gid};
    return platform::writeFileAtomically(path, produce, 0600, fileOwner);
}

// flock on "<file>.lock": serialises read-change-write between processes. Threads of one
// process are serialised by the service's mutex before they get here.
class LockFile {
public:
    LockFile() = default;
    ~LockFile() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the flock
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    std::error_code acquire(const fs::path& settingsPath, const Ownership& owner) {
        fs::path path = settingsPath;
        path += ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd_ < 0) return {errno, std::generic_category()};
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return {errno, std::generic_category()};
        if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
        if (owner.change && st.st_uid != owner.uid) {
            if (::fchown(fd_, owner.uid, owner.gid) != 0) return {errno, std::generic_category()};
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) return {errno, std::generic_category()};
        }
        return {};
    }

private:
    int fd_ = -1;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// AES

bool isPlainJSONText(std::string_view text) {
    // Eight bytes at a time: stored lists are texts of many megabytes, tested at every write.
    // Each test below tells exactly whether any byte of the word is of its kind.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto hasZero = [&](std::uint64_t word) { return ((word - ones) & ~word & highs) != 0; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & highs) return false;  // not ASCII
        const bool special = ((word - ones * 0x20) & ~word & highs) != 0 ||  // a control character
                             hasZero(word ^ (ones * 0x7f)) || hasZero(word ^ (ones * '"')) || hasZero(word ^ (ones * '\\'));
        if (special) return false;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
}

nlohmann::json parseSettingsText(std::string_view text) {
    // Shorter strings are left to the parser.
    constexpr std::size_t kTakenLength = 64 * 1024;
    struct Taken {
        std::string_view key;
        std::string_view value;
    };
    std::vector<Taken> taken;
    std::vector<std::string_view> keys;
    bool plainKeys = true;
    std::size_t depth = 0;
    std::size_t opened = 0;
    // The last byte outside strings and white space at the top object's level.
    char last = 0;
    forEachJSONTextByte(text, [&](std::size_t i, char c, JSONTextByte kind) {
        if (kind != JSONTextByte::outsideStrings) {
            if (depth != 1) return;
            if (kind == JSONTextByte::stringOpens) {
                opened = i;
                return;
            }
            const std::string_view content = text.substr(opened + 1, i - opened - 1);
            if (last == '{' || last == ',') {
                plainKeys = plainKeys && isPlainJSONText(content);
                keys.push_back(content);
            } else if (last == ':' && content.size() >= kTakenLength && !keys.empty() && isPlainJSONText(content)) {
                taken.push_back({keys.back(), content});
            }
            last = '"';
            return;
        }
        switch (c) {
            case ' ': case '\t': case '\n': case '\r': return;
            case '{': case '[': ++depth; break;
            case '}': case ']':
                if (depth > 0) --depth;
                break;
            default: break;
        }
        if (depth <= 1) last = c;
    });
    // A key given twice, or one with escapes, is left to the parser's own rule.
    std::sort(keys.begin(), keys.end());
    if (taken.empty() || !plainKeys || std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        return nlohmann::json::parse(text, nullptr, false);
    }
    std::string rest;
    rest.reserve(text.size() - [&] {
        std::size_t bytes = 0;
        for (const auto& t : taken) bytes += t.value.size();
        return bytes;
    }());
    std::size_t from = 0;
    for (const auto& t : taken) {
        const auto at = static_cast<std::size_t>(t.value.data() - text.data());
        rest.append(text.substr(from, at - from));
        from = at + t.value.size();
    }
    rest.append(text.substr(from));
    nlohmann::json value = nlohmann::json::parse(rest, nullptr, false);
    crypto::secureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()));
    if (!value.is_object()) return value;
    for (const auto& t : taken) value[std::string(t.key)] = std::string(t.value);
    return value;
}

std::string_view errorName(AES::Error error) {
    switch (error) {
        case AES::Error::invalidKeySize: return "invalidKeySize";
        case AES::Error::generateRandomIVFailed: return "generateRandomIVFailed";
        case AES::Error::encryptionFailed: return "encryptionFailed";
        case AES::Error::decryptionFailed: return "decryptionFailed";
        case AES::Error::dataToStringFailed: return "dataToStringFailed";
    }
    return "unknown";
}

const char* AES::Failure::what() const noexcept { return errorName(error_).data(); }

AES::AES(std::string_view key) {
    if (key.size() != crypto::kAes256KeySize) throw Failure(Error::invalidKeySize);
    key_.assign(key.begin(), key.end());
}

AES::~AES() { crypto::secureZero(key_); }

void AES::generateRandomIV(std::vector<std::uint8_t>& buffer) const {
    if (buffer.size() < static_cast<std::size_t>(ivSize) ||
        !crypto::randomBytes(std::span<std::uint8_t>(buffer.data(), static_cast<std::size_t>(ivSize)))) {
        throw Failure(Error::generateRandomIVFailed);
    }
}

std::vector<std::uint8_t> AES::encrypt(crypto::ByteView plaintext) const {
    return encrypt(std::span<const crypto::ByteView>(&plaintext, 1));
}

std::vector<std::uint8_t> AES::encrypt(std::span<const crypto::ByteView> plaintext) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(ivSize));
    generateRandomIV(out);
    const std::array<std::uint8_t, ivSize> iv = [&] {
        std::array<std::uint8_t, ivSize> copy{};
        std::copy(out.begin(), out.end(), copy.begin());
        return copy;
    }();
    // The ciphertext goes straight behind the IV: a settings file of many megabytes is held once.
    if (!crypto::aes256CbcEncryptAppending(key_, crypto::ByteView(iv), plaintext, out)) throw Failure(Error::encryptionFailed);
    return out;
}

bool AES::encrypt(const crypto::PlaintextWriter& plaintext, std::size_t chunkSize,
                  const std::function<bool(crypto::ByteView)>& sink) const {
    std::vector<std::uint8_t> iv(static_cast<std::size_t>(ivSize));
    generateRandomIV(iv);
    if (!sink(iv)) return false;
    bool refused = false;
    const bool encrypted = crypto::aes256CbcEncryptStreaming(key_, iv, plaintext, chunkSize, [&](crypto::ByteView piece) {
        refused = !sink(piece);
        return !refused;
    });
    if (refused) return false;
    if (!encrypted) throw Failure(Error::encryptionFailed);
    return true;
}

std::uint64_t AES::encryptedSize(std::uint64_t plaintextSize) {
    // PKCS#7 always adds 1 to 16 bytes, up to the next whole block.
    return static_cast<std::uint64_t>(ivSize) + (plaintextSize / crypto::kAesBlockSize + 1) * crypto::kAesBlockSize;
}

std::string AES::decrypt(crypto::ByteView data) const {
    // Nothing after the IV, a partial block or bad padding: all the same failure.
    if (data.size() <= static_cast<std::size_t>(ivSize)) throw Failure(Error::decryptionFailed);
    auto plain = crypto::aes256CbcDecrypt(key_, data.first(static_cast<std::size_t>(ivSize)),
                                          data.subspan(static_cast<std::size_t>(ivSize)));
    if (!plain) throw Failure(Error::decryptionFailed);
    std::string text(plain->begin(), plain->end());
    crypto::secureZero(*plain);
    if (!isValidUTF8(text)) throw Failure(Error::dataToStringFailed);
    return text;
}

// ---------------------------------------------------------------------------------------------
// EncryptionService

EncryptionService& EncryptionService::shared() {
    static EncryptionService* instance =
        // The location is asked for at every use: the filter host may adopt the app's folder.
        new EncryptionService(std::string(detail::settingsKeyString()), [] { return FileService::shared()->appSettingsURL(); },
                              Options{{}, kMaxFileSize, NotificationCenter::defaultCenter()});
    return *instance;
}

EncryptionService::EncryptionService(std::string keyString, std::function<fs::path()> settingsPath)
    : EncryptionService(std::move(keyString), std::move(settingsPath), Options{}) {}

EncryptionService::EncryptionService(std::string keyString, std::function<fs::path()> settingsPath, Options options)
    : keyString_(std::move(keyString)), settingsPath_(std::move(settingsPath)), options_(std::move(options)) {
    if (!options_.readFile) options_.readFile = &platform::readRegularFile;
}

EncryptionService::~EncryptionService() {
    crypto::secureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(keyString_.data()), keyString_.size()));
}

const AES& EncryptionService::aes() {
    std::call_once(aesOnce_, [this] {
        try {
            aes_ = std::make_unique<AES>(keyString_);
        } catch (const AES::Failure& failure) {
            // A build configured with a key of the wrong size cannot work in any role.
            Logger::error(std::string("Settings key is misconfigured: ") + failure.what());
            std::abort();
        }
        crypto::secureZero(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(keyString_.data()), keyString_.size()));
        keyString_.clear();
    });
    return *aes_;
}

std::optional<nlohmann::json> EncryptionService::readSettings() {
    SettingsFileError error;
    return readSettings(error);
}

std::optional<nlohmann::json> EncryptionService::readSettings(SettingsFileError& error) {
    error = {};
    const auto path = settingsPath_();
    const auto before = fileIdentity(path);
    auto settings = readFile(path, error, true);
    // Known only when nothing replaced or changed the file while it was read; a failed read
    // forgets it, so that a look at the file reads it and says why.
    if (settings && before && fileIdentity(path) == before) {
        rememberFile(*before, *settings);
    } else {
        forgetFile();
    }
    return settings;
}

std::optional<nlohmann::json> EncryptionService::readSettingsValues(SettingsFileError& error,
                                                                   std::span<const std::string_view> keys) {
    const auto wanted = [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
    const auto only = [&](const nlohmann::json& settings) {
        nlohmann::json values = nlohmann::json::object();
        for (const auto key : keys) {
            if (const auto it = settings.find(key); it != settings.end()) values[std::string(key)] = *it;
        }
        return values;
    };
    error = {};
    if (const auto identity = fileIdentity(settingsPath_())) {
        std::lock_guard<std::mutex> guard(knownMutex_);
        if (known_ && known_->settled && known_->identity == *identity &&
            std::none_of(known_->notKept.begin(), known_->notKept.end(), wanted)) {
            return only(known_->kept);
        }
    }
    auto settings = readSettings(error);
    if (!settings) return settings;
    return only(*settings);
}

std::optional<nlohmann::json> EncryptionService::readFile(const fs::path& path, SettingsFileError& error, bool log) {
    using Kind = SettingsFileError::Kind;
    auto fail = [&](Kind kind, std::string description, bool logIt) -> std::optional<nlohmann::json> {
        error.kind = kind;
        error.description = std::move(description);
        if (log && logIt) Logger::error(kReadFailure + error.description);
        forgetFile();
        return std::nullopt;
    };

    auto file = options_.readFile(path, options_.maxFileSize);
    if (!file) {
        switch (file.error) {
            case platform::ReadError::notFound: return std::nullopt;  // no settings yet: not an error
            case platform::ReadError::notRegularFile: return fail(Kind::refused, "not a regular file", true);
            case platform::ReadError::tooLarge: return fail(Kind::refused, "file too large", true);
            default: return fail(Kind::unreadable, "the file could not be read", true);
        }
    }
    std::string text;
    try {
        text = aes().decrypt(crypto::asBytes(*file.bytes));
    } catch (const AES::Failure& failure) {
        return fail(failure.error() == AES::Error::dataToStringFailed ? Kind::dataToStringFailed : Kind::decryptionFailed,
                    failure.what(), true);
    }
    nlohmann::json value = parseSettingsText(text);
    crypto::secureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (value.is_discarded()) return fail(Kind::notJSON, "the settings text is not valid JSON", true);
    if (value.is_array()) return fail(Kind::notObject, "the settings JSON is an array", false);
    if (!value.is_object()) return fail(Kind::notJSON, "the settings JSON is not an object or array", true);
    return value;
}

bool EncryptionService::writeSettings(const nlohmann::json& dictionary) {
    SettingsFileError error;
    return writeSettings(dictionary, error);
}

bool EncryptionService::writeSettings(const nlohmann::json& dictionary, SettingsFileError& error) {
    error = {};
    // A whole replacement needs nothing of the old file, only the same locks as an update.
    std::lock_guard<std::mutex> guard(updateMutex_);
    const fs::path path = settingsPath_();
    LockFile lock;
    if (auto ec = lock.acquire(path, ownershipFor(folderOf(path)))) {
        error.kind = SettingsFileError::Kind::lockFailed;
        error.description = ec.message();
        Logger::error(kWriteFailure + error.description);
        return false;
    }
    return writeLocked(path, dictionary, error);
}

bool EncryptionService::updateSettings(const Change& change, SettingsFileError& error) {
    return updateSettingsStreaming([&](nlohmann::json& settings, StreamedValues&) { return change(settings); }, error);
}

std::filesystem::path EncryptionService::lastMovedAside() {
    std::lock_guard<std::mutex> guard(movedAsideMutex_);
    return lastMovedAside_;
}

bool EncryptionService::updateSettingsStreaming(const StreamingChange& change, SettingsFileError& error,
                                                std::span<const std::string_view> rewritten) {
    // After the locks are released, and also when change throws: the file is gone either way.
    const auto announceMove = [&] {
        if (!error.movedAsideTo.empty() && options_.center) {
            options_.center->post(notifications::SettingsFileMovedAsideNotification, {},
                                  nlohmann::json{{"path", error.movedAsideTo.string()}});
        }
    };
    bool written = false;
    try {
        written = updateLocked(change, error, rewritten);
    } catch (...) {
        announceMove();
        throw;
    }
    announceMove();
    return written;
}

bool EncryptionService::updateLocked(const StreamingChange& change, SettingsFileError& error,
                                     std::span<const std::string_view> rewritten) {
    using Kind = SettingsFileError::Kind;
    error = {};
    auto writeFailure = [&](Kind kind, std::string description) {
        error.kind = kind;
        error.description = std::move(description);
        Logger::error(kWriteFailure + error.description);
        return false;
    };

    std::lock_guard<std::mutex> guard(updateMutex_);
    const fs::path path = settingsPath_();
    const Ownership owner = ownershipFor(folderOf(path));
    LockFile lock;
    if (auto ec = lock.acquire(path, owner)) return writeFailure(Kind::lockFailed, ec.message());

    SettingsFileError readError;
    std::optional<nlohmann::json> current = lastWrittenSettings(path, rewritten);
    if (!current) current = readFile(path, readError, true);
    nlohmann::json settings = nlohmann::json::object();
    if (current) {
        settings = std::move(*current);
    } else if (readError) {
        if (!readError.isDamaged()) {
            // Possibly passing (I/O): the file may be fine, so it is left exactly as it is.
            error = readError;
            Logger::error(kWriteFailure + error.description);
            return false;
        }
        // Unreadable for good: kept for recovery under another name, never written over. The
        // change then starts a new file from the defaults, as a change with no file does; the
        // move is announced so the user hears where the old file went.
        std::error_code ec;
        auto aside = platform::moveAside(path, "unreadable", ec);
        if (!aside) return writeFailure(Kind::writeFailed, "cannot move the unreadable settings file aside: " + ec.message());
        Logger::error("Unreadable app settings file moved aside to " + aside->string() + ": " + readError.description);
        error.movedAsideTo = *aside;
        std::lock_guard<std::mutex> movedGuard(movedAsideMutex_);
        lastMovedAside_ = *aside;
    }

    StreamedValues streamed;
    if (!change(settings, streamed)) return false;
    return writeLocked(path, settings, error, streamed);
}

bool EncryptionService::writeLocked(const fs::path& path, const nlohmann::json& dictionary, SettingsFileError& error,
                                    const StreamedValues& streamed) {
    using Kind = SettingsFileError::Kind;
    auto writeFailure = [&](Kind kind, std::string description) {
        error.kind = kind;
        error.description = std::move(description);
        Logger::error(kWriteFailure + error.description);
        return false;
    };
    if (!dictionary.is_object()) return writeFailure(Kind::serialisationFailed, "the settings are not a JSON object");
    std::unique_ptr<SettingsText> text;
    try {
        text = std::make_unique<SettingsText>(dictionary, streamed);
    } catch (const nlohmann::json::exception& e) {
        return writeFailure(Kind::serialisationFailed, e.what());
    }
    const std::uint64_t plainSize = text->size();
    const std::uint64_t fileSize = AES::encryptedSize(plainSize);
    // A file the reader would refuse would lose every setting at the next read.
    if (fileSize > options_.maxFileSize) {
        return writeFailure(Kind::tooLarge, "the settings file would be " + std::to_string(fileSize) +
                                                " bytes, more than the " + std::to_string(options_.maxFileSize) +
                                                " a reader accepts");
    }
    // Encrypted straight into the file a piece at a time: the ciphertext of a large file is never
    // held whole beside its text.
    std::optional<AES::Failure> failure;
    const auto written = replaceFile(path, ownershipFor(folderOf(path)), [&](const platform::FileChunkWriter& write) {
        try {
            return aes().encrypt([&](const auto& feed) { return text->write(feed); }, kWriteChunkSize, [&](crypto::ByteView piece) {
                return write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
            });
        } catch (const AES::Failure& caught) {
            failure = caught;
            return false;
        }
    });
    lastWrite_.reset();
    // Its times are those of this moment, which a change in the same tick would leave as they
    // are: the next look reads the file.
    forgetFile();
    if (failure) return writeFailure(Kind::encryptionFailed, failure->what());
    if (written) return writeFailure(Kind::writeFailed, written.message());
    rememberWrite(path, dictionary, streamed);
    return true;
}

void EncryptionService::rememberFile(const std::array<std::int64_t, 6>& identity, const nlohmann::json& dictionary) {
    KnownFile known{identity, timesSettled(identity, options_.timesSettleAfter), nlohmann::json::object(), {}};
    std::size_t keptBytes = 0;
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it) {
        const std::size_t bytes = keptSize(it.key(), *it);
        if (keptBytes + bytes > kMaxKnownBytes) {
            known.notKept.push_back(it.key());
            continue;
        }
        keptBytes += bytes;
        known.kept[it.key()] = *it;
    }
    std::lock_guard<std::mutex> guard(knownMutex_);
    known_ = std::move(known);
}

void EncryptionService::forgetFile() {
    std::lock_guard<std::mutex> guard(knownMutex_);
    known_.reset();
}

void EncryptionService::rememberWrite(const fs::path& path, const nlohmann::json& dictionary, const StreamedValues& streamed) {
    LastWrite last;
    std::size_t keptBytes = 0;
    last.kept = nlohmann::json::object();
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it) {
        if (const auto stream = streamed.find(it.key()); stream != streamed.end()) {
            // A value that kept something of the file's must be read again to be kept again.
            if (!stream->second.madeWhole) return;
            last.streamedKeys.push_back(it.key());
            continue;
        }
        keptBytes += keptSize(it.key(), *it);
        // A large list written back from the file is read again rather than held here.
        if (keptBytes > kMaxKeptBytes) return;
        last.kept[it.key()] = *it;
    }
    const auto identity = fileIdentity(path);
    if (!identity) return;
    last.identity = *identity;
    lastWrite_ = std::move(last);
}

std::optional<nlohmann::json> EncryptionService::lastWrittenSettings(const fs::path& path,
                                                                     std::span<const std::string_view> rewritten) {
    if (!lastWrite_ || rewritten.empty()) return std::nullopt;
    for (const auto& key : lastWrite_->streamedKeys) {
        if (std::find(rewritten.begin(), rewritten.end(), key) == rewritten.end()) return std::nullopt;
    }
    const auto identity = fileIdentity(path);
    if (!identity || *identity != lastWrite_->identity) {
        lastWrite_.reset();
        return std::nullopt;
    }
    return lastWrite_->kept;
}

std::string unsavedChangeMessage(std::string_view change, const SettingsFileError& error) {
    std::string message = std::string(change) + " could not be saved in " +
                          (error.fileName.empty() ? std::string("the settings file") : error.fileName);
    if (!error.description.empty()) message += " (" + error.description + ")";
    return message + ", so the change is not in effect.";
}

}  // namespace cg

#pragma once
// Judges one line of a downloaded list (hosts file or plain list) on raw bytes and hands every
// usable entry, in the normal form the compiled files hash, to a callback.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace cg {

enum class BlocklistEntryKind { domain, ip };

enum class BlocklistUnsupportedSyntax { wildcard, addressRange, adblock, dnsmasq, html };

struct BlocklistLineOutcome {
    enum class Kind { unsupported, blank, comment, accepted, ignored, invalid };

    Kind kind = Kind::blank;
    // Meaningful only for unsupported.
    BlocklistUnsupportedSyntax syntax = BlocklistUnsupportedSyntax::wildcard;

    static constexpr BlocklistLineOutcome unsupported(BlocklistUnsupportedSyntax s) { return {Kind::unsupported, s}; }
    static constexpr BlocklistLineOutcome blank() { return {Kind::blank}; }
    static constexpr BlocklistLineOutcome comment() { return {Kind::comment}; }
    static constexpr BlocklistLineOutcome accepted() { return {Kind::accepted}; }
    static constexpr BlocklistLineOutcome ignored() { return {Kind::ignored}; }
    static constexpr BlocklistLineOutcome invalid() { return {Kind::invalid}; }

    bool operator==(const BlocklistLineOutcome& other) const {
        return kind == other.kind && (kind != Kind::unsupported || syntax == other.syntax);
    }
};

// A borrowed callable: calling it needs no copy and no allocation.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
    FunctionRef(F&& f)  // NOLINT: implicit by design
        : object_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

class BlocklistLineParser {
public:
    static constexpr std::size_t maxLineLength = 4096;
    // Receives each entry; the bytes are valid only during the call.
    using Emit = FunctionRef<void(BlocklistEntryKind, std::string_view)>;

    BlocklistLineParser();

    // One line without its line feed (a carriage return may remain; it is whitespace).
    // Emits every accepted entry left to right; at least one exactly when the outcome is
    // accepted. Reuses the parser's buffers, so one parser serves one caller at a time.
    BlocklistLineOutcome parse(std::string_view line, Emit emit);

private:
    enum class Mode { plain, hosts };
    BlocklistLineOutcome judgeToken(std::string_view token, Mode mode, Emit emit);
    // Writes the normalised address text into out (at least 46 bytes); returns its length or 0.
    std::size_t convertAddress(std::string_view token, char* out);

    std::string scratch_;
    std::string cString_;
};

}  // namespace cg

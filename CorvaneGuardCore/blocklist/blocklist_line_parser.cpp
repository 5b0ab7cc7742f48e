/*
 * Turns one line of text into a verdict and zero or more normalised entries. parse settles blank
 * lines, comments and foreign rule syntax first, then hands the remaining whitespace-separated
 * tokens to judgeToken, which sends address-like tokens through convertAddress and spells domains
 * into scratch_. An emitted view points into scratch_ or a stack buffer, so the next token may
 * overwrite it. The order of the tests matters, since an early cut or match decides how the rest
 * of the line is read.
 */
#include "blocklist/blocklist_line_parser.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace cg {

namespace {

using Outcome = BlocklistLineOutcome;
using Syntax = BlocklistUnsupportedSyntax;

bool isSpace(unsigned char c) { return c == '\t' || c == '\r' || c == ' '; }

// Built once; compared byte for byte.
const std::array<std::string_view, 6>& sinkAddresses() {
    static const std::array<std::string_view, 6> sinks = {"0.0.0.0", "127.0.0.1", "::", "::1", "::0", "0"};
    return sinks;
}

bool isSink(std::string_view token) {
    for (auto sink : sinkAddresses()) {
        if (token == sink) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Whether the first "#" (at n) opens an element-hiding or similar filter rule.
bool opensAdblockMarker(std::string_view line, std::size_t n) {
    if (n + 1 >= line.size()) return false;
    const char next = line[n + 1];
    if (next == '#') {
        bool onlySpaceBefore = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (!isSpace(static_cast<unsigned char>(line[i]))) {
                onlySpaceBefore = false;
                break;
            }
        }
        // With nothing but space before it, "##ads" is a rule while "## Title" and "####" are
        // comments: the run of "#" must be followed directly by text.
        if (onlySpaceBefore) {
            std::size_t i = n;
            while (i < line.size() && line[i] == '#') ++i;
            return i < line.size() && !isSpace(static_cast<unsigned char>(line[i]));
        }
        // Here n is at least 1, because something other than space precedes it. "example.com##.ad"
        // is a rule, "example.com ## note" is not.
        return !isSpace(static_cast<unsigned char>(line[n - 1]));
    }
    if (next == '?' || next == '@' || next == '$') return n + 2 < line.size() && line[n + 2] == '#';
    return false;
}

bool isAllDigitsAndDots(std::string_view token) {
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    }
    return true;
}

}  // namespace

BlocklistLineParser::BlocklistLineParser() {
    scratch_.reserve(256);
    cString_.reserve(64);
}

// Parses the address and prints it again, so different spellings give the same text:
// "2001:DB8:0:0::1" becomes "2001:db8::1".
std::size_t BlocklistLineParser::convertAddress(std::string_view token, char* out) {
    if (token.empty() || token.size() > 64) return 0;
    cString_.assign(token);  // std::string keeps the terminating zero byte
    unsigned char address[sizeof(struct in6_addr)];
    const char* text = nullptr;
    if (::inet_pton(AF_INET, cString_.c_str(), address) == 1) {
        text = ::inet_ntop(AF_INET, address, out, INET_ADDRSTRLEN);
    } else if (::inet_pton(AF_INET6, cString_.c_str(), address) == 1) {
        text = ::inet_ntop(AF_INET6, address, out, INET6_ADDRSTRLEN);
    }
    return text ? std::strlen(out) : 0;
}

BlocklistLineOutcome BlocklistLineParser::judgeToken(std::string_view token, Mode mode, Emit emit) {
    if (token.find('*') != std::string_view::npos) return Outcome::unsupported(Syntax::wildcard);
    if (auto slash = token.find('/'); slash != std::string_view::npos) {
        char buffer[INET6_ADDRSTRLEN];
        return convertAddress(token.substr(0, slash), buffer) ? Outcome::unsupported(Syntax::addressRange) : Outcome::invalid();
    }

    if (token.find(':') != std::string_view::npos || isAllDigitsAndDots(token)) {
        char buffer[INET6_ADDRSTRLEN];
        std::size_t length = convertAddress(token, buffer);
        if (length == 0) return Outcome::invalid();
        std::string_view text(buffer, length);
        // Compared after normalising, so "0:0:0:0:0:0:0:1" is caught here as "::1".
        if (text == "0.0.0.0" || text == "::" || text == "::1" || text.starts_with("127.")) return Outcome::ignored();
        emit(BlocklistEntryKind::ip, text);
        return Outcome::accepted();
    }

    std::size_t length = token.size();
    if (token.back() == '.') --length;  // one trailing dot is dropped, a second is not
    if (length < 1 || length > 253) return Outcome::invalid();

    scratch_.clear();
    int labels = 1;
    std::size_t labelLength = 0;
    bool digitsOnly = true;
    // labelLength and digitsOnly describe the current label and start over at each dot, so after
    // the loop they speak for the last one. Anything but ASCII letters, digits, hyphen, underscore
    // and dot makes the token invalid.
    for (std::size_t i = 0; i < length; ++i) {
        char c = token[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '.') {
            // The length test comes first so that back() is not called on an empty string. It
            // refuses "a..com"; the second test refuses "a-.com".
            if (labelLength == 0 || scratch_.back() == '-') return Outcome::invalid();
            ++labels;
            labelLength = 0;
            digitsOnly = true;
        } else if (c == '-') {
            if (labelLength == 0 || labelLength >= 63) return Outcome::invalid();
            ++labelLength;
            digitsOnly = false;
        } else if ((c >= 'a' && c <= 'z') || c == '_') {
            if (labelLength >= 63) return Outcome::invalid();
            ++labelLength;
            digitsOnly = false;
        } else if (c >= '0' && c <= '9') {
            if (labelLength >= 63) return Outcome::invalid();
            ++labelLength;
        } else {
            return Outcome::invalid();
        }
        scratch_.push_back(c);
    }
    if (labelLength == 0) return Outcome::invalid();
    if (scratch_.back() == '-') return Outcome::invalid();
    // Hosts files commonly name single-label hosts such as "localhost", so there the word is
    // passed over; in a plain list it is an error.
    if (labels == 1) return mode == Mode::hosts ? Outcome::ignored() : Outcome::invalid();
    if (digitsOnly) return Outcome::invalid();
    if (scratch_ == "localhost.localdomain") return Outcome::ignored();
    emit(BlocklistEntryKind::domain, scratch_);
    return Outcome::accepted();
}

BlocklistLineOutcome BlocklistLineParser::parse(std::string_view line, Emit emit) {
    if (line.size() > maxLineLength) return Outcome::invalid();
    if (line.empty()) return Outcome::blank();

    std::string_view text = line;
    const std::size_t hash = line.find('#');
    if (hash != std::string_view::npos) {
        // Must run before the cut below: otherwise "example.com##.ad", which hides one page
        // element, would shrink to "example.com" and be emitted as a whole domain.
        if (opensAdblockMarker(line, hash)) return Outcome::unsupported(Syntax::adblock);
        if (hash == 0) return Outcome::comment();
        text = line.substr(0, hash);
    }
    text = trim(text);
    if (text.empty()) return hash != std::string_view::npos ? Outcome::comment() : Outcome::blank();

    const char first = text.front();
    if (first == '!') return Outcome::comment();
    if (first == '@' || first == '[' || first == '|') return Outcome::unsupported(Syntax::adblock);
    if (first == '<') return Outcome::unsupported(Syntax::html);
    if (text.find('^') != std::string_view::npos) return Outcome::unsupported(Syntax::adblock);
    if (text.find('$') != std::string_view::npos) return Outcome::unsupported(Syntax::adblock);
    if (text.starts_with("address=/") || text.starts_with("server=/") || text.starts_with("local=/")) {
        return Outcome::unsupported(Syntax::dnsmasq);
    }

    // Tokens at runs of whitespace; the text is trimmed, so the first token starts at 0.
    auto nextToken = [&](std::size_t& pos) -> std::string_view {
        while (pos < text.size() && isSpace(static_cast<unsigned char>(text[pos]))) ++pos;
        std::size_t start = pos;
        while (pos < text.size() && !isSpace(static_cast<unsigned char>(text[pos]))) ++pos;
        return text.substr(start, pos - start);
    };
    std::size_t pos = 0;
    std::string_view firstToken = nextToken(pos);
    if (pos >= text.size()) return judgeToken(firstToken, Mode::plain, emit);

    if (isSink(firstToken)) {
        Outcome combined = Outcome::ignored();
        for (std::string_view token = nextToken(pos); !token.empty(); token = nextToken(pos)) {
            Outcome result = judgeToken(token, Mode::hosts, emit);
            switch (result.kind) {
                case Outcome::Kind::accepted: combined = result; break;
                case Outcome::Kind::unsupported:
                    if (combined.kind != Outcome::Kind::accepted) combined = result;
                    break;
                case Outcome::Kind::invalid:
                    if (combined.kind == Outcome::Kind::ignored) combined = result;
                    break;
                default: break;
            }
        }
        return combined;
    }
    char buffer[INET6_ADDRSTRLEN];
    if (convertAddress(firstToken, buffer) || firstToken.find('%') != std::string_view::npos) return Outcome::ignored();
    return Outcome::invalid();
}

}  // namespace cg

/*
 * Builds the keys by which traffic is counted and the scopes and rankings by which it is shown.
 * Text passes through makeValidUTF8 when a process key or destination is derived, so invalid bytes
 * are replaced before the subject is hashed or compared. Scopes of several apps and ranked items
 * are ordered by canonicalForm, which serves only for comparing: the text handed back is the
 * caller's own. The functions keep no state between calls.
 */
#include "traffic/traffic_model.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "flow/flow.h"
#include "flow/process.h"

namespace cg {

namespace {

// Length of the valid UTF-8 sequence at p, or 0 when it is not one.
std::size_t validSequenceLength(const unsigned char* p, std::size_t left) {
    // Reads p[0] unconditionally, so left must be at least 1; both callers loop only while bytes
    // remain.
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    // C0 and C1 could only start overlong forms, and leads above F4 only values past U+10FFFF, so
    // they are refused here along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC. The length
    // check above keeps p[i] inside the text.
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Mixing the running seed into each step makes the result depend on order, so swapping the process
// key and destination normally gives another hash.
void hashCombine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }


// Text order of Unicode scalars after canonical normalisation (byte order for ASCII).
std::string canonicalForm(const std::string& text) {
    // If ICU reports a failure the text is returned as it is, so ordering falls back to plain
    // bytes instead of failing.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    auto source = icu::UnicodeString::fromUTF8(text);
    if (nfc->isNormalized(source, status) && U_SUCCESS(status)) return text;
    // ICU calls do nothing when handed a failed status, so an error from the check above must be
    // cleared before normalising.
    status = U_ZERO_ERROR;
    auto normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace

bool isValidUTF8(std::string_view text) {
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        auto n = validSequenceLength(p + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string makeValidUTF8(std::string_view text) {
    if (isValidUTF8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        auto n = validSequenceLength(p + i, text.size() - i);
        // One bad byte is replaced at a time and scanning resumes at the next, so a valid
        // character after it survives. A text ending in the cut-off sequence E2 82 gets two
        // U+FFFD, one for each byte.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<TrafficSubject::Kind> TrafficSubject::kindFromRaw(std::uint64_t raw) {
    // The range check has to come before the cast: Kind is one byte wide, so 256 would otherwise
    // turn into 0, the total.
    if (raw > 3) return std::nullopt;
    return static_cast<Kind>(raw);
}

std::string TrafficSubject::processKeyFor(const std::optional<std::string>& bundleID, const std::string& executablePath) {
    if (bundleID && !bundleID->empty()) return makeValidUTF8(*bundleID);
    // Blank by the same rule as the approval keys and the rules' paths.
    if (!trimmedWhitespaceAndNewlines(executablePath).empty()) return makeValidUTF8(executablePath);
    return std::string(kSystemNetworkProcessKey);
}

TrafficSubject TrafficSubject::destinationFor(std::string processKey, const std::optional<std::string>& hostname,
                                           std::string ip) {
    // The hostname is used as given apart from UTF-8 repair; its case is not folded, so "A.com"
    // and "a.com" are separate subjects.
    if (hostname && !hostname->empty()) return {Kind::domain, std::move(processKey), makeValidUTF8(*hostname)};
    // A destination never has an empty text: the pair (key, "") is the app's own row, and a
    // flow counted there would be counted twice and take the app's history with it on delete.
    if (ip.empty()) ip = "<unknown>";
    return {Kind::ip, std::move(processKey), makeValidUTF8(ip)};
}

TrafficSubject trafficSubject(const Flow& flow, std::string processKey) {
    return TrafficSubject::destinationFor(std::move(processKey), flow.hostname(), flow.ip());
}

// Covers the same three fields as the subject's equality, so equal subjects hash alike. A field
// added to one must be considered for the other.
std::size_t TrafficSubjectHash::operator()(const TrafficSubject& s) const noexcept {
    std::size_t seed = static_cast<std::size_t>(s.kind);
    hashCombine(seed, std::hash<std::string>{}(s.processKey));
    hashCombine(seed, std::hash<std::string>{}(s.destination));
    return seed;
}

std::size_t TrafficMinuteKeyHash::operator()(const TrafficMinuteKey& k) const noexcept {
    std::size_t seed = TrafficSubjectHash{}(k.subject);
    hashCombine(seed, std::hash<std::int64_t>{}(k.minuteStart));
    return seed;
}

TrafficScope TrafficScope::apps(std::vector<std::string> processKeys) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(processKeys.size());
    for (auto& k : processKeys) {
        // The canonical form is taken before k is moved from on the next line.
        auto canonical = canonicalForm(k);
        keyed.emplace_back(std::move(canonical), std::move(k));
    }
    // Sorting brings equal canonical forms together, which unique needs because it compares
    // neighbours only. Being stable, the sort leaves the earliest given spelling first, and that
    // one is kept: {"b", "a", "b"} becomes {"a", "b"}.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());
    Apps apps;
    apps.processKeys.reserve(keyed.size());
    for (auto& [canonical, original] : keyed) apps.processKeys.push_back(std::move(original));
    return TrafficScope(std::move(apps));
}

TrafficScope TrafficScope::subject(const TrafficSubject& s) {
    switch (s.kind) {
        case TrafficSubject::Kind::domain:
        // The kind is dropped here, so a domain and an ip subject with the same two texts give
        // equal scopes.
        case TrafficSubject::Kind::ip: return destination(s.processKey, s.destination);
        case TrafficSubject::Kind::app: return app(s.processKey);
        case TrafficSubject::Kind::total: break;
    }
    return total();
}

TrafficScope TrafficScope::destination(const TrafficSubject& s) { return destination(s.processKey, s.destination); }

std::optional<TrafficBreakdownKind> TrafficScope::breakdownKind() const {
    // The numbers are positions in the Value variant, so reordering its alternatives changes the
    // answers without a compile error. A single destination, position 2, has nothing further to
    // break down; Apps, position 4, takes the default.
    switch (value_.index()) {
        case 0: return TrafficBreakdownKind::apps;
        case 1: return TrafficBreakdownKind::destinations;
        case 2: return std::nullopt;
        case 3: return TrafficBreakdownKind::ipAddresses;
        default: return TrafficBreakdownKind::apps;
    }
}

std::vector<TrafficBreakdownItem> TrafficBreakdownItem::ranked(std::vector<TrafficBreakdownItem> items, long long limit) {
    // Must precede the cast to size_t below, which would turn -3 into a huge count.
    if (limit < 1) return {};
    std::erase_if(items, [](const TrafficBreakdownItem& i) { return i.counter.isZero(); });
    struct Keyed {
        std::uint64_t total;
        std::string tieBreak;
        TrafficBreakdownItem item;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    for (auto& i : items) {
        // The tie text is built before the item is moved, and the braces on the next line evaluate
        // left to right, so total() is also read first.
        auto tie = canonicalForm(i.subject.destination + i.subject.processKey);
        keyed.push_back({i.counter.total(), std::move(tie), std::move(i)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.total != b.total) return a.total > b.total;
        return a.tieBreak < b.tieBreak;
    });
    std::vector<TrafficBreakdownItem> out;
    // The cut comes after the full sort, so a limit of 2 on totals 10, 30 and 30 keeps both
    // thirties.
    auto n = std::min<std::size_t>(keyed.size(), static_cast<std::size_t>(limit));
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(keyed[i].item));
    return out;
}

}  // namespace cg

/*
 * Trims, case-maps, counts and orders text for the approval code. Case mapping and counting try a
 * short path first and go to ICU for the rest, under the root locale, so their results do not vary
 * by user. Only the ordering follows the default locale, and it falls back to plain byte order
 * when ICU fails.
 */
#include "approval/text_case.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "hostname/detail/text.h"

namespace cg::approval_text {

namespace {

using hostname_detail::isASCII;

// Full case mapping of text that may hold invalid UTF-8 (mapped as replacement characters).
std::string icuCaseMapped(std::string_view text, bool upper) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (upper) {
        // The root locale matters here: under a Turkish locale, i would become a dotted capital I.
        unicode.toUpper(icu::Locale::getRoot());
    } else {
        unicode.toLower(icu::Locale::getRoot());
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

std::string trimmed(std::string_view text) { return std::string(hostname_detail::trimWhitespaceAndNewlines(text)); }

std::string lowercased(std::string_view text) {
    // An empty result means the helper did not map this text, and ICU takes over.
    if (auto lower = hostname_detail::lowercased(text)) return *std::move(lower);
    return icuCaseMapped(text, false);
}

std::string uppercased(std::string_view text) {
    // In ASCII each letter maps to one byte, so the copy can be changed in place.
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    return icuCaseMapped(text, true);
}

std::size_t graphemeCount(std::string_view text) {
    if (isASCII(text)) {
        // CR LF is one cluster; every other ASCII character is its own.
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Skips the LF of a pair, so "a\r\nb" counts 3. The bounds test lets a CR at the very
            // end count alone.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++count;
        }
        return count;
    }
    icu::UnicodeString string = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the count is in code points, so an e with a separate combining accent
    // counts 2 instead of 1.
    if (U_FAILURE(status) || !iterator) return static_cast<std::size_t>(string.countChar32());
    iterator->setText(string);
    std::size_t count = 0;
    // Each call to next gives the end of one cluster, so the number of boundaries after the start
    // is the number of clusters.
    for (std::int32_t position = iterator->next(); position != icu::BreakIterator::DONE; position = iterator->next()) ++count;
    return count;
}

}  // namespace cg::approval_text

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>
#include <mutex>

namespace cg::approval_text {

bool localizedCaseInsensitiveLess(const std::string& a, const std::string& b) {
    // Collators are not safe for concurrent use; one per thread, made on first use.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        // A failure is remembered as a null collator, so this thread uses byte order from then on
        // and does not try again.
        if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
        // Secondary strength compares base letters and accents but not case: "alpha" and "Alpha"
        // are equal, and neither is less than the other.
        c->setStrength(icu::Collator::SECONDARY);
        return c;
    }();
    if (!collator) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    auto result = collator->compareUTF8(a, b, status);
    return U_SUCCESS(status) ? result == UCOL_LESS : a < b;
}

}  // namespace cg::approval_text

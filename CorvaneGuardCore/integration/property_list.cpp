/*
 * Decodes property lists in binary, XML and classic text form into one PropertyList value type.
 * decodePropertyList checks the size, picks the form from the opening bytes and runs the matching
 * validator before libplist gets binary or XML data; convert then copies libplist's tree into
 * PropertyList values. Classic text and .strings tables go to ClassicParser, which applies the
 * limits while it reads. Malformed input is thrown as PropertyListError through fail, while
 * textAsUTF8 and stringsTable report it by returning no value.
 */
#include "integration/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace cg {

// ---- the value ---------------------------------------------------------------------------

PropertyList PropertyList::string(std::string value) {
    PropertyList p;
    // type_ decides which field is meaningful. Strings and data share text_, real numbers and
    // dates share real_, so a factory that left type_ unset would lose the difference.
    p.type_ = Type::string;
    p.text_ = std::move(value);
    return p;
}
PropertyList PropertyList::boolean(bool value) {
    PropertyList p;
    p.type_ = Type::boolean;
    p.boolean_ = value;
    return p;
}
PropertyList PropertyList::integer(std::int64_t value) {
    PropertyList p;
    p.type_ = Type::integer;
    p.integer_ = value;
    return p;
}
PropertyList PropertyList::real(double value) {
    PropertyList p;
    p.type_ = Type::real;
    p.real_ = value;
    return p;
}
PropertyList PropertyList::date(double seconds) {
    PropertyList p;
    p.type_ = Type::date;
    // Only type_ tells a date of 10.5 seconds from the real number 10.5.
    p.real_ = seconds;
    return p;
}
PropertyList PropertyList::data(std::string bytes) {
    PropertyList p;
    p.type_ = Type::data;
    // The bytes are kept with their length, so NUL bytes inside the data survive.
    p.text_ = std::move(bytes);
    return p;
}
PropertyList PropertyList::array(Array items) {
    PropertyList p;
    p.type_ = Type::array;
    p.array_ = std::move(items);
    return p;
}
PropertyList PropertyList::dictionary(Dictionary entries) {
    PropertyList p;
    p.type_ = Type::dictionary;
    p.dictionary_ = std::move(entries);
    return p;
}

// Gives null both for a missing key and for a value that is not a dictionary. The pointer refers
// into this object, so it must not outlive it or a change to its entries.
const PropertyList* PropertyList::find(std::string_view key) const {
    if (type_ != Type::dictionary) return nullptr;
    // Entries are a sequence that can hold a key twice. Searching from the back makes the last one
    // win: with a = 1 and then a = 2, find("a") gives 2.
    for (auto it = dictionary_.rbegin(); it != dictionary_.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

std::string_view propertyListTypeName(PropertyList::Type type) {
    switch (type) {
        case PropertyList::Type::string: return "String";
        case PropertyList::Type::boolean: return "Bool";
        case PropertyList::Type::integer: return "Int";
        case PropertyList::Type::real: return "Double";
        case PropertyList::Type::date: return "Date";
        case PropertyList::Type::data: return "Data";
        case PropertyList::Type::array: return "Array";
        case PropertyList::Type::dictionary: return "Dictionary";
    }
    return "Value";
}

// All or nothing: a single value that is not a string rejects the whole table, rather than
// dropping that entry.
std::optional<std::map<std::string, std::string>> stringsTable(const PropertyList& list) {
    if (!list.isDictionary()) return std::nullopt;
    std::map<std::string, std::string> table;
    for (const auto& [key, value] : list.dictionaryValue()) {
        if (!value.isString()) return std::nullopt;
        // Assignment overwrites an earlier duplicate, so the last entry wins here just as it does
        // in find.
        table[key] = value.stringValue();
    }
    return table;
}

namespace detail {

namespace {

// Being noreturn, it may end a branch of a function that must return a value, as the default case
// of convert does.
[[noreturn]] void fail(const std::string& why) { throw PropertyListError(why); }

void appendUTF8(std::string& out, std::uint32_t cp) {
    // Surrogates and values past the Unicode range have no UTF-8 form and become U+FFFD, so the
    // output stays valid whatever number comes in.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 takes this branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give
        // 0xA9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUTF8(const std::vector<std::uint16_t>& units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = units[i];
        // The bounds test comes before units[i + 1] is read, so a high surrogate at the very end
        // is treated as unpaired.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i
            // then skips the low half, which would otherwise be emitted again as U+FFFD.
            appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

// The lead byte sets n, the number of continuation bytes, and cp collects the payload bits so that
// the decoded value can be checked, not just the byte pattern.
bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, so that index must lie inside the text before
        // the loop reads it.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin holds the smallest value that needs n continuation bytes. C0 80 decodes to 0, below
        // 0x80, and is refused as an overlong form.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The first byte is the most significant: 01 00 gives 256. Callers keep n at 8 or below, since
// more bytes would push the top ones out of the result.
std::uint64_t readBE(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Byte-order marks are tried first, then the position of a NUL in the first two bytes, and last
// plain UTF-8. The mark itself is not part of the result.
std::optional<std::string> textAsUTF8(std::string_view bytes) {
    auto b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    auto fromUTF16 = [&](std::size_t start, bool bigEndian) -> std::optional<std::string> {
        // An odd number of bytes cannot be whole UTF-16 units, so the text is refused instead of
        // losing its last byte.
        if ((n - start) % 2 != 0) return std::nullopt;
        std::vector<std::uint16_t> units;
        units.reserve((n - start) / 2);
        for (std::size_t i = start; i + 1 < n; i += 2) {
            units.push_back(bigEndian ? static_cast<std::uint16_t>((b[i] << 8) | b[i + 1])
                                      : static_cast<std::uint16_t>((b[i + 1] << 8) | b[i]));
        }
        return utf16ToUTF8(units);
    };
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        auto rest = bytes.substr(3);
        if (!isValidUTF8(rest)) return std::nullopt;
        return std::string(rest);
    }
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) return fromUTF16(2, false);
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return fromUTF16(2, true);
    // Without a byte-order mark, text that opens with an ASCII character in UTF-16 shows a NUL.
    if (n >= 2 && b[0] == 0 && b[1] != 0) return fromUTF16(0, true);
    // The bytes 7B 00 are "{" in little-endian order; 00 7B would have matched the big-endian test
    // above.
    if (n >= 2 && b[0] != 0 && b[1] == 0) return fromUTF16(0, false);
    if (!isValidUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Walks the objects reachable from the top one and checks their bounds, types and references,
// throwing on the first violation. It builds nothing; decodePropertyList runs it before libplist
// parses the same bytes.
void validateBinaryPropertyList(std::string_view bytes, const PropertyListLimits& limits) {
    auto data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint64_t size = bytes.size();
    // The smallest size is the 8-byte header plus the 32-byte trailer. Without this test the
    // trailer pointer below could land before the start of the data.
    if (size < 8 + 32 || std::memcmp(data, "bplist00", 8) != 0) fail("The binary property list is truncated.");
    const unsigned char* trailer = data + size - 32;
    const unsigned offsetSize = trailer[6];
    const unsigned refSize = trailer[7];
    const std::uint64_t objectCount = readBE(trailer + 8, 8);
    const std::uint64_t top = readBE(trailer + 16, 8);
    const std::uint64_t tableOffset = readBE(trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) fail("The binary property list has a bad trailer.");
    const std::uint64_t objectsEnd = size - 32;
    if (objectCount == 0 || objectCount > objectsEnd || top >= objectCount) fail("The binary property list has a bad trailer.");
    // Dividing the room by offsetSize avoids an overflow that objectCount * offsetSize could have.
    // Once this holds, offsetOf can read any index below objectCount without leaving the table.
    if (tableOffset < 8 || tableOffset > objectsEnd || objectCount > (objectsEnd - tableOffset) / offsetSize) {
        fail("The binary property list has a bad offset table.");
    }
    auto offsetOf = [&](std::uint64_t index) -> std::uint64_t {
        std::uint64_t offset = readBE(data + tableOffset + index * offsetSize, offsetSize);
        // Objects must lie between the header and the offset table. Because the offset is below
        // tableOffset, the marker byte can be read and pos is at most tableOffset after it.
        if (offset < 8 || offset >= tableOffset) fail("The binary property list has an object outside its data.");
        return offset;
    };
    // Reads the length that follows a marker whose low nibble is 0xF; pos is just after the marker.
    auto lengthAt = [&](std::uint64_t& pos, unsigned low) -> std::uint64_t {
        // Short lengths sit in the nibble itself. For the bytes 5F 10 14, low is 0xF, the next
        // marker 10 gives a width of 1 << 0 = 1, and the length is 0x14 = 20.
        if (low != 0xF) return low;
        if (pos >= tableOffset) fail("The binary property list is truncated.");
        unsigned char marker = data[pos++];
        if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) fail("The binary property list has a bad length.");
        std::uint64_t width = 1ull << (marker & 0xF);
        // pos never exceeds tableOffset here, so the subtraction cannot wrap. The same condition
        // is what makes need work after this call.
        if (width > tableOffset - pos) fail("The binary property list is truncated.");
        std::uint64_t length = readBE(data + pos, width);
        pos += width;
        return length;
    };
    auto need = [&](std::uint64_t pos, std::uint64_t count, std::uint64_t unit) {
        // Compares by division because count comes from the input: a count of 2^63 with a unit of
        // 2 would wrap to 0 if multiplied, and would pass.
        if (unit != 0 && count > (tableOffset - pos) / unit) fail("The binary property list is truncated.");
    };

    struct Pending {
        std::uint64_t object;
        unsigned depth;
    };
    // An explicit stack replaces recursion, so nesting in the input does not use up the call
    // stack.
    std::vector<Pending> stack{{top, 0}};
    std::size_t visited = 0;
    while (!stack.empty()) {
        Pending item = stack.back();
        stack.pop_back();
        // Counts visits, not distinct objects. An object referenced twice is walked twice, so
        // small inputs that expand through shared references still meet the limit.
        if (++visited > limits.maxValues) fail("The property list holds too many values.");
        std::uint64_t pos = offsetOf(item.object);
        unsigned char marker = data[pos++];
        unsigned type = marker >> 4;
        unsigned low = marker & 0xF;
        switch (type) {
            case 0x0:
                if (marker != 0x00 && marker != 0x08 && marker != 0x09 && marker != 0x0F) fail("The binary property list has an unknown value.");
                break;
            case 0x1:
                if (low > 4) fail("The binary property list has a bad integer.");
                // The nibble is a power of two: low = 3 means 1 << 3 = 8 bytes.
                need(pos, 1ull << low, 1);
                break;
            case 0x2:
                if (low != 2 && low != 3) fail("The binary property list has a bad real number.");
                need(pos, 1ull << low, 1);
                break;
            case 0x3:
                if (marker != 0x33) fail("The binary property list has a bad date.");
                need(pos, 8, 1);
                break;
            case 0x4:
            case 0x5: {
                std::uint64_t length = lengthAt(pos, low);
                need(pos, length, 1);
                break;
            }
            case 0x6: {
                std::uint64_t length = lengthAt(pos, low);
                // The length counts UTF-16 units, so each takes two bytes.
                need(pos, length, 2);
                break;
            }
            case 0x8:
                // Here the nibble is the byte count minus one, so low = 0 still needs one byte.
                need(pos, low + 1ull, 1);
                break;
            case 0xA:
            case 0xC:
            case 0xD: {
                std::uint64_t count = lengthAt(pos, low);
                // A dictionary stores all its key references first and then all its value
                // references, so three entries need six references. The next line refuses counts
                // so large that doubling them could wrap.
                std::uint64_t refs = type == 0xD ? count * 2 : count;
                if (type == 0xD && count > (std::uint64_t(1) << 62)) fail("The binary property list is truncated.");
                need(pos, refs, refSize);
                // This also ends cycles: an array that contains itself is pushed one level deeper
                // each time until the limit is reached.
                if (item.depth + 1 > limits.maxDepth) fail("The property list is nested too deeply.");
                if (refs > limits.maxValues) fail("The property list holds too many values.");
                for (std::uint64_t i = 0; i < refs; ++i) {
                    std::uint64_t ref = readBE(data + pos + i * refSize, refSize);
                    // Must come before offsetOf sees the reference, since offsetOf does not check
                    // its index.
                    if (ref >= objectCount) fail("The binary property list refers to a missing object.");
                    if (type == 0xD && i < count) {
                        // Keys are strings.
                        std::uint64_t keyPos = offsetOf(ref);
                        unsigned keyType = data[keyPos] >> 4;
                        if (keyType != 0x5 && keyType != 0x6) fail("The binary property list has a key that is not a string.");
                    }
                    stack.push_back({ref, item.depth + 1});
                    if (stack.size() > limits.maxValues) fail("The property list holds too many values.");
                }
                break;
            }
            default:
                fail("The binary property list has an unknown value.");
        }
    }
}

// Looks only at tags, to bound nesting and element count before libplist builds a tree. It does
// not match the names of opening and closing tags.
void validateXMLPropertyList(std::string_view text, const PropertyListLimits& limits) {
    std::size_t depth = 0;
    std::size_t elements = 0;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view terminator) {
        auto end = text.find(terminator, i);
        if (end == std::string_view::npos) fail("The XML property list is not well formed.");
        i = end + terminator.size();
    };
    // Each branch must move i past the markup it found, or the same "<" would be found again
    // forever.
    while ((i = text.find('<', i)) != std::string_view::npos) {
        std::string_view rest = text.substr(i);
        // Comments and CDATA are skipped whole, so tags written inside them do not change the
        // depth or the count. Both tests must come before the general "<!" branch, which would
        // stop at the first ">".
        if (rest.substr(0, 4) == "<!--") {
            skipPast("-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            skipPast("]]>");
        } else if (rest.substr(0, 2) == "<?") {
            skipPast("?>");
        } else if (rest.substr(0, 2) == "<!") {
            // A document type with an internal subset could declare entities; none is needed.
            auto end = text.find('>', i);
            if (end == std::string_view::npos) fail("The XML property list is not well formed.");
            if (text.substr(i, end - i).find('[') != std::string_view::npos) fail("The XML property list declares entities.");
            i = end + 1;
        } else if (rest.substr(0, 2) == "</") {
            if (depth == 0) fail("The XML property list is not well formed.");
            --depth;
            skipPast(">");
        } else {
            auto end = text.find('>', i);
            if (end == std::string_view::npos) fail("The XML property list is not well formed.");
            // An element such as <true/> has no closing tag, so it counts as an element but must
            // not raise the depth.
            bool selfClosing = end > i && text[end - 1] == '/';
            // The <plist> element and the keys are counted too, so this limit is reached somewhat
            // earlier than the one in convert, which counts values only.
            if (++elements > limits.maxValues) fail("The property list holds too many values.");
            if (!selfClosing) {
                // The <plist> element itself is one level above the root value.
                if (++depth > limits.maxDepth + 1) fail("The property list is nested too deeply.");
            }
            i = end + 1;
        }
    }
}

namespace {

// The classic (OpenStep) text syntax, with the .strings form of a dictionary without braces.
class ClassicParser {
public:
    // Keeps a view of the text and a reference to the limits, so both must outlive the parser.
    ClassicParser(std::string_view s, const PropertyListLimits& limits) : s_(s), limits_(limits) {}

    PropertyList parseDocument() {
        skipSpace();
        // Text that is empty or holds only spaces and comments is an empty dictionary, not an
        // error.
        if (atEnd()) return PropertyList::dictionary({});
        char c = s_[pos_];
        if (c == '{' || c == '(' || c == '<') {
            PropertyList value = parseValue(0);
            skipSpace();
            if (!atEnd()) fail("Unexpected text after the property list.");
            return value;
        }
        // One string alone is a string value, but anything after it makes it the first key of a
        // table: hello gives a string, while hello; gives a table that maps "hello" to "hello".
        std::string first = parseString();
        skipSpace();
        if (atEnd()) {
            count();
            return PropertyList::string(std::move(first));
        }
        // A .strings table: key = value; pairs up to the end.
        PropertyList::Dictionary entries;
        std::string key = std::move(first);
        for (;;) {
            // Depth 1, because the table counts as a dictionary level although it has no braces.
            // The entries count themselves; the table is counted after the loop.
            entries.emplace_back(key, parseEntryValue(key, 1));
            skipSpace();
            if (atEnd()) break;
            key = parseString();
            skipSpace();
        }
        count();
        return PropertyList::dictionary(std::move(entries));
    }

private:
    bool atEnd() const { return pos_ >= s_.size(); }

    void count() {
        if (++values_ > limits_.maxValues) fail("The property list holds too many values.");
    }

    // Comments count as space, but only between tokens. Inside an unquoted string such as a//b the
    // slashes are ordinary characters, because parseString does not call this again midway.
    void skipSpace() {
        while (!atEnd()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                auto end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) fail("Unterminated comment.");
                pos_ = end + 2;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                auto end = s_.find('\n', pos_ + 2);
                // A line comment may end at the end of the text, unlike a block comment, which
                // must be closed.
                pos_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else {
                break;
            }
        }
    }

    void expect(char c, const char* what) {
        skipSpace();
        if (atEnd() || s_[pos_] != c) fail(std::string("Expected ") + what + ".");
        ++pos_;
    }

    // After a key: "= value;" or, in a .strings table, ";" alone (the value is the key).
    PropertyList parseEntryValue(const std::string& key, unsigned depth) {
        skipSpace();
        if (!atEnd() && s_[pos_] == ';') {
            ++pos_;
            // parseValue counts the values it reads, but it is not called for this short form, so
            // the entry is counted here.
            count();
            return PropertyList::string(key);
        }
        expect('=', "'='");
        PropertyList value = parseValue(depth);
        expect(';', "';'");
        return value;
    }

    // Chooses by the first character; whatever is not a brace, parenthesis or angle bracket must
    // be a string. The depth argument is the number of containers around this value.
    PropertyList parseValue(unsigned depth) {
        skipSpace();
        if (atEnd()) fail("Unexpected end of the property list.");
        count();
        char c = s_[pos_];
        if (c == '{') {
            // Checked before going deeper, which bounds the recursion. With maxDepth 2, the third
            // brace in {a={b={};};} arrives with depth 2, and 3 > 2 fails.
            if (depth + 1 > limits_.maxDepth) fail("The property list is nested too deeply.");
            ++pos_;
            PropertyList::Dictionary entries;
            for (;;) {
                skipSpace();
                if (atEnd()) fail("Unterminated dictionary.");
                if (s_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                std::string key = parseString();
                entries.emplace_back(key, parseEntryValue(key, depth + 1));
            }
            return PropertyList::dictionary(std::move(entries));
        }
        if (c == '(') {
            if (depth + 1 > limits_.maxDepth) fail("The property list is nested too deeply.");
            ++pos_;
            PropertyList::Array items;
            skipSpace();
            // The empty array needs its own test, because parseValue would refuse ")" as a string.
            if (!atEnd() && s_[pos_] == ')') {
                ++pos_;
                return PropertyList::array(std::move(items));
            }
            for (;;) {
                items.push_back(parseValue(depth + 1));
                skipSpace();
                if (atEnd()) fail("Unterminated array.");
                if (s_[pos_] == ',') {
                    ++pos_;
                    skipSpace();
                    // A comma before the closing parenthesis is allowed: (a, b,) has two items,
                    // not three.
                    if (!atEnd() && s_[pos_] == ')') {
                        ++pos_;
                        break;
                    }
                    continue;
                }
                if (s_[pos_] == ')') {
                    ++pos_;
                    break;
                }
                fail("Expected ',' or ')'.");
            }
            return PropertyList::array(std::move(items));
        }
        if (c == '<') {
            ++pos_;
            std::string bytes;
            // Holds the first digit of a pair, or -1 between pairs. Spaces are skipped even inside
            // a pair, so <48> and <4 8> both give the byte 0x48.
            int high = -1;
            for (;;) {
                if (atEnd()) fail("Unterminated data.");
                char h = s_[pos_++];
                if (h == '>') break;
                if (h == ' ' || h == '\t' || h == '\n' || h == '\r') continue;
                int v = hexValue(h);
                if (v < 0) fail("Bad character in data.");
                if (high < 0) {
                    high = v;
                } else {
                    bytes.push_back(static_cast<char>((high << 4) | v));
                    high = -1;
                }
            }
            // A digit left without a partner is refused: <48 6> has three digits and fails instead
            // of being padded.
            if (high >= 0) fail("Odd number of digits in data.");
            return PropertyList::data(std::move(bytes));
        }
        return PropertyList::string(parseString());
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static bool isUnquotedChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == ':' || c == '.' || c == '/' || c == '-' || c == '+';
    }

    // Reads a key or a value, quoted or not. Unquoted strings end at the first character outside
    // isUnquotedChar and take no escapes; a quoted one may be empty and ends at the same kind of
    // quotation mark that opened it.
    std::string parseString() {
        skipSpace();
        if (atEnd()) fail("Expected a string.");
        char quote = s_[pos_];
        if (quote != '"' && quote != '\'') {
            std::size_t start = pos_;
            while (!atEnd() && isUnquotedChar(s_[pos_])) ++pos_;
            if (pos_ == start) fail("Expected a string.");
            return std::string(s_.substr(start, pos_ - start));
        }
        ++pos_;
        std::string out;
        std::vector<std::uint16_t> pendingUnits;  // \U escapes, joined so surrogate pairs combine
        auto flushUnits = [&] {
            if (!pendingUnits.empty()) {
                out += utf16ToUTF8(pendingUnits);
                pendingUnits.clear();
            }
        };
        for (;;) {
            if (atEnd()) fail("Unterminated string.");
            char c = s_[pos_++];
            if (c == quote) break;
            if (c != '\\') {
                // Waiting units must be written before an ordinary character, or they would end up
                // behind it in the output.
                flushUnits();
                out.push_back(c);
                continue;
            }
            if (atEnd()) fail("Unterminated string.");
            char e = s_[pos_++];
            if (e == 'U' || e == 'u') {
                std::uint16_t unit = 0;
                int digits = 0;
                // Takes one to four hex digits and stops at the first character that is not one,
                // so \U41 followed by a space is the letter A.
                while (digits < 4 && !atEnd() && hexValue(s_[pos_]) >= 0) {
                    unit = static_cast<std::uint16_t>((unit << 4) | hexValue(s_[pos_++]));
                    ++digits;
                }
                if (digits == 0) fail("Bad \\U escape.");
                // Held back rather than written, since \UD83D and \UDE00 are one character only
                // when converted together. Written one by one, both would become U+FFFD.
                pendingUnits.push_back(unit);
                continue;
            }
            flushUnits();
            if (e >= '0' && e <= '7') {
                unsigned value = static_cast<unsigned>(e - '0');
                // Up to three octal digits in all: \101 is (1 * 8 + 0) * 8 + 1 = 65, the letter A.
                for (int k = 0; k < 2 && !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k) {
                    value = value * 8 + static_cast<unsigned>(s_[pos_++] - '0');
                }
                // The value is taken as a code point, not a raw byte, so \351 (233) is written as
                // the two bytes C3 A9 and the output stays UTF-8.
                appendUTF8(out, value & 0xFF);
                continue;
            }
            switch (e) {
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                default: out.push_back(e); break;
            }
        }
        // A string may end in a \U escape, whose units are still waiting at this point.
        flushUnits();
        return out;
    }

    std::string_view s_;
    const PropertyListLimits& limits_;
    std::size_t pos_ = 0;
    std::size_t values_ = 0;
};

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// Copies one node and everything below it. values is shared by the whole recursion, so the limit
// applies to the complete tree, not to one branch.
PropertyList convert(plist_t node, unsigned depth, std::size_t& values, const PropertyListLimits& limits) {
    if (depth > limits.maxDepth + 1) fail("The property list is nested too deeply.");
    if (++values > limits.maxValues) fail("The property list holds too many values.");
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t v = 0;
            plist_get_bool_val(node, &v);
            return PropertyList::boolean(v != 0);
        }
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            // The cast keeps all 64 bits, so an integer with every bit set comes out as -1.
            return PropertyList::integer(static_cast<std::int64_t>(v));
        }
        case PLIST_UID: {
            std::uint64_t v = 0;
            plist_get_uid_val(node, &v);
            // A UID becomes an ordinary integer, and the result no longer shows the difference.
            return PropertyList::integer(static_cast<std::int64_t>(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return PropertyList::real(v);
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Joins the whole and fractional parts: 10 seconds and 500000 microseconds give 10.5.
            return PropertyList::date(static_cast<double>(sec) + static_cast<double>(usec) / 1e6);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            std::uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            return PropertyList::string(p ? std::string(p, static_cast<std::size_t>(length)) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            return PropertyList::data(p ? std::string(p, static_cast<std::size_t>(length)) : std::string());
        }
        case PLIST_ARRAY: {
            PropertyList::Array items;
            std::uint32_t n = plist_array_get_size(node);
            // The reserve is capped because n comes from the input; a longer array still works, as
            // the vector grows while items are added.
            items.reserve(std::min<std::uint32_t>(n, 1024));
            for (std::uint32_t i = 0; i < n; ++i) {
                plist_t child = plist_array_get_item(node, i);
                if (!child) fail("The property list has a missing array item.");
                items.push_back(convert(child, depth + 1, values, limits));
            }
            return PropertyList::array(std::move(items));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary entries;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            if (!iter) fail("The property list has an unreadable dictionary.");
            // libplist allocates the iterator and leaves freeing it to the caller. The guard does
            // so even when convert throws halfway through the loop.
            std::unique_ptr<void, decltype(&std::free)> iterGuard(iter, &std::free);
            for (;;) {
                char* key = nullptr;
                plist_t child = nullptr;
                plist_dict_next_item(node, iter, &key, &child);
                // The key is a copy that the caller must free, while the child still belongs to
                // the tree and must not be freed here.
                std::unique_ptr<char, decltype(&std::free)> keyGuard(key, &std::free);
                // A null child marks the end of the dictionary, so it is tested before the key,
                // which is null then too.
                if (!child) break;
                if (!key) fail("The property list has a dictionary key that is not a string.");
                entries.emplace_back(std::string(key), convert(child, depth + 1, values, limits));
            }
            return PropertyList::dictionary(std::move(entries));
        }
        default:
            fail("The property list holds a value of an unknown type.");
    }
}

PropertyList fromLibplist(plist_t root, const PropertyListLimits& limits) {
    // root stays null when libplist could not parse the input, so this is where its failures are
    // reported.
    if (!root) fail("The data isn't in the correct format.");
    // Owns the whole tree from here on, so it is released on return and also when convert throws.
    // The result holds copies and does not refer to it.
    PlistHandle guard(root);
    std::size_t values = 0;
    return convert(root, 0, values, limits);
}

}  // namespace

PropertyList parseClassicPropertyList(std::string_view utf8, const PropertyListLimits& limits) {
    return ClassicParser(utf8, limits).parseDocument();
}

}  // namespace detail

// The order of the tests matters: size first, before any work on the bytes, then the binary
// signature, and only then decoding as text, which binary data would not survive.
PropertyList decodePropertyList(std::string_view bytes, const PropertyListLimits& limits) {
    using namespace detail;
    if (bytes.size() > limits.maxBytes) fail("The data is too large to be a property list.");
    if (bytes.size() >= 6 && bytes.substr(0, 6) == "bplist") {
        if (bytes.substr(0, 8) != "bplist00") fail("The binary property list has an unsupported version.");
        // Has to precede plist_from_bin, which would otherwise parse offsets and counts that
        // nobody has checked.
        validateBinaryPropertyList(bytes, limits);
        plist_t root = nullptr;
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        return fromLibplist(root, limits);
    }
    // XML and classic text are both brought to UTF-8 first, so the code below handles one
    // encoding.
    auto text = textAsUTF8(bytes);
    if (!text) fail("The data isn't in the correct format.");
    auto first = text->find_first_not_of(" \t\r\n");
    // A leading "<" alone does not mean XML, since classic data such as <48 65> begins with it
    // too. Only these four openings count as XML.
    if (first != std::string::npos && (*text)[first] == '<' &&
        (text->compare(first, 5, "<?xml") == 0 || text->compare(first, 6, "<plist") == 0 ||
         text->compare(first, 9, "<!DOCTYPE") == 0 || text->compare(first, 4, "<!--") == 0)) {
        validateXMLPropertyList(*text, limits);
        plist_t root = nullptr;
        plist_from_xml(text->data(), static_cast<std::uint32_t>(text->size()), &root);
        return fromLibplist(root, limits);
    }
    // Everything else is tried as classic text, so input in no known form fails with an error from
    // that parser.
    return parseClassicPropertyList(*text, limits);
}

}  // namespace cg

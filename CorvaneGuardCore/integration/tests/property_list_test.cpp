/*
 * Feeds the decoder XML, binary and classic text and checks that equal content gives equal values
 * whatever the format or encoding. Strings tables take a second step, stringsTable, which turns a
 * decoded dictionary into a map or gives nothing if a value is not a string. Bad input must end in
 * PropertyListError, and so must input that is too deep, too large or too costly to expand. Some
 * binary inputs are built by hand from header, objects, offset table and 32-byte trailer, so their
 * offsets must stay in step with the object sizes.
 */
#include "integration/property_list.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

using namespace cg;

namespace {
std::string fixture(const std::string& name) { return cg::testing::readFile(std::string(FIXTURES_DIR) + "/" + name); }

// Writes each code unit as two bytes, so ü (00FC) becomes FC 00 in little-endian and 00 FC in
// big-endian order. A character beyond U+FFFF is already a pair of units in the input and needs no
// step of its own.
std::string utf16(const std::u16string& text, bool bigEndian, bool bom) {
    std::string out;
    auto put = [&](char16_t u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        if (bigEndian) {
            out += hi;
            out += lo;
        } else {
            out += lo;
            out += hi;
        }
    };
    // The mark goes through the same function as the text, so its bytes, FF FE or FE FF, match the
    // byte order that follows.
    if (bom) put(0xFEFF);
    for (char16_t u : text) put(u);
    return out;
}

// A binary property list with one array object whose single reference points at itself.
std::string selfReferencingBinary() {
    std::string b = "bplist00";
    b += '\xA1';  // array of one
    b += '\x00';  // → object 0
    // The header takes 8 bytes and the array 2, so the offset table starts at byte 10.
    const std::size_t table = b.size();
    b += '\x08';  // offset of object 0
    std::string trailer(32, '\0');
    // The counts and positions in the trailer are 8-byte big-endian numbers, so a small value goes
    // into the last byte of its field: 15, 23 or 31.
    trailer[6] = 1;    // offset size
    trailer[7] = 1;    // reference size
    trailer[15] = 1;   // one object
    trailer[23] = 0;   // top object
    trailer[31] = static_cast<char>(table);
    return b + trailer;
}
}  // namespace

TEST(PropertyList, XMLAndBinaryFixturesDecodeToTheSameValue) {
    auto xml = decodePropertyList(fixture("InternetAccessPolicy.xml.plist"));
    auto binary = decodePropertyList(fixture("InternetAccessPolicy.binary.plist"));
    ASSERT_TRUE(xml.isDictionary());
    EXPECT_EQ(xml, binary);
    const auto* connections = xml.find("Connections");
    ASSERT_TRUE(connections && connections->isArray());
    ASSERT_EQ(connections->arrayValue().size(), 2u);
    // The spaces around the host must survive, so the decoder may not trim strings.
    EXPECT_EQ(connections->arrayValue()[0].find("Host")->stringValue(), " sync.example.org ");
    EXPECT_EQ(connections->arrayValue()[0].find("UnknownKey")->type(), PropertyList::Type::integer);
    EXPECT_TRUE(connections->arrayValue()[1].find("IsIncoming")->booleanValue());
}

TEST(PropertyList, StringsTablesInEveryEncoding) {
    auto en = stringsTable(decodePropertyList(fixture("en.strings")));
    ASSERT_TRUE(en);
    EXPECT_EQ(en->at("Sync notes"), "Synchronises your notes");
    EXPECT_EQ(en->size(), 6u);

    auto de = stringsTable(decodePropertyList(fixture("de.strings")));
    ASSERT_TRUE(de);
    EXPECT_EQ(de->at("%APPNAME% cannot sync."), "%APPNAME% kann nicht abgleichen – \"blockiert\".");
    EXPECT_EQ(de->at("%APPNAME% keeps your notes in sync."), "%APPNAME% hält Ihre Notizen aktuell.");
    EXPECT_EQ(de->at("Check for updates"), "Sucht nach Aktualisierungen 🔄");

    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::u16string text = u"\"k\" = \"Gr\u00fc\u00dfe \U0001F600\";";
    // The emoji is a surrogate pair in UTF-16 and two escapes in the escaped row, and both must
    // join into one character. Without a mark the byte order has to be told from the text itself,
    // whose opening quote is 22 00 or 00 22.
    const std::vector<Case> cases = {
        {"UTF-8", "\"k\" = \"Grüße 😀\";"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF\"k\" = \"Grüße 😀\";"},
        {"UTF-16LE with BOM", utf16(text, false, true)},
        {"UTF-16BE with BOM", utf16(text, true, true)},
        {"UTF-16LE without BOM", utf16(text, false, false)},
        {"UTF-16BE without BOM", utf16(text, true, false)},
        {"escapes", "k = \"Gr\\U00fc\\U00dfe \\Ud83d\\Ude00\";"},
        {"braces", "{ k = \"Grüße 😀\"; }"},
        {"XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>Grüße 😀</string></dict></plist>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = stringsTable(decodePropertyList(c.bytes));
        ASSERT_TRUE(table);
        EXPECT_EQ(*table, (std::map<std::string, std::string>{{"k", "Grüße 😀"}}));
    }
}

TEST(PropertyList, ClassicSyntaxDetails) {
    // The last escape is octal: 101 is 64 + 1 = 65, the letter A.
    auto value = decodePropertyList("/* c */ \"a\" = \"1\"; b; \"c\" = \"x\\n\\t\\\"y\\\\\\101\"; // end");
    auto table = stringsTable(value);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->at("a"), "1");
    EXPECT_EQ(table->at("b"), "b") << "a key alone stands for itself";
    EXPECT_EQ(table->at("c"), "x\n\t\"y\\A");
    // Empty input counts as a dictionary and not as an error.
    EXPECT_EQ(decodePropertyList("").type(), PropertyList::Type::dictionary);

    // The comma after the last element adds no fourth one, and the data between angle brackets
    // comes back through stringValue as its two raw bytes.
    auto nested = decodePropertyList("{ list = (1, \"two\", <0aff>,); sub = { k = v; }; }");
    ASSERT_TRUE(nested.isDictionary());
    EXPECT_EQ(nested.find("list")->arrayValue().size(), 3u);
    EXPECT_EQ(nested.find("list")->arrayValue()[2].stringValue(), std::string("\x0a\xff", 2));
    EXPECT_FALSE(stringsTable(nested)) << "not every value is a string";
    EXPECT_FALSE(stringsTable(decodePropertyList(fixture("not_all_strings.strings"))));
}

TEST(PropertyList, MalformedAndHostileInputIsRefused) {
    std::string deepXML = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    // The arrays are all closed again, so the depth alone must be reason enough to refuse this
    // text.
    for (int i = 0; i < 100000; ++i) deepXML += "<array>";
    for (int i = 0; i < 100000; ++i) deepXML += "</array>";
    deepXML += "</plist>";
    std::string deepClassic(100000, '(');
    std::string deepBinary;
    const int levels = 5000;
    {
        // Object i is an array holding object i+1 (2-byte references and offsets).
        std::string body = "bplist00";
        for (int i = 0; i < levels; ++i) {
            // The last object refers to itself, because index 5000 would lie past the end of the
            // table.
            int next = std::min(i + 1, levels - 1);
            body += '\xA1';
            body += static_cast<char>(next >> 8);
            body += static_cast<char>(next & 0xFF);
        }
        std::size_t table = body.size();
        for (int i = 0; i < levels; ++i) {
            // Each object takes 3 bytes after the 8-byte header, so object 4999 sits at 8 + 14997
            // = 15005 and the table starts at 15008. These values and the count of 5000 need two
            // bytes each.
            int offset = 8 + i * 3;
            body += static_cast<char>(offset >> 8);
            body += static_cast<char>(offset & 0xFF);
        }
        std::string trailer(32, '\0');
        trailer[6] = 2;
        trailer[7] = 2;
        trailer[14] = static_cast<char>(levels >> 8);
        trailer[15] = static_cast<char>(levels & 0xFF);
        trailer[30] = static_cast<char>(table >> 8);
        trailer[31] = static_cast<char>(table & 0xFF);
        deepBinary = body + trailer;
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"deep XML", deepXML},
        {"deep classic", deepClassic},
        {"deep binary", deepBinary},
        {"self-referencing binary", selfReferencingBinary()},
        {"truncated binary", fixture("InternetAccessPolicy.binary.plist").substr(0, 100)},
        {"bad binary version", "bplist15" + std::string(40, '\0')},
        {"XML entity declarations", "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;</string></plist>"},
        {"unterminated XML", "<?xml version=\"1.0\"?><plist><dict><key>a</key>"},
        {"unterminated string", "\"a\" = \"b"},
        {"missing semicolon", "\"a\" = \"b\" \"c\" = \"d\";"},
        {"unterminated comment", "/* a"},
        {"invalid UTF-8", "\"a\" = \"\xC3\x28\";"},
        {"odd UTF-16", std::string("\xFF\xFE\x61", 3)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(decodePropertyList(bytes), PropertyListError);
    }
    // The text is well formed and 19 bytes long, so only the limit of 10 can refuse it.
    PropertyListLimits small;
    small.maxBytes = 10;
    EXPECT_THROW(decodePropertyList("\"a\" = \"bcdefghijk\";", small), PropertyListError);
}

TEST(PropertyList, SharedBinaryReferencesCannotMultiplyWork) {
    // Object i (an array) refers twice to object i+1: 2^40 values when expanded.
    const int levels = 40;
    std::string body = "bplist00";
    for (int i = 0; i < levels; ++i) {
        body += '\xA2';
        body += static_cast<char>(i + 1);
        body += static_cast<char>(i + 1);
    }
    body += '\x09';  // true, the last object
    std::size_t table = body.size();
    // Object 40 sits at 8 + 120 = 128 and the table at 129, so one byte per offset is enough. With
    // many more levels the offsets would no longer fit.
    for (int i = 0; i <= levels; ++i) body += static_cast<char>(8 + i * 3);
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[7] = 1;
    trailer[15] = static_cast<char>(levels + 1);
    trailer[31] = static_cast<char>(table);
    PropertyListLimits limits;
    // The 41 nested levels stay below 64 and no reference points back, so neither depth nor a
    // cycle can be the reason for the refusal; the total work must be bounded as well.
    limits.maxDepth = 64;
    EXPECT_THROW(decodePropertyList(body + trailer, limits), PropertyListError);
}

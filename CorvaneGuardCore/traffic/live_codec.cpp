/*
 * Packs a second's counters into a compact byte string and unpacks it again, with a base64 wrapper
 * so the bytes can travel as a JSON string. encode drops zero counters, caps the destinations, and
 * stores every process key and destination once in a string table that the records refer to by
 * index. decode walks the same layout in the same order through Reader and gives nullopt at the
 * first thing that doesn't fit, so a caller gets a whole batch or nothing. A change to the field
 * order on one side must be made on the other too.
 */
#include "traffic/live_codec.h"

#include <algorithm>
#include <vector>

#include "platform/base64.h"

namespace cg {

namespace {

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last.
// For example, 300 becomes 0xAC 0x02, and 0 still takes one byte.
void putLEB(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Cuts to 4096 bytes without leaving a partial character at the end.
std::string_view wireString(std::string_view s) {
    if (s.size() <= TrafficLiveCodec::maxStringBytes) return s;
    s = s.substr(0, TrafficLiveCodec::maxStringBytes);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    while (!s.empty() && (byte(s.size() - 1) & 0xC0) == 0x80) s.remove_suffix(1);
    // The loop has removed the continuation bytes, so a lead byte now at the end has lost its
    // character and must go as well. decode rejects a whole batch for one string that is not valid
    // UTF-8, so a split character here would cost every counter in it.
    if (!s.empty() && (byte(s.size() - 1) & 0xC0) == 0xC0) s.remove_suffix(1);
    return s;
}

class Reader {
public:
    explicit Reader(std::string_view d) : data_(d) {}
    bool atEnd() const { return pos_ == data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }

    std::optional<std::uint8_t> byte() {
        if (pos_ >= data_.size()) return std::nullopt;
        return static_cast<std::uint8_t>(data_[pos_++]);
    }

    std::optional<std::uint64_t> leb() {
        std::uint64_t value = 0;
        unsigned shift = 0;
        for (;;) {
            if (shift > 63) return std::nullopt;
            auto b = byte();
            if (!b) return std::nullopt;
            // The tenth byte lands at shift 63, where a 64-bit value has room for one more bit.
            // Anything above 1, including a set continuation bit, would overflow and fails
            // instead.
            if (shift == 63 && *b > 1) return std::nullopt;
            value |= static_cast<std::uint64_t>(*b & 0x7F) << shift;
            if ((*b & 0x80) == 0) return value;
            shift += 7;
        }
    }

    std::optional<std::string_view> take(std::size_t n) {
        // Comparing with what is left, rather than adding n to pos_, keeps a huge n from wrapping
        // past the check.
        if (n > remaining()) return std::nullopt;
        auto s = data_.substr(pos_, n);
        pos_ += n;
        return s;
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string TrafficLiveCodec::encode(const TrafficLiveBatch& batch, long long maxDestinations) {
    std::vector<std::pair<const TrafficSubject*, TrafficCounter>> entries;
    entries.reserve(batch.counters.size());
    long long destinations = 0;
    for (const auto& [subject, counter] : batch.counters) {
        if (counter.isZero()) continue;
        entries.emplace_back(&subject, counter);
        if (subject.isDestination()) ++destinations;
    }
    // Only destinations are cut; the other subjects are kept whatever their number. With a limit
    // of 2 and destination totals of 5, 90 and 40, the ones with 90 and 40 stay. A negative limit
    // counts as 0.
    if (destinations > maxDestinations) {
        std::vector<std::pair<const TrafficSubject*, TrafficCounter>> kept, dests;
        for (auto& e : entries) (e.first->isDestination() ? dests : kept).push_back(e);
        std::stable_sort(dests.begin(), dests.end(),
                         [](const auto& a, const auto& b) { return a.second.total() > b.second.total(); });
        dests.resize(static_cast<std::size_t>(std::max<long long>(maxDestinations, 0)));
        kept.insert(kept.end(), dests.begin(), dests.end());
        entries = std::move(kept);
    }

    std::unordered_map<std::string_view, std::uint64_t> index;
    std::vector<std::string_view> table;
    struct Record {
        std::uint8_t kind;
        std::uint64_t key;
        std::uint64_t dest;
        TrafficCounter counter;
    };
    std::vector<Record> records;
    records.reserve(entries.size());
    auto intern = [&](const std::string& s) {
        // table.size() is read before the push, so a new string gets the position it is about to
        // take. Both containers hold views into the batch's own strings, which therefore must
        // outlive them.
        auto [it, inserted] = index.try_emplace(s, table.size());
        if (inserted) table.push_back(s);
        return it->second;
    };
    for (const auto& [subject, counter] : entries) {
        auto key = intern(subject->processKey);
        auto dest = intern(subject->destination);
        records.push_back({static_cast<std::uint8_t>(subject->kind), key, dest, counter});
    }

    std::size_t capacity = 16 + 12 * records.size();
    for (auto s : table) capacity += s.size() + 2;
    std::string out;
    out.reserve(capacity);
    out += static_cast<char>(version);
    auto second = static_cast<std::uint64_t>(batch.second);
    // The second takes a fixed eight bytes, lowest first, unlike the LEB128 numbers after it. The
    // unsigned cast keeps the bit pattern of a negative second, and decode casts it back.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((second >> (8 * i)) & 0xFF);
    putLEB(out, table.size());
    for (auto s : table) {
        auto w = wireString(s);
        putLEB(out, w.size());
        out.append(w);
    }
    putLEB(out, records.size());
    for (const auto& r : records) {
        out += static_cast<char>(r.kind);
        putLEB(out, r.key);
        putLEB(out, r.dest);
        putLEB(out, r.counter.bytesOut);
        putLEB(out, r.counter.bytesIn);
    }
    return out;
}

std::optional<TrafficLiveBatch> TrafficLiveCodec::decode(std::string_view data) {
    Reader in(data);
    auto v = in.byte();
    if (!v || *v != version) return std::nullopt;
    auto secondBytes = in.take(8);
    if (!secondBytes) return std::nullopt;
    std::uint64_t second = 0;
    for (int i = 0; i < 8; ++i) second |= static_cast<std::uint64_t>(static_cast<unsigned char>((*secondBytes)[i])) << (8 * i);

    auto stringCount = in.leb();
    // The count is checked before reserve, so a damaged length can't demand an enormous
    // allocation.
    if (!stringCount || *stringCount > maxStrings) return std::nullopt;
    std::vector<std::string_view> table;
    table.reserve(static_cast<std::size_t>(*stringCount));
    for (std::uint64_t i = 0; i < *stringCount; ++i) {
        auto length = in.leb();
        if (!length || *length > maxStringBytes) return std::nullopt;
        auto bytes = in.take(static_cast<std::size_t>(*length));
        if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
        // The table holds views into data; text is copied only when a record builds its subject.
        table.push_back(*bytes);
    }
    auto recordCount = in.leb();
    if (!recordCount || *recordCount > maxRecords) return std::nullopt;
    TrafficLiveBatch batch;
    batch.second = static_cast<std::int64_t>(second);
    batch.counters.reserve(static_cast<std::size_t>(*recordCount));
    for (std::uint64_t i = 0; i < *recordCount; ++i) {
        auto kindByte = in.byte();
        if (!kindByte) return std::nullopt;
        auto kind = TrafficSubject::kindFromRaw(*kindByte);
        if (!kind) return std::nullopt;
        auto key = in.leb();
        // The second number is read only if the first succeeded, and both indexes must fall inside
        // the table.
        auto dest = key ? in.leb() : std::nullopt;
        if (!key || !dest || *key >= table.size() || *dest >= table.size()) return std::nullopt;
        auto out = in.leb();
        auto inBytes = out ? in.leb() : std::nullopt;
        if (!out || !inBytes) return std::nullopt;
        TrafficSubject subject{*kind, std::string(table[*key]), std::string(table[*dest])};
        // Adding rather than assigning merges records that name the same subject, which can happen
        // when two long strings become equal after wireString cuts them.
        batch.counters[std::move(subject)] += TrafficCounter{*out, *inBytes};
    }
    // Bytes left over after the last record make the whole batch invalid.
    if (!in.atEnd()) return std::nullopt;
    return batch;
}

nlohmann::json TrafficLiveCodec::userInfo(const TrafficLiveBatch& batch, long long maxDestinations) {
    return nlohmann::json{{std::string(userInfoKey), platform::base64Encode(encode(batch, maxDestinations))}};
}

std::optional<TrafficLiveBatch> TrafficLiveCodec::batchFromUserInfo(const nlohmann::json* userInfo) {
    if (!userInfo || !userInfo->is_object()) return std::nullopt;
    auto it = userInfo->find(std::string(userInfoKey));
    // The type is checked first because get_ref throws when the value is not a string.
    if (it == userInfo->end() || !it->is_string()) return std::nullopt;
    auto bytes = platform::base64Decode(it->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return decode(*bytes);
}

}  // namespace cg

/*
 * Turns short descriptions of DNS records and messages into the wire bytes that tests feed to a
 * parser. The record helpers encode owner name and data up front, so dnsMessage copies finished
 * bytes between fixed fields it writes high byte first. Names, counts and lengths are not checked
 * against DNS limits on the way, which lets a spec describe a malformed message as easily as a
 * sound one.
 */
#include "dns_builders.h"

#include <arpa/inet.h>

namespace cg::testing {

namespace {
void putDnsU16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
}  // namespace

Bytes encodeName(const std::string& name) {
    Bytes out;
    std::size_t at = 0;
    while (at < name.size()) {
        auto dot = name.find('.', at);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(static_cast<std::uint8_t>(dot - at));
        out.insert(out.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
        at = dot + 1;
    }
    out.push_back(0);
    return out;
}

DNSRecordSpec aRecord(const std::string& owner, const std::string& ipv4, std::uint32_t ttl) {
    Bytes data(4);
    inet_pton(AF_INET, ipv4.c_str(), data.data());
    return {encodeName(owner), 1, 1, ttl, data};
}

DNSRecordSpec aaaaRecord(const std::string& owner, const std::string& ipv6, std::uint32_t ttl) {
    Bytes data(16);
    inet_pton(AF_INET6, ipv6.c_str(), data.data());
    return {encodeName(owner), 28, 1, ttl, data};
}

DNSRecordSpec cnameRecord(const std::string& owner, const std::string& target, std::uint32_t ttl) {
    return {encodeName(owner), 5, 1, ttl, encodeName(target)};
}

Bytes dnsMessage(const DNSMessageSpec& spec) {
    Bytes out;
    putDnsU16(out, spec.id);
    out.push_back(static_cast<std::uint8_t>((spec.response ? 0x80 : 0) | (spec.truncated ? 0x02 : 0) | 0x01));
    out.push_back(static_cast<std::uint8_t>(0x80 | spec.rcode));
    putDnsU16(out, static_cast<std::uint32_t>(spec.questionCount));
    // A negative override means the list size is written. Zero or more goes out as given, so the
    // header can promise 2 answers while one follows.
    putDnsU16(out, spec.answerCountOverride >= 0 ? static_cast<std::uint32_t>(spec.answerCountOverride)
                                              : static_cast<std::uint32_t>(spec.answers.size()));
    putDnsU16(out, static_cast<std::uint32_t>(spec.authorities.size()));
    putDnsU16(out, static_cast<std::uint32_t>(spec.additionals.size()));
    out.insert(out.end(), spec.question.begin(), spec.question.end());
    putDnsU16(out, spec.questionType);
    putDnsU16(out, spec.questionClass);
    // The sections must follow in the order of their header counts, since nothing in the bytes
    // marks where one ends.
    for (const auto* list : {&spec.answers, &spec.authorities, &spec.additionals}) {
        for (const auto& r : *list) {
            out.insert(out.end(), r.owner.begin(), r.owner.end());
            putDnsU16(out, r.type);
            putDnsU16(out, r.recordClass);
            putDnsU16(out, r.ttl >> 16);
            putDnsU16(out, r.ttl & 0xFFFF);
            putDnsU16(out, static_cast<std::uint32_t>(r.data.size()));
            out.insert(out.end(), r.data.begin(), r.data.end());
        }
    }
    return out;
}

}  // namespace cg::testing

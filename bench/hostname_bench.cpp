// Hostname discovery on the connection path: SNI from a TLS ClientHello, the ClientHello in a
// QUIC Initial, a DNS response, and the per-flow accumulator fed one byte at a time.

#include <benchmark/benchmark.h>

#include "dns_builders.h"
#include "hostname/dns_message_parser.h"
#include "hostname/hostname_inspection_accumulator.h"
#include "hostname/quic_initial_parser.h"
#include "hostname/tls_client_hello_parser.h"
#include "quic_builders.h"
#include "tls_builders.h"

namespace {

using namespace cg::testing;

// The hello is built once, before the loop, so that only inspect() is timed and the cost of making
// the message stays out of the result.
void BM_TLSClientHelloSNI(benchmark::State& state) {
    const auto hello = opensslClientHello("www.example.com", {"h2", "http/1.1"});
    const cg::TLSClientHelloParser parser;
    for (auto _ : state) {
        auto result = parser.inspect(hello);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hello.size()));
}
BENCHMARK(BM_TLSClientHelloSNI);

// Argument 1 runs QUIC version 1 and argument 2 runs version2, whose Initial keys come from a
// different salt and labels. The same datagram, and so the same connection ID, is parsed on each
// pass, which leaves key derivation out of all but the first; the next benchmark puts it back.
void BM_QUICInitialClientHello(benchmark::State& state) {
    InitialSpec spec;
    spec.version = state.range(0) == 1 ? 1 : cg::QUICInitialClientHelloParser::version2;
    // QUIC carries handshake messages in CRYPTO frames without the TLS record layer, so the hello
    // goes through handshakeOf() before it is framed at offset 0.
    spec.frames = cryptoFrame(0, handshakeOf(opensslClientHello("www.example.com", {"h3"})));
    spec.padTo = 1162;
    const auto datagram = initialPacket(spec);
    const cg::QUICInitialClientHelloParser parser(65536);
    for (auto _ : state) {
        auto result = parser.inspect(datagram);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_QUICInitialClientHello)->Arg(1)->Arg(2);

// Every Initial from a new connection: the keys of each connection ID are derived once, here
// on every call (more connection IDs than the parser keeps keys for).
void BM_QUICInitialClientHelloNewConnections(benchmark::State& state) {
    std::vector<cg::testing::Bytes> datagrams;
    const auto hello = handshakeOf(opensslClientHello("www.example.com", {"h3"}));
    for (std::uint32_t i = 0; i < 1024; ++i) {
        InitialSpec spec;
        // The index is spread over two bytes of the ID, so all 1024 IDs differ: i = 259 gives
        // 0x01, 0x03. Initial keys are derived from this ID, so a repeated one could be answered
        // from kept keys.
        spec.dcid = {0x83, 0x94, 0xc8, 0xf0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x57, 0x08};
        spec.frames = cryptoFrame(0, hello);
        spec.padTo = 1162;
        datagrams.push_back(initialPacket(spec));
    }
    const cg::QUICInitialClientHelloParser parser(65536);
    std::size_t next = 0;
    for (auto _ : state) {
        // Going round in order means an ID comes back only after the 1023 others, when its keys
        // have already been pushed out.
        auto result = parser.inspect(datagrams[next++ % datagrams.size()]);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_QUICInitialClientHelloNewConnections);

void BM_DNSResponseParse(benchmark::State& state) {
    DNSMessageSpec spec;
    spec.answers = {cnameRecord("www.example.com", "edge.example-cdn.net", 300),
                    aRecord("edge.example-cdn.net", "93.184.216.34", 60),
                    aRecord("edge.example-cdn.net", "93.184.216.35", 60)};
    // The EDNS OPT record (type 41) that real responses often end with: root name, and the UDP
    // payload size 1232 in the class field.
    spec.additionals = {{{0}, 41, 1232, 0, {}}};
    const auto message = dnsMessage(spec);
    for (auto _ : state) {
        auto result = cg::parseDNSPacket(message);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DNSResponseParse);

void BM_DNSResponseParseAAAA(benchmark::State& state) {
    DNSMessageSpec spec;
    spec.questionType = 28;
    spec.answers = {aaaaRecord("www.example.com", "2606:2800:220:1:248:1893:25c8:1946", 300),
                    aaaaRecord("www.example.com", "2606:2800:220:1:248:1893:25c8:1947", 300)};
    const auto message = dnsMessage(spec);
    for (auto _ : state) {
        auto result = cg::parseDNSPacket(message);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DNSResponseParseAAAA);

// A ClientHello of N bytes (padded, over several records) arriving one byte per call: the
// total cost must grow linearly with N.
void BM_AccumulatorTLSByteByByte(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    HelloSpec spec;
    spec.extensions = std::vector<Extension>{serverNameExtension("slow.example.com")};
    const auto bare = handshakeMessage(clientHelloBody(spec)).size();
    // The padding extension (type 21) fills the hello up to exactly N bytes on the wire. Taken off
    // are the bare message, 4 bytes for the extension's own header, and 5 bytes for each record
    // header. For N = 65536 that is 65536 / 16000 + 1 = 5 records, so 25 bytes. The subtraction is
    // unsigned, so N must stay larger than the bare hello plus these headers.
    spec.extensions->push_back({21, Bytes(size - bare - 4 - 5 * (size / 16000 + 1), 0)});
    const auto records = handshakeRecords(handshakeMessage(clientHelloBody(spec)), 16000);
    for (auto _ : state) {
        // A fresh accumulator for each pass, because it keeps the bytes of one flow between calls.
        cg::HostnameInspectionAccumulator accumulator;
        for (std::size_t i = 0; i < records.size(); ++i) {
            auto progress = accumulator.inspect(std::span(records).subspan(i, 1), static_cast<std::int64_t>(i),
                                                cg::HostnameInspectionTransport::tcp);
            benchmark::DoNotOptimize(progress);
        }
    }
    // N is the byte count, which lets the oN fit show a rescan of earlier bytes on each call as a
    // poor fit.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AccumulatorTLSByteByByte)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN);

// An Initial's payload is sealed as one unit, so it cannot be authenticated before its last byte
// is in. This shows what all the calls before that one cost.
void BM_AccumulatorQUICByteByByte(benchmark::State& state) {
    InitialSpec spec;
    spec.frames = cryptoFrame(0, handshakeOf(opensslClientHello("www.example.com", {"h3"})));
    spec.padTo = 1162;
    const auto datagram = initialPacket(spec);
    for (auto _ : state) {
        cg::HostnameInspectionAccumulator accumulator;
        for (std::size_t i = 0; i < datagram.size(); ++i) {
            auto progress = accumulator.inspect(std::span(datagram).subspan(i, 1), static_cast<std::int64_t>(i),
                                                cg::HostnameInspectionTransport::udp);
            benchmark::DoNotOptimize(progress);
        }
    }
}
BENCHMARK(BM_AccumulatorQUICByteByByte);

}  // namespace

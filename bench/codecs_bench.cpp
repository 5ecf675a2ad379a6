// Throughput of the byte codecs and of appending to a memory store.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VrBase64.h"
#include "VrMemBlock.h"
#include "VrQueryString.h"
#include "VrString.h"
#include "VrURLCoder.h"

namespace {

// Measures the byte codecs, the query parser and a growing memory store, with the inputs built
// once before each timed loop. The codecs keep their output objects across passes, while the query
// object and the store are made anew in each pass, so nothing is carried over from the pass
// before. DoNotOptimize uses each result, so that the compiler cannot drop the work.
std::vector<uint8_t> sampleBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
    std::vector<uint8_t> bytes = sampleBytes(static_cast<size_t>(state.range(0)));
    VrString out;
    for (auto _ : state) {
        VrBase64::encode(out, bytes.data(), bytes.size(), 0);
        benchmark::DoNotOptimize(out.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 * 1024);

void BM_Base64Decode(benchmark::State& state) {
    std::vector<uint8_t> bytes = sampleBytes(static_cast<size_t>(state.range(0)));
    VrString text;
    VrBase64::encode(text, bytes.data(), bytes.size(), 76);
    VrMemBlock out;
    for (auto _ : state) {
        VrBase64::decode(out, text);
        benchmark::DoNotOptimize(out.getData());
    }
    // The rate counts decoded bytes, not the longer Base64 text, so it can be set beside the
    // encoder's rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(64 * 1024);

void BM_UrlRoundTrip(benchmark::State& state) {
    // Whole phrases of 38 bytes are added until 4096 is reached: 108 of them, 4104 bytes, which is
    // the size the rate uses.
    std::string text;
    while (text.size() < 4096) text += "name=a value with blanks & marks ~ \xC3\xA9/";
    VrString in(text.c_str());
    VrString coded;
    VrString back;
    for (auto _ : state) {
        VrURLCoder::encode(coded, in, false);
        VrURLCoder::decode(back, coded);
        benchmark::DoNotOptimize(back.c_str());
    }
    // The text is counted once per pass, although it goes through both encode and decode.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_UrlRoundTrip);

void BM_QueryStringParse(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "key" + std::to_string(i) + "=value%20" + std::to_string(i) + "&";
    VrString query(text.c_str());
    for (auto _ : state) {
        VrQueryString q;
        q.update(query, true);
        benchmark::DoNotOptimize(q.getParameters().size());
    }
}
BENCHMARK(BM_QueryStringParse);

// Small appends through a writer: the store reallocates about once per KiB.
void BM_MemStoreAppend(benchmark::State& state) {
    // Fifteen characters and the terminating zero make 16 bytes, so 4096 writes put 64 KiB into
    // the store.
    const char chunk[16] = "0123456789abcde";
    for (auto _ : state) {
        VrMemStore store(0);
        VrMemWriter writer(store);
        for (int i = 0; i < 4096; ++i) writer.write(chunk, sizeof(chunk));
        benchmark::DoNotOptimize(store.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096 * 16);
}
BENCHMARK(BM_MemStoreAppend);

}  // namespace

// VrString hot paths: one-character appends (the growth rule), formatting and UTF-8 -> UTF-16.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VrString.h"
#include "VrTextCoding.h"

// Times three string operations in loops of their own, handing each result to DoNotOptimize so
// that the compiler cannot drop the work being measured.
static void BM_AppendOneChar(benchmark::State& state) {
    for (auto _ : state) {
        VrString s;
        for (int i = 0; i < state.range(0); ++i) s += "x";
        benchmark::DoNotOptimize(s.c_str());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendOneChar)->Arg(64)->Arg(4096);

static void BM_FormatFresh(benchmark::State& state) {
    for (auto _ : state) {
        VrString s;
        s.format("%s:%d/%s", "host.example.com", 443, "path/to/resource");
        benchmark::DoNotOptimize(s.c_str());
    }
}
BENCHMARK(BM_FormatFresh);

static void BM_Utf8ToWide(benchmark::State& state) {
    std::string text;
    // Each round adds characters of 1, 2, 3 and 4 bytes, so the text is 256 * 10 = 2560 bytes. The
    // output gets 2561 elements, enough because no character decodes to more units than it has
    // bytes.
    for (int i = 0; i < 256; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::vector<wchar_t> out(text.size() + 1);
    for (auto _ : state) benchmark::DoNotOptimize(utf8ToWide(out.data(), text.c_str(), out.size(), true));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Utf8ToWide);

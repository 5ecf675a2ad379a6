// Parsing and writing a JSON document of about 1 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include "JsonFormatter.h"
#include "JsonValue.h"
#include "VrJsonParser.h"
#include "VrJsonSerializer.h"
#include "VrJsonValue.h"
#include "VrUTF8String.h"

namespace {

// A record list shaped like service answers: strings with escapes and non-ASCII text, integers
// of each kind, doubles, booleans, nulls and small nested arrays and objects.
const std::string& document() {
    static const std::string doc = [] {
        std::string s = "{\"items\":[";
        char buf[512];
        for (unsigned i = 0; s.size() < 1024 * 1024; ++i) {
            if (i) s += ',';
            snprintf(buf, sizeof(buf),
                     "{\"id\":%u,\"offset\":-%u,\"size\":%llu,\"ratio\":%u.%03u,\"name\":\"file-%u.zip\","
                     "\"path\":\"/Users/someone/Library/Logs/Quorvane/\\u00e9t\\u00e9 %u\\n\","
                     "\"uploadUrl\":\"https://upload.example.com/t/%08x?sig=abc%%2Fdef&exp=900\","
                     "\"done\":%s,\"owner\":null,\"tags\":[\"a\",\"b\",%u],\"meta\":{\"k\":\"v\",\"n\":%u.5e-3}}",
                     i, i, 5000000000ull + i, i % 100, i % 1000, i, i, i, (i % 2) ? "true" : "false", i, i % 7);
            s += buf;
        }
        s += "]}";
        return s;
    }();
    return doc;
}

// The document parsed once for the writing benchmarks; NULL when it does not parse.
const VrJsonValue* parsedDocument() {
    static const std::unique_ptr<VrJsonValue> parsed = [] {
        const std::string& doc = document();
        std::unique_ptr<VrJsonValue> v(new VrJsonValue());
        if (VrJsonParser::parse(doc.data(), doc.size(), *v).isError()) v.reset();
        return v;
    }();
    return parsed.get();
}

void BM_JsonParse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        VrJsonValue v;
        VrResult r = VrJsonParser::parse(doc.data(), doc.size(), v);
        if (r.isError()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
    state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonSerialize(benchmark::State& state) {
    const VrJsonValue* v = parsedDocument();
    if (!v) {
        state.SkipWithError("parse failed");
        return;
    }
    size_t written = 0;
    for (auto _ : state) {
        VrUTF8String out;
        VrResult r = VrJsonSerializer::serialize(*v, out);
        if (r.isError()) state.SkipWithError("serialize failed");
        written = out.getNumBytesUsed();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
    state.counters["out_bytes"] = static_cast<double>(written);
}
BENCHMARK(BM_JsonSerialize)->Unit(benchmark::kMillisecond);

// The writer alone, into a buffer that is already large enough.
void BM_JsonWriteText(benchmark::State& state) {
    const VrJsonValue* v = parsedDocument();
    if (!v) {
        state.SkipWithError("parse failed");
        return;
    }
    size_t written = 0;
    std::string out;  // reused, so its buffer is allocated once
    for (auto _ : state) {
        out.clear();
        if (!foundation::json::writeJson(*v->getImpl(), &out)) state.SkipWithError("write failed");
        written = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
}
BENCHMARK(BM_JsonWriteText)->Unit(benchmark::kMillisecond);

}  // namespace

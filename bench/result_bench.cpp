// Cost of the result paths every operation takes: success, passing a failure up, naming codes.
#include <benchmark/benchmark.h>

#include "VrResult.h"

namespace {

VrResult succeed(int depth) {
    if (depth == 0) return VrResult(VrError::eNoError);
    VrResult r = succeed(depth - 1);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, NULL);
    return r;
}

VrResult fail(int depth) {
    if (depth == 0) return VrResult(VrError::eNotFound, "No value of key %s", "/Upload/YEM");
    VrResult r = fail(depth - 1);
    if (r.isError()) return VrResult(r, "Error returned", __FILE__, __LINE__, NULL);
    return r;
}

// The success path allocates nothing, however deep the call chain.
void BM_SuccessThroughCalls(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(succeed(depth).getCode());
}
BENCHMARK(BM_SuccessThroughCalls)->Arg(1)->Arg(8);

// Each layer adds one located line to the message.
void BM_FailureWrappedThroughCalls(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(fail(depth).getMessage());
}
BENCHMARK(BM_FailureWrappedThroughCalls)->Arg(1)->Arg(8);

void BM_CodeNames(benchmark::State& state) {
    static const VrResultCode codes[] = {1001, 2005, 2027, 3005, 6005, 12521, 13404, 20000};
    for (auto _ : state)
        for (VrResultCode code : codes) benchmark::DoNotOptimize(vrResultCodeName(code));
}
BENCHMARK(BM_CodeNames);

}  // namespace

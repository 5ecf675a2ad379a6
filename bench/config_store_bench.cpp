// Configuration store: a durable write (lock, re-read, rewrite, two fsyncs) and a fresh read, in
// a domain already holding N values.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "VrClearEntry.h"
#include "VrPreferences.h"

namespace {

// Times one write and one read in a settings store that already holds a chosen number of values.
// StoreFolder points the process-wide preference roots at a new temporary folder and fills the
// domain, so it has to be built before the loop and live until the loop ends; its destructor
// removes the folder. The benchmarks reach the same values through an entry of their own on the
// same path.
class StoreFolder {
public:
    explicit StoreFolder(int values) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vrbench.XXXXXX";
        _path = mkdtemp(&tmpl[0]) != nullptr ? tmpl : std::string();
        vrplatform::Preferences::shared().setRoots(_path + "/user", _path + "/system");
        VrClearEntry queue("Software/BrandellInc/Quorvane/Upload/YEM", 1);
        for (int i = 0; i < values; ++i) {
            VrString name;
            // Zero padding gives job00000, job00001 and so on; BM_FreshRead asks for job00000, so
            // it needs at least one value.
            name.format("job%05d", i);
            queue.setString(name, "/home/user/Recordings/meeting-2026-12-17/archive.zip");
        }
    }
    ~StoreFolder() {
        std::error_code ec;
        if (!_path.empty()) std::filesystem::remove_all(_path, ec);
    }

private:
    std::string _path;
};

void BM_DurableWrite(benchmark::State& state) {
    StoreFolder folder(static_cast<int>(state.range(0)));
    VrClearEntry queue("Software/BrandellInc/Quorvane/Upload/YEM", 1);
    vrint64 n = 0;
    for (auto _ : state) {
        // The first write adds the counter and later ones replace it, so the domain stays at N + 1
        // values.
        if (queue.setInt64("counter", ++n).getCode() != 2000) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_DurableWrite)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshRead(benchmark::State& state) {
    StoreFolder folder(static_cast<int>(state.range(0)));
    VrClearEntry queue("Software/BrandellInc/Quorvane/Upload/YEM", 1);
    VrString value;
    for (auto _ : state) {
        if (queue.getString("job00000", value, "").getCode() != 2000) state.SkipWithError("read failed");
    }
}
BENCHMARK(BM_FreshRead)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

// One file through the uploader beside `curl -T`, both to the local upload service's nginx
// (tools/upload_service.py: TLS 1.2, a CA minted for the run): the ZelUpload executable in its
// single-file mode ("File=<path>&Env=live", so the upload-URL request, then the PUT through
// ZelUpload::upload; no size limit on that path), and curl putting the same file to an upload
// URL of the same nginx. Each client is a child process, measured by wait4: MiB/s (wall clock,
// process start included), CPU seconds per GiB, peak RSS. Files of 16 MiB and 1 GiB; medians of
// three rounds. Run it pinned, e.g. `taskset -c 2,3 build/bench/bench/upload_bench`.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchHttpUtil.h"
#include "VrTestSupport.h"
#include "VrUploadServiceTestUtil.h"

extern char** environ;

namespace {

const size_t kMiB = size_t(1) << 20;
const int kRounds = 3;

typedef vrbench::ChildRun Run;

// Everything the runs share: the service, a store and state folder for the uploader, the files.
struct Ground {
    vrtest::TempDir dir;
    std::unique_ptr<vrtest::UploadService> service;
    std::string prefs = dir.file("prefs");
    std::string state = dir.file("state");
    std::string home = dir.file("home");
    std::string files = dir.file("files");

    Ground() {
        for (const std::string& d : {prefs, state, home, files}) mkdir(d.c_str(), 0700);
        service.reset(new vrtest::UploadService(dir));
        // Production's base address is the service.
        run({VR_BINARY_DIR "/tools/zelupload_store", "set", "/Upload/Service", "BaseAddress3",
             service->baseAddress()});
    }
    std::vector<std::string> environment() const {
        std::vector<std::string> own = {"VR_PREFERENCES_USER_DIR=" + prefs, "XDG_STATE_HOME=" + state, "HOME=" + home,
                                        "SSL_CERT_FILE=" + service->caFile()};
        std::vector<std::string> env;
        for (char** e = environ; *e != NULL; ++e) {
            std::string entry(*e);
            bool replaced = false;
            for (const std::string& o : own) replaced = replaced || entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), own.begin(), own.end());
        return env;
    }
    Run run(const std::vector<std::string>& args) const {
        std::vector<std::string> envText = environment();
        std::vector<char*> envp;
        for (const std::string& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(NULL);
        return vrbench::runChild(args, envp.data());
    }
    // Empties the service's store, so that 1 GiB copies do not pile up.
    void clearStore() const {
        DIR* d = opendir(service->store().c_str());
        if (d == NULL) return;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((service->store() + "/" + e->d_name).c_str());
        closedir(d);
    }
    std::string file(size_t size) {
        std::string path = files + "/upload-" + std::to_string(size / kMiB) + "MiB.bin";
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size) return path;
        std::mt19937_64 random(size);
        std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (size_t done = 0; done < size; done += kMiB) {
            for (uint64_t& v : block) v = random();
            out.write(reinterpret_cast<const char*>(block.data()), kMiB);
        }
        return path;
    }
};

Ground* ground() {
    static Ground* g = vrtest::haveUploadService() ? new Ground() : NULL;
    return g;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_Upload(benchmark::State& state) {
    Ground* g = ground();
    if (g == NULL) {
        state.SkipWithError("nginx, openssl or python3 missing");
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0)) * kMiB;
    const std::string path = g->file(size);
    const std::string curlUrl = g->service->baseAddress() + "/put/curl.bin?sig=bench";
    for (auto _ : state) {
        std::vector<double> ours, oursCpu, oursRss, curl, curlCpu, curlRss;
        for (int round = 0; round < kRounds; ++round) {
            Run z = g->run({VR_BINARY_DIR "/ZelUpload", "File=" + path + "&Env=live"});
            g->clearStore();
            Run c = g->run({"curl", "-s", "-S", "--fail", "--tlsv1.2", "--tls-max", "1.2", "--cacert",
                            g->service->caFile(), "-o", "/dev/null", "-T", path, curlUrl});
            g->clearStore();
            if (!z.ok || !c.ok) {
                state.SkipWithError("a client failed");
                return;
            }
            ours.push_back(z.seconds);
            oursCpu.push_back(z.cpu);
            oursRss.push_back(z.rssMiB);
            curl.push_back(c.seconds);
            curlCpu.push_back(c.cpu);
            curlRss.push_back(c.rssMiB);
        }
        state.SetIterationTime(median(ours));
        const double mib = double(size) / kMiB, gib = mib / 1024;
        state.counters["ZelUpload_MiBps"] = mib / median(ours);
        state.counters["curl_MiBps"] = mib / median(curl);
        state.counters["ZelUpload_cpu_s_per_GiB"] = median(oursCpu) / gib;
        state.counters["curl_cpu_s_per_GiB"] = median(curlCpu) / gib;
        state.counters["ZelUpload_peak_rss_MiB"] = median(oursRss);
        state.counters["curl_peak_rss_MiB"] = median(curlRss);
    }
    state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}

BENCHMARK(BM_Upload)->Arg(16)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

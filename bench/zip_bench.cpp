// The zip writer over a 200 MiB folder (text, shared libraries, random bytes) beside
// `zip -q -X -j -6` and python3's zipfile at level 6: MiB/s, CPU seconds, archive size. Then the
// peak RSS of a process that archives one member of 16 MiB or 1 GiB, streamed and from memory.
// Run it pinned, e.g. `taskset -c 0,1 build/bench/bench/zip_bench`.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ZelZipFileWriter.h"

namespace {

// Times three archivers over one generated folder and measures the peak memory of archiving a
// single member. folder() builds the input once, and runFolder wraps each archiver with the same
// clocks and counters. For memory, childPeakRss forks and executes this binary again with a job in
// its environment. The static childEntry finds the job before main starts, does the archiving,
// writes its high-water mark to a file and exits, so the child never reaches the benchmarks. A
// failed archive aborts the run instead of yielding a figure.
const size_t kMiB = 1 << 20;

// mkdtemp overwrites the X characters in place, hence the writable, NUL-terminated copy. An empty
// TMPDIR is treated like an unset one.
std::string makeTemp() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zip_bench.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == NULL) abort();
    return buffer.data();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same text, so runs are comparable. The loop can overshoot n by at most
// 26 bytes (a 21-byte word, five digits and a space), which the reserve covers before the final
// resize cuts to exactly n.
std::string textOf(size_t n, unsigned seed) {
    static const char* words[] = {"meeting ", "upload ", "\"participant\": ", "{\"id\": ", "recording ",
                                  "2026-12-17T15:04:47Z ", "INFO ", "bandwidth ", "}\n", "audio ", "video ",
                                  "frame=", "0x7f3a ", "latency ", "ms ", "\n"};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 32);
    while (s.size() < n) {
        s += words[rng() % 16];
        if (rng() % 5 == 0) s += std::to_string(rng() % 100000) + " ";
    }
    s.resize(n);
    return s;
}

// The folder: about 70 MiB of log-like text, 70 MiB of the system's shared libraries, 60 MiB of
// random bytes, in files of 1 to 8 MiB.
struct Folder {
    std::string root;
    std::string folder;
    // Bare names without the folder, which also serve as the member names in the archive.
    std::vector<std::string> files;
    uint64_t bytes = 0;

    Folder() {
        root = makeTemp();
        folder = root + "/folder";
        mkdir(folder.c_str(), 0700);
        std::mt19937 rng(1);
        size_t text = 0, random = 0;
        for (int i = 0; text < 70 * kMiB; ++i) {
            // Draws 1 to 8 MiB but never more than is left: with 67 MiB written and a draw of 8,
            // the last file gets 3 MiB and the total is exactly 70.
            size_t n = std::min((1 + rng() % 8) * kMiB, 70 * kMiB - text);
            add("text" + std::to_string(i) + ".json", textOf(n, static_cast<unsigned>(i)));
            text += n;
        }
        addLibraries(70 * kMiB);
        for (int i = 0; random < 60 * kMiB; ++i) {
            size_t n = std::min((1 + rng() % 8) * kMiB, 60 * kMiB - random);
            std::string s(n, '\0');
            // Each n is a whole number of MiB, so stepping by four bytes leaves no unfilled tail.
            for (size_t k = 0; k + 4 <= n; k += 4) {
                uint32_t v = static_cast<uint32_t>(rng());
                memcpy(&s[k], &v, 4);
            }
            add("random" + std::to_string(i) + ".bin", s);
            random += n;
        }
    }
    ~Folder() {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
    }
    void add(const std::string& name, const std::string& bytes) {
        writeBytes(folder + "/" + name, bytes);
        files.push_back(name);
        // The parameter hides the member of the same name, so the running total needs this->.
        this->bytes += bytes.size();
    }
    // Collects up to want bytes of libraries, trying the directories in turn and skipping those
    // that do not exist. It may end with less if the system has too few, so rates use the real
    // total in bytes.
    void addLibraries(size_t want) {
        const char* dirs[] = {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"};
        size_t have = 0;
        for (const char* d : dirs) {
            DIR* dir = opendir(d);
            if (!dir) continue;
            std::vector<std::string> names;
            while (struct dirent* e = readdir(dir))
                if (strstr(e->d_name, ".so")) names.push_back(e->d_name);
            closedir(dir);
            // readdir gives no fixed order; sorting makes the same machine pick the same libraries
            // each time.
            std::sort(names.begin(), names.end());
            for (const std::string& n : names) {
                std::string path = std::string(d) + "/" + n;
                struct stat st;
                // stat follows links, so a link to a library passes the regular-file test and is
                // added under its own name.
                if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 200000) continue;
                std::ifstream in(path, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (bytes.empty()) continue;
                // Trims the last library to fit: with 68 of 70 MiB collected, a 5 MiB file is cut
                // to 2. The remainder is never 0 here, because reaching want returns at once.
                if (bytes.size() > want - have) bytes.resize(want - have);
                add("lib-" + n, bytes);
                have += bytes.size();
                if (have >= want) return;
            }
            if (have >= want) return;
        }
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

double cpuSeconds(int who) {
    struct rusage u;
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs one archiving per iteration and reports wall-clock MiB/s, CPU seconds (the process and
// its children) and the archive's size relative to the input.
template <typename Archive>
void runFolder(benchmark::State& state, Archive archive) {
    Folder& f = folder();
    // The archive sits beside the folder, not in it, so it never becomes part of the input.
    std::string out = f.root + "/out.zip";
    double cpu = 0;
    for (auto _ : state) {
        // Each iteration must start without an archive, since the zip command would update an
        // existing one instead of writing it afresh. This happens before the clocks start.
        unlink(out.c_str());
        // RUSAGE_CHILDREN covers only children already waited for. system() waits for its shell,
        // so the commands' CPU time is included by the second reading.
        double cpu0 = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
        auto t0 = std::chrono::steady_clock::now();
        archive(f, out);
        auto t1 = std::chrono::steady_clock::now();
        cpu += cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(f.bytes * state.iterations()));
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
    state.counters["in_MiB"] = static_cast<double>(f.bytes) / kMiB;
    // The last iteration's archive is still on disk here. A ratio of 0.25 would mean 200 MiB
    // packed into 50.
    state.counters["zip_MiB"] = static_cast<double>(fileSize(out)) / kMiB;
    state.counters["ratio"] = static_cast<double>(fileSize(out)) / static_cast<double>(f.bytes);
}

void BM_ZelZipFolder(benchmark::State& state) {
    runFolder(state, [](Folder& f, const std::string& out) {
        // The writer takes the directory, with its trailing slash, and the file name separately.
        // Together they must equal the out path, since runFolder deletes and measures that file.
        ZelZipFileWriter writer(f.root + "/", "out.zip", 8);
        std::vector<std::string> names = f.files;
        // Name order, as in the Python script, so that both archive the members in the same
        // sequence.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            int fd = open((f.folder + "/" + n).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || writer.addFile(n, fd).isError()) abort();
            close(fd);
        }
        if (writer.write().isError()) abort();
        (void)out;
    });
}

void BM_ZipCommand(benchmark::State& state) {
    runFolder(state, [](Folder& f, const std::string& out) {
        // -j drops the directory part, which gives the bare member names the other two archivers
        // use. The asterisk is outside the quotes so that the shell expands it.
        std::string cmd = "zip -q -X -j -6 '" + out + "' '" + f.folder + "'/*";
        if (system(cmd.c_str()) != 0) abort();
    });
}

void BM_PythonZipfile(benchmark::State& state) {
    runFolder(state, [](Folder& f, const std::string& out) {
        std::string cmd = "python3 -c \"import os, sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
                          "  for n in sorted(os.listdir(sys.argv[2])): z.write(os.path.join(sys.argv[2], n), n)\" '" +
                          out + "' '" + f.folder + "'";
        if (system(cmd.c_str()) != 0) abort();
    });
}

// Archives one member in a process of its own (this executable again, told so by the
// environment), so that its peak RSS counts nothing of the benchmark process.
const char kChildVariable[] = "ZIP_BENCH_RSS_CHILD";

// Returns the child's exit code: 0 on success, 1 when archiving fails, 2 when the input cannot be
// opened or read.
int archiveOneMember(const std::string& dir, uint64_t size, bool streamed) {
    ZelZipFileWriter writer(dir + "/", "out.zip", 8);
    int in = open((dir + "/member.bin").c_str(), O_RDONLY);
    if (in < 0) return 2;
    VrResult r;
    if (streamed) {
        r = writer.addFile("member.bin", in);
    } else {
        auto buffer = ZelZipFileWriter::ZipBuffer::create(static_cast<vruint32>(size));
        size_t got = 0;
        // read may return fewer bytes than asked for, so it repeats until the buffer is full; an
        // early end of file counts as failure.
        while (buffer && got < size) {
            ssize_t n = read(in, buffer->bytes() + got, size - got);
            if (n <= 0) return 2;
            got += static_cast<size_t>(n);
        }
        r = buffer ? writer.addFile("member.bin", buffer) : VrResult(VrError::eNoMemory);
    }
    return r.isSuccess() && writer.write().isSuccess() ? 0 : 1;
}

// The constructor does the work during static initialisation. Without the variable it returns at
// once and the program runs its benchmarks as usual.
struct ChildEntry {
    ChildEntry() {
        const char* job = getenv(kChildVariable);
        if (job == NULL) return;
        char dir[4096];
        unsigned long long size = 0;
        int streamed = 0;
        // The width leaves room for the terminating NUL in dir. Since %s stops at white space, the
        // temporary path must contain none.
        if (sscanf(job, "%llu %d %4095s", &size, &streamed, dir) != 3) _exit(3);
        int rc = archiveOneMember(dir, size, streamed != 0);
        // The high-water mark of this image only (ru_maxrss would count the forked parent too).
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "VmHWM:") == 0) std::ofstream(std::string(dir) + "/hwm") << line.substr(6);
        // Leaves without running main or static destructors. The hwm file is already complete, as
        // the temporary stream closed at the end of its statement.
        _exit(rc);
    }
} childEntry;

// Peak RSS (KiB, VmHWM) of a child that archives one member of the given size, streamed from the file or
// read whole into a buffer first. The member is a sparse file: memory does not depend on content.
long childPeakRss(uint64_t size, bool streamed) {
    std::string dir = makeTemp();
    std::string member = dir + "/member.bin";
    int fd = open(member.c_str(), O_RDWR | O_CREAT, 0600);
    // Extending an empty file leaves a hole that reads as zeros, so even the 1 GiB member takes
    // almost no disk space.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) abort();
    close(fd);
    std::string job = std::to_string(size) + " " + (streamed ? "1" : "0") + " " + dir;
    pid_t pid = fork();
    if (pid == 0) {
        // Set only in the forked child: in the parent's environment it would pass to later
        // processes as well.
        setenv(kChildVariable, job.c_str(), 1);
        execl("/proc/self/exe", "zip_bench", (char*)NULL);
        _exit(4);
    }
    int status = 0;
    // A signal or any non-zero code aborts, including 3 for an unreadable job and 4 for a failed
    // exec.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) abort();
    long hwm = 0;
    // Extraction skips the leading blanks and stops before the unit, so "   20480 kB" gives 20480,
    // reported later as 20 MiB.
    std::ifstream(dir + "/hwm") >> hwm;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    return hwm;
}

void BM_PeakRss(benchmark::State& state) {
    uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
    bool streamed = state.range(1) != 0;
    long rss = 0;
    for (auto _ : state) rss = childPeakRss(size, streamed);
    state.counters["member_MiB"] = static_cast<double>(state.range(0));
    state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.SetLabel(streamed ? "streamed" : "from memory");
}

}  // namespace

// Manual time makes the framework use the span runFolder measured around the archiver alone,
// without the unlink.
BENCHMARK(BM_ZelZipFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZipCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonZipfile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// Each pair is the member size in MiB and the streamed flag, so both ways run at 16 MiB and at 1
// GiB.
BENCHMARK(BM_PeakRss)->Args({16, 1})->Args({16, 0})->Args({1024, 1})->Args({1024, 0})->Iterations(1)->Unit(
    benchmark::kMillisecond);

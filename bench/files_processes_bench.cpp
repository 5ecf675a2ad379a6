// Reading files in blocks and by line, listing a folder by wildcard, and one scan of the
// process table by name.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VrFile.h"
#include "VrFileFind.h"
#include "VrMacProcessManager.h"

namespace {

// A scratch folder for the whole run, removed at exit.
struct Scratch {
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, hence
        // &tmpl[0] and not a literal. On failure the path is left empty.
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/vrbench.XXXXXX";
        path = mkdtemp(&tmpl[0]) != NULL ? tmpl : std::string();
    }
    ~Scratch() {
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // matters inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};
// The folder is made at the first call and removed when statics are destroyed at exit, so the
// benchmarks share it and must use different names inside it.
Scratch& scratch() {
    static Scratch s;
    return s;
}

void BM_FileReadBlocks(benchmark::State& state) {
    // 4 << 20 is 4194304 bytes: 1024 full reads with 4096-byte blocks, 64 with 64 KiB blocks.
    const size_t size = 4 << 20, block = static_cast<size_t>(state.range(0));
    std::string path = scratch().path + "/blocks";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    std::vector<char> buffer(block);
    for (auto _ : state) {
        VrFile file;
        file.open(path.c_str(), VrFile::eRead, VrFile::eOpenExisting, 0);
        bool eof = false;
        size_t n = 0;
        // The data is dropped, so the body is empty. Testing eof first avoids another read once
        // the end was reported; an error or a read of zero bytes also ends the loop.
        while (!eof && file.read(buffer.data(), block, &eof, &n).isSuccess() && n > 0) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_FileReadBlocks)->Arg(4096)->Arg(64 * 1024);

void BM_FileReadLine(benchmark::State& state) {
    std::string path = scratch().path + "/lines";
    {
        // The enclosing block closes the stream, so the last buffered lines are on file before the
        // timed loop reads them.
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 10000; ++i) out << "line number " << i << " of a text file\r\n";
    }
    for (auto _ : state) {
        VrFile file;
        file.open(path.c_str(), VrFile::eRead, VrFile::eOpenExisting, 0);
        VrString line;
        int lines = 0;
        while (file.readLine(line).getCode() == VrError::eNoError) ++lines;
        benchmark::DoNotOptimize(lines);
    }
    // 10000 must match the number of lines written above, since the count found by the loop is not
    // checked against it.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_FileReadLine);

void BM_FileFindPattern(benchmark::State& state) {
    std::string folder = scratch().path + "/many";
    std::filesystem::create_directories(folder);
    // Odd numbers get .json and even ones .bin, so f1.json matches and f0.bin does not: 500 of the
    // 1000 files are found.
    for (int i = 0; i < 1000; ++i) std::ofstream(folder + "/f" + std::to_string(i) + (i % 2 ? ".json" : ".bin"));
    for (auto _ : state) {
        VrFileFind find(folder.c_str(), "*.json");
        VrString name;
        int found = 0;
        // getFirst has to come before getNext. Any code other than eNoError stops the loop, so an
        // error ends the count just as the end of the listing does.
        for (VrResult r = find.getFirst(name); r.getCode() == VrError::eNoError; r = find.getNext(name)) ++found;
        benchmark::DoNotOptimize(found);
    }
    // Counts the 1000 files in the folder, not the 500 matches, because the names that fail the
    // pattern have to be looked at too.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_FileFindPattern);

void BM_FindProcessesByName(benchmark::State& state) {
    auto manager = std::make_shared<VrMacProcessManager>();
    for (auto _ : state) {
        // A new list for each pass keeps results from piling up. The benchmark's argument, 0 or 1,
        // becomes the call's second parameter as false or true.
        std::list<vrint32> pids;
        manager->findProcessesByName("Quorvane", state.range(0) != 0, pids);
        benchmark::DoNotOptimize(pids.size());
    }
}
BENCHMARK(BM_FindProcessesByName)->Arg(0)->Arg(1);

}  // namespace

// TLS foundation costs: installing the embedded live CA set into a context (every connection
// manager pays it once), the PEM block search, and bytes through the LinkSec BIO.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <string>

#include "CLibraryUtils.h"
#include "CertificateLoader.h"
#include "VrLog.h"

using linksec::stream::openssl::CIOCallback;
using linksec::stream::openssl::CLibraryUtils;

namespace {

// The loader is built and loaded on the first call and never deleted, so the returned reference
// stays valid until the process ends. Callers fetch it before their loops, which keeps loading out
// of the measured time.
const VrMemBlock& liveSet() {
    static comm::crypto::EmbeddedCertificateLoader* loader = [] {
        auto* made = new comm::crypto::EmbeddedCertificateLoader();
        made->load();
        return made;
    }();
    return loader->getTrustedCerts();
}

void BM_AddTrustedCertsLiveSet(benchmark::State& state) {
    CLibraryUtils::initLibrary();
    const VrMemBlock& pem = liveSet();
    for (auto _ : state) {
        // Certificates collect in a context's store, so each iteration starts from a fresh
        // context. Its creation and release are part of the figure.
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        VrResult result = CLibraryUtils::addTrustedCerts(pem, context);
        benchmark::DoNotOptimize(result.getCode());
        SSL_CTX_free(context);
    }
}
BENCHMARK(BM_AddTrustedCertsLiveSet);

void BM_FindBlockLastEndLiveSet(benchmark::State& state) {
    const VrMemBlock& pem = liveSet();
    vruint32 start = 0;
    vruint32 length = 0;
    for (auto _ : state) {
        VrResult result = CLibraryUtils::findBlock(pem, 0, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                                                   true, start, length);
        benchmark::DoNotOptimize(length);
    }
    // Counts the full block for each search, whatever length findBlock reports.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pem.getSize());
}
BENCHMARK(BM_FindBlockLastEndLiveSet);

void BM_LinkSecBioWriteRead(benchmark::State& state) {
    CLibraryUtils::initLibrary();
    const size_t size = (size_t)state.range(0);
    std::string data(size, 'x');
    std::string back(size, '\0');
    BIO* bio = BIO_new(CLibraryUtils::getBioMethod());
    CIOCallback callback;
    // Attached once: the loop swaps only the callback's sink and source. The callback must outlive
    // its use by the BIO, which is freed before this function returns.
    BIO_ctrl(bio, linksec::stream::openssl::kLinkSecBioAttach, 0, &callback);
    for (auto _ : state) {
        VrMemBlock block;
        VrMemWriter writer(block);
        callback.setSink(&writer);
        BIO_write(bio, data.data(), (int)size);
        VrMemReader reader(block);
        callback.setSource(&reader);
        BIO_read(bio, &back[0], (int)size);
        // The writer, reader and block die at the end of each iteration, so the callback has to
        // drop its pointers to them first.
        callback.clear();
    }
    // Doubled because the bytes go in and come out again: 1024 gives 2048 per iteration.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size * 2);
    BIO_free(bio);
}
BENCHMARK(BM_LinkSecBioWriteRead)->Arg(1024)->Arg(16384);

}  // namespace

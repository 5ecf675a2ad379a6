// Throughput of the crypto building blocks on typical message sizes.
#include <benchmark/benchmark.h>
#include <string>
#include "VrBigInt.h"
#include "VrDes56EcbLocalEncryptor.h"
#include "VrHmacLocal.h"
#include "VrLegacyCrypto.h"
#include "VrMd4Local.h"
#include "VrMd5Local.h"
#include "VrOpensslCipher.h"
#include "VrOpensslHash.h"
#include "VrSymmetricKey.h"
#include "VrUTF8String.h"

using namespace wexcrypto;
using namespace wexcrypto::openssl;

namespace {

// Builds input that is the same on each run, so results stay comparable. The bytes follow i * 31
// cut to eight bits: index 9 gives 279, stored as 23. As 31 is odd, the pattern takes 256 bytes to
// repeat.
VrMemBlock filled(size_t size) {
    VrMemBlock block;
    (void)block.resize(size);
    for (size_t i = 0; i < size; ++i) block.getData()[i] = static_cast<uint8_t>(i * 31);
    return block;
}

// Runs op(reader, writer) over `size` bytes per iteration; reports bytes per second.
template <class Op>
void streamBench(benchmark::State& state, size_t size, Op op) {
    // Input is built once, before the loop, so filling it is not timed. The reader and writer are
    // made anew in each pass because an operation uses up its reader; their construction is part
    // of the measured time.
    VrMemBlock input = filled(size);
    VrMemBlock out;
    for (auto _ : state) {
        VrMemReader reader(input);
        VrMemWriter writer(out);
        benchmark::DoNotOptimize(op(reader, writer));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The hash object is created once and shared by the passes through the lambda, so its creation
// stays out of the timing. The size comes from the benchmark's Arg value.
void hashBench(benchmark::State& state, VrResult (*create)(std::shared_ptr<IHash>&)) {
    std::shared_ptr<IHash> hash;
    create(hash);
    streamBench(state, static_cast<size_t>(state.range(0)),
                [&](VrMemReader& in, VrMemWriter& out) { return hash->computeHash(in, out); });
}

void BM_Md4(benchmark::State& state) { hashBench(state, VrMd4Local::create); }
void BM_Md5(benchmark::State& state) { hashBench(state, VrMd5Local::create); }
void BM_Sha1(benchmark::State& state) { hashBench(state, createSha1); }
BENCHMARK(BM_Md4)->Arg(64)->Arg(65536);
BENCHMARK(BM_Md5)->Arg(64)->Arg(65536);
BENCHMARK(BM_Sha1)->Arg(64)->Arg(65536);

// Key and signer are made before the timed loop. What is measured is sign() on a 16-byte key,
// including any per-message work it does with that key.
void BM_HmacMd5(benchmark::State& state) {
    std::shared_ptr<IKey> key;
    VrSymmetricKey::create(filled(16), key);
    std::shared_ptr<ISigner> signer;
    VrHmacMd5Local::create(key, signer);
    streamBench(state, static_cast<size_t>(state.range(0)),
                [&](VrMemReader& in, VrMemWriter& out) { return signer->sign(in, out); });
}
BENCHMARK(BM_HmacMd5)->Arg(64)->Arg(1024);

void BM_Des56Ecb8Bytes(benchmark::State& state) {
    std::shared_ptr<IKey> key;
    VrSymmetricKey::create(filled(8), key);
    // ECB uses no initialization vector, yet create() takes a reader for one, so it gets a reader
    // over an empty block.
    VrMemBlock none;
    VrMemReader iv(none);
    std::shared_ptr<IEncryptor> des;
    VrDes56EcbLocalEncryptor::create(key, iv, des, false);
    // Eight bytes is exactly one DES block, so this shows the cost per call rather than bulk
    // throughput.
    streamBench(state, 8, [&](VrMemReader& in, VrMemWriter& out) { return des->encrypt(in, out); });
}
BENCHMARK(BM_Des56Ecb8Bytes);

void BM_LegacyEncryptString(benchmark::State& state) {
    std::shared_ptr<VrLegacyCrypto> crypto;
    VrLegacyCrypto::create(VrString("machine key 001b638445e6"), crypto);
    VrString plain("a proxy password of ordinary length");
    for (auto _ : state) {
        // Declared inside the loop so that each pass starts from an empty string; its construction
        // and release are therefore timed too.
        VrString text;
        benchmark::DoNotOptimize(crypto->encryptString(plain, text));
    }
}
BENCHMARK(BM_LegacyEncryptString);

void BM_BigIntModExp1024(benchmark::State& state) {
    std::shared_ptr<IBigIntFactory> factory;
    VrBigIntFactory::create(factory);
    // One digit, 254 digits and one digit make 256 hex digits, or 1024 bits. The leading F sets
    // the top bit, so the length is really 1024, and the final B makes the modulus odd.
    std::string modulus = "F" + std::string(254, '1') + "B";
    std::shared_ptr<IBigInt> base, exponent, mod, result;
    // 250 digits give a base under 1000 bits long, already smaller than the modulus. The
    // exponent's 64 digits of A make 256 bits, half of them set.
    factory->createFromHex(VrUTF8String(std::string(250, '7').c_str()), base);
    factory->createFromHex(VrUTF8String(std::string(64, 'A').c_str()), exponent);
    factory->createFromHex(VrUTF8String(modulus.c_str()), mod);
    for (auto _ : state) benchmark::DoNotOptimize(base->modExp(exponent, mod, result));
}
BENCHMARK(BM_BigIntModExp1024);

}  // namespace

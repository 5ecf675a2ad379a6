#pragma once
// The shared frame of the runtime's own MD4 and MD5 (RFC 1320, RFC 1321): running state,
// byte counting, padding and the known-answer self-test; the digest cores differ.
#include <memory>
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {

struct VR_MD_CTX {
    vruint32 lo;  // bytes hashed so far, modulo 2^29
    vruint32 hi;  // carries out of lo plus each update's length >> 29
    vruint32 a, b, c, d;
    vruint8 buffer[64];
    vruint32 block[16];
};
typedef VR_MD_CTX VR_MD4_CTX;
typedef VR_MD_CTX VR_MD5_CTX;

class VrMdHashLocal : public IHash, private VrNoncopyable {
public:
    static const size_t kDigestSize = 16;
    static const size_t kBlockSize = 64;

    ~VrMdHashLocal() override;
    VrResultCode update(VrMemReader& in) override;
    VrResultCode finish(VrMemWriter& out) override;
    VrResultCode computeHash(VrMemReader& in, VrMemWriter& out) override;
    size_t digestSizeBytes() override { return kDigestSize; }
    size_t blockSizeBytes() override { return kBlockSize; }

    // Starts a new digest: 2035 when the object was never set up.
    VrResult _reset();

protected:
    // Runs the compression over the one block in ctx.block (16 words, already in host order).
    typedef void (*BlockFunction)(VR_MD_CTX& ctx);

    VrMdHashLocal(BlockFunction blockFunction, const vruint8* knownAnswerAbc);
    // Allocates the context and runs the self-test: 2000, 2004 or 2020.
    VrResult _init();
    // The create of each digest: make() builds the object (NULL without memory), which is set up
    // and handed to out; out keeps what it held on failure.
    static VrResult _create(VrMdHashLocal* (*make)(), std::shared_ptr<IHash>& out);

private:
    void _start();
    void _add(const vruint8* data, size_t size);
    // Loads each of count 64-byte blocks at data into ctx.block and compresses it.
    void _blocks(const vruint8* data, size_t count);
    void _final(vruint8* digest);

    bool _initialized;
    bool _started;
    std::shared_ptr<VR_MD_CTX> _context;
    BlockFunction _blockFunction;
    const vruint8* _knownAnswer;
};

}  // namespace wexcrypto

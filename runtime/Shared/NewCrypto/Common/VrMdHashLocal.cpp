/*
 * Runs the parts MD4 and MD5 have in common around a compression function given at construction.
 * _create builds an object and has _init check it against a known digest before handing it out.
 * After that, update gathers input into 64-byte blocks and finish pads, writes the digest and
 * wipes the context. The _started flag links the two: when it is off, the next update or finish
 * sets up a new digest, so one object can hash many messages in turn.
 */
#include "VrMdHashLocal.h"
#include <cstring>
#include <new>
#include "VrCryptoCommon.h"

namespace wexcrypto {

namespace {
// The state may hold message bytes: wiped whenever the record is freed.
void wipeAndDelete(VR_MD_CTX* ctx) {
    vrWipeMemory(ctx, sizeof(*ctx));
    delete ctx;
}

void putLE32(vruint8* p, vruint32 v) {
    p[0] = static_cast<vruint8>(v);
    p[1] = static_cast<vruint8>(v >> 8);
    p[2] = static_cast<vruint8>(v >> 16);
    p[3] = static_cast<vruint8>(v >> 24);
}

vruint32 getLE32(const vruint8* p) {
    return static_cast<vruint32>(p[0]) | (static_cast<vruint32>(p[1]) << 8) | (static_cast<vruint32>(p[2]) << 16) |
           (static_cast<vruint32>(p[3]) << 24);
}
}  // namespace

VrMdHashLocal::VrMdHashLocal(BlockFunction blockFunction, const vruint8* knownAnswerAbc)
    : _initialized(false), _started(false), _blockFunction(blockFunction), _knownAnswer(knownAnswerAbc) {}

VrMdHashLocal::~VrMdHashLocal() {
    _initialized = false;
    _started = false;
    _context.reset();
}

VrResult VrMdHashLocal::_create(VrMdHashLocal* (*make)(), std::shared_ptr<IHash>& out) {
    std::shared_ptr<VrMdHashLocal> hash;
    try {
        hash.reset(make());
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    if (!hash) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult result = hash->_init();
    if (result.isError()) return VR_RESULT_WRAP(result);
    out = hash;
    return VrResult(VrError::eNoError);
}

VrResult VrMdHashLocal::_init() {
    VR_MD_CTX* ctx = new (std::nothrow) VR_MD_CTX();
    if (ctx == NULL) return VR_RESULT_NEW(VrError::eNoMemory);
    try {
        _context.reset(ctx, wipeAndDelete);
    } catch (const std::bad_alloc&) {
        wipeAndDelete(ctx);
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    _initialized = true;

    // The message arrives in two pieces, so the check also covers appending to a partly filled
    // buffer.
    _start();
    _add(reinterpret_cast<const vruint8*>("a"), 1);
    _add(reinterpret_cast<const vruint8*>("bc"), 2);
    vruint8 digest[kDigestSize];
    _final(digest);
    // _final has wiped the chaining words, so the first real update must start afresh.
    _started = false;
    if (memcmp(digest, _knownAnswer, kDigestSize) != 0) return VR_RESULT_NEW(VrError::eUnexpected);
    return VrResult(VrError::eNoError);
}

VrResult VrMdHashLocal::_reset() {
    if (!_initialized) return WEX_OCCURRED(VrResult(VrError::eBadState));
    _start();
    return VrResult(VrError::eNoError);
}

void VrMdHashLocal::_start() {
    VR_MD_CTX& ctx = *_context;
    ctx.lo = 0;
    ctx.hi = 0;
    ctx.a = 0x67452301;
    ctx.b = 0xefcdab89;
    ctx.c = 0x98badcfe;
    ctx.d = 0x10325476;
    _started = true;
}

// Counts the bytes, tops up a partly filled buffer, compresses whole blocks straight from data and
// keeps the rest. On return the buffer holds lo % 64 bytes, fewer than a full block.
void VrMdHashLocal::_add(const vruint8* data, size_t size) {
    VR_MD_CTX& ctx = *_context;
    vruint32 saved = ctx.lo;
    // With lo at 0x1ffffff0, adding 0x20 bytes gives 0x20000010, masked to 0x10. That is less than
    // before, so hi takes one carry; the part of size from bit 29 up is added separately.
    ctx.lo = (saved + static_cast<vruint32>(size)) & 0x1fffffff;
    if (ctx.lo < saved) ctx.hi++;
    ctx.hi += static_cast<vruint32>(size >> 29);

    size_t used = saved & 0x3f;
    if (used != 0) {
        size_t free = kBlockSize - used;
        if (size < free) {
            memcpy(&ctx.buffer[used], data, size);
            return;
        }
        memcpy(&ctx.buffer[used], data, free);
        data += free;
        size -= free;
        _blocks(ctx.buffer, 1);
    }
    if (size >= kBlockSize) {
        _blocks(data, size / kBlockSize);
        data += size & ~static_cast<size_t>(0x3f);
        size &= 0x3f;
    }
    if (size) memcpy(ctx.buffer, data, size);
}

void VrMdHashLocal::_blocks(const vruint8* data, size_t count) {
    VR_MD_CTX& ctx = *_context;
    for (; count > 0; --count, data += kBlockSize) {
        for (int i = 0; i < 16; ++i) ctx.block[i] = getLE32(data + 4 * i);
        _blockFunction(ctx);
    }
}

void VrMdHashLocal::_final(vruint8* digest) {
    VR_MD_CTX& ctx = *_context;
    size_t used = ctx.lo & 0x3f;
    // There is always room for the marker, because _add never leaves a full buffer behind.
    ctx.buffer[used++] = 0x80;
    size_t free = kBlockSize - used;
    // The length needs eight bytes. A 55-byte tail leaves exactly eight after the marker, while a
    // 56-byte tail leaves seven and needs a second block.
    if (free < 8) {
        memset(&ctx.buffer[used], 0, free);
        _blocks(ctx.buffer, 1);
        used = 0;
        free = kBlockSize;
    }
    memset(&ctx.buffer[used], 0, free - 8);
    // lo counts bytes below 2^29, so the shift to bits fits 32 bits, and hi is already the upper
    // half of the bit count.
    putLE32(&ctx.buffer[56], ctx.lo << 3);
    putLE32(&ctx.buffer[60], ctx.hi);
    _blocks(ctx.buffer, 1);
    putLE32(digest, ctx.a);
    putLE32(digest + 4, ctx.b);
    putLE32(digest + 8, ctx.c);
    putLE32(digest + 12, ctx.d);
    vrWipeMemory(&ctx, sizeof(ctx));
}

VrResultCode VrMdHashLocal::update(VrMemReader& in) {
    if (!_initialized) return WEX_FAIL_CODE(VrResult(VrError::eBadState));
    size_t n = in.getRemaining();
    VrResult limit = checkInputSize(n);
    if (limit.isError()) return WEX_FAIL_CODE(limit);
    // Also reached with empty input; finish does the same, so a finish with no update gives the
    // digest of the empty message.
    if (!_started) _start();
    if (n) {
        _add(in.getCurrent(), n);
        (void)in.skip(n);
    }
    return VrError::eNoError;
}

VrResultCode VrMdHashLocal::finish(VrMemWriter& out) {
    if (!_initialized) return WEX_FAIL_CODE(VrResult(VrError::eBadState));
    if (!_started) _start();
    // Room is claimed before _final, which destroys the running state.
    VrResultCode code = out.reserve(kDigestSize);
    // The digest keeps running, so a later finish can still deliver it.
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    _final(out.getCurrent());
    _started = false;
    code = out.skip(kDigestSize, true);
    if (VR_FAILED(code)) return WEX_FAIL_CODE(VrResult(code));
    return VrError::eNoError;
}

VrResultCode VrMdHashLocal::computeHash(VrMemReader& in, VrMemWriter& out) {
    VrResultCode code = update(in);
    if (VR_FAILED(code)) return code;
    return finish(out);
}

}  // namespace wexcrypto

/*
 * Supplies the MD4 compression step and the expected digest of "abc" to VrMdHashLocal, which does
 * the buffering, padding and self-test. The base class loads 16 words into the context and calls
 * md4Block once for each 64-byte block.
 */
#include "VrMd4Local.h"
#include <new>

namespace wexcrypto {

namespace {

const vruint8 kMd4Abc[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                             0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};

// s must lie between 1 and 31, since a shift by 32 is undefined; the tables below use 3 to 19.
inline vruint32 rotl(vruint32 x, int s) { return (x << s) | (x >> (32 - s)); }
inline vruint32 F(vruint32 x, vruint32 y, vruint32 z) { return (x & y) | (~x & z); }
inline vruint32 G(vruint32 x, vruint32 y, vruint32 z) { return (x & y) | (x & z) | (y & z); }
inline vruint32 H(vruint32 x, vruint32 y, vruint32 z) { return x ^ y ^ z; }

// Works on a copy of the four chaining words and adds the result back at the end, all modulo 2^32.
void md4Block(VR_MD_CTX& ctx) {
    static const int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static const int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static const int kShift1[4] = {3, 7, 11, 19};
    static const int kShift2[4] = {3, 5, 9, 13};
    static const int kShift3[4] = {3, 9, 11, 15};
    const vruint32* X = ctx.block;
    vruint32 s[4] = {ctx.a, ctx.b, ctx.c, ctx.d};
    // Each step updates one word in the rotation a, d, c, b.
    for (int i = 0; i < 16; ++i) {
        // For i = 1 the index is 3, so d is updated, and the next line reads a, b and c in the
        // roles of b, c and d.
        vruint32& w = s[(4 - i % 4) % 4];
        vruint32 b = s[(5 - i % 4) % 4], c = s[(6 - i % 4) % 4], d = s[(7 - i % 4) % 4];
        w = rotl(w + F(b, c, d) + X[i], kShift1[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        vruint32& w = s[(4 - i % 4) % 4];
        vruint32 b = s[(5 - i % 4) % 4], c = s[(6 - i % 4) % 4], d = s[(7 - i % 4) % 4];
        w = rotl(w + G(b, c, d) + X[kOrder2[i]] + 0x5a827999u, kShift2[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        vruint32& w = s[(4 - i % 4) % 4];
        vruint32 b = s[(5 - i % 4) % 4], c = s[(6 - i % 4) % 4], d = s[(7 - i % 4) % 4];
        w = rotl(w + H(b, c, d) + X[kOrder3[i]] + 0x6ed9eba1u, kShift3[i % 4]);
    }
    ctx.a += s[0];
    ctx.b += s[1];
    ctx.c += s[2];
    ctx.d += s[3];
}

}  // namespace

VrMd4Local::VrMd4Local() : VrMdHashLocal(md4Block, kMd4Abc) {}

VrResult VrMd4Local::create(std::shared_ptr<IHash>& out) {
    // A lambda without captures converts to the plain function pointer _create takes, and written
    // inside a member it may call the private constructor.
    return _create([]() -> VrMdHashLocal* { return new (std::nothrow) VrMd4Local(); }, out);
}

}  // namespace wexcrypto

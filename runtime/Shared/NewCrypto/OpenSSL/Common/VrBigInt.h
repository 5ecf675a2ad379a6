#pragma once
// Signed big integers on OpenSSL's BIGNUM, with byte, hexadecimal, decimal and Base64 forms.
// The byte form is the unsigned big-endian magnitude (zero is one 0x00 byte).
#include <memory>
#include "LibraryMgr.h"
#include "VrNoncopyable.h"
#include "WexCryptoInterfaces.h"

typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;

namespace wexcrypto {
namespace openssl {

class VrBigInt : public IBigInt, private VrNoncopyable {
public:
    // A new number of value zero, sensitive; an out that already holds a number keeps it.
    static VrResult create(std::shared_ptr<IBigInt>& out);

    ~VrBigInt() override;
    VrResult toBytes(VrMemWriter& out) override;
    VrResult toHex(VrUTF8String& out) override;
    VrResult toDecimal(VrUTF8String& out) override;
    VrResult toBase64(VrUTF8String& out) override;
    VrResult fromBytes(VrMemReader& in) override;
    VrResult fromHex(const VrUTF8String& text) override;
    VrResult fromDecimal(const VrUTF8String& text) override;
    VrResult fromBase64(const VrUTF8String& text) override;
    size_t sizeBytes() override;
    // Operands and outputs must be VrBigInt objects (2005 otherwise); an empty output pointer
    // receives a new number, a held one is written in place.
    VrResult multiply(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) override;
    // Truncates toward zero; the remainder has the sign of this. Quotient and remainder must be
    // different objects. Division by zero: 2001.
    VrResult divide(const std::shared_ptr<IBigInt>& divisor, std::shared_ptr<IBigInt>& quotient,
                    std::shared_ptr<IBigInt>& remainder) override;
    VrResult add(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) override;
    VrResult subtract(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) override;
    VrResult modulo(const std::shared_ptr<IBigInt>& divisor, std::shared_ptr<IBigInt>& result) override;
    VrResult modExp(const std::shared_ptr<IBigInt>& exponent, const std::shared_ptr<IBigInt>& modulus,
                    std::shared_ptr<IBigInt>& result) override;
    bool equals(const std::shared_ptr<IBigInt>& other) override;
    bool isZero() override;
    bool isOne() override;
    void setSensitive(bool sensitive) override { _sensitive = sensitive; }
    bool isSensitive() override { return _sensitive; }

private:
    explicit VrBigInt(const std::shared_ptr<LibraryMgr>& libraryMgr);
    VrResult _checkLibrary() const;
    // The number behind an operand, or a 2005 failure naming what was wrong.
    static VrResult _operand(const std::shared_ptr<IBigInt>& in, const char* nullText, VrBigInt*& out);
    static VrResult _output(std::shared_ptr<IBigInt>& out, VrBigInt*& target);
    // Moves a computed value into target (freeing the old one the way target frees values).
    void _take(BIGNUM*& value);
    void _freeValue(BIGNUM* value) const;
    // Computes into a fresh value (compute(value) gives 1 on success) and moves it into target.
    template <typename Compute>
    VrResult _computeInto(VrBigInt* target, Compute compute);
    // One binary operation into a fresh value: (value, this, operand) -> 1 on success.
    typedef int (*BinaryOp)(BIGNUM* value, const BIGNUM* a, const BIGNUM* b, BN_CTX* context);
    VrResult _binary(const std::shared_ptr<IBigInt>& other, const char* nullText, BinaryOp op,
                     std::shared_ptr<IBigInt>& result);

    std::shared_ptr<LibraryMgr> _libraryMgr;
    bool _sensitive;
    BN_CTX* _context;
    BIGNUM* _value;
};

class VrBigIntFactory : public IBigIntFactory {
public:
    static VrResult create(std::shared_ptr<IBigIntFactory>& out);

    VrResult create(std::shared_ptr<IBigInt>& out) override;
    VrResult createFromBytes(VrMemReader& in, std::shared_ptr<IBigInt>& out) override;
    VrResult createFromHex(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) override;
    VrResult createFromDecimal(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) override;
    VrResult createFromBase64(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) override;
};

}  // namespace openssl
}  // namespace wexcrypto

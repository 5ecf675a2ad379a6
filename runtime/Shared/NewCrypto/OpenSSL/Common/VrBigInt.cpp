/*
 * Holds a signed integer as an OpenSSL BIGNUM and converts it to and from bytes and text, with
 * arithmetic that reports failures as VrResult. Input and arithmetic follow one path: a fresh
 * BIGNUM is built, and only on success does _take swap it in for the old value, so a failed call
 * leaves the number as it was. Hexadecimal and Base64 go through the byte form, which has no sign,
 * while decimal talks to OpenSSL directly and keeps it. The factory creates a number first and
 * then fills it through the same conversions.
 */
#include "VrBigInt.h"
#include <cstring>
#include <new>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include "VrAssert.h"
#include "VrCryptoCommon.h"
#include "VrString.h"
#include "VrUTF8String.h"

namespace wexcrypto {
namespace openssl {

namespace {
// Gives 2001 with the thread's queued OpenSSL errors. Call it right after the failing OpenSSL
// call, because it drains the queue and a later call could add entries of its own.
VrResult openSslFailure() { return addOpenSslErrors(VrResult(VrError::eSomeError)); }

// The byte form of number, encoded as text; the bytes are as sensitive as the number.
VrResult encodedText(IBigInt& number, VrResult (VrMemBlock::*encode)(VrString&) const, VrUTF8String& out) {
    // The buffer takes over the number's sensitivity before toBytes writes the first byte into it.
    VrMemBlock bytes;
    bytes.setSensitive(number.isSensitive());
    VrMemWriter writer(bytes);
    VrResult r = number.toBytes(writer);
    if (r.isError()) return VR_RESULT_WRAP(r);
    VrString text;
    r = (bytes.*encode)(text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = out.assign(text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// Decodes text and takes the bytes as number's byte form.
VrResult fromEncodedText(IBigInt& number, VrResult (VrMemBlock::*decode)(const VrString&), const VrString& text) {
    // Shared by the hexadecimal and Base64 readers. The number changes only in fromBytes, so text
    // that does not decode leaves it untouched.
    VrMemBlock bytes;
    VrResult r = (bytes.*decode)(text);
    // Set before the error check, so that bytes left by a failed decode are marked too.
    bytes.setSensitive(number.isSensitive());
    if (r.isError()) return VR_RESULT_WRAP(r);
    VrMemReader reader(bytes);
    r = number.fromBytes(reader);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// A new number in out (one it already holds is kept), then set by fill.
template <typename Fill>
VrResult createFilled(IBigIntFactory& factory, std::shared_ptr<IBigInt>& out, Fill fill) {
    // If fill fails, out still holds a number: a new one stays at zero, and one passed in keeps
    // its earlier value. Callers must go by the result, not by whether out is empty.
    VrResult r = factory.create(out);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = fill(*out);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}
}  // namespace

// Leaves both OpenSSL pointers NULL; create allocates them afterwards, and the destructor copes
// with either one missing.
VrBigInt::VrBigInt(const std::shared_ptr<LibraryMgr>& libraryMgr)
    : _libraryMgr(libraryMgr), _sensitive(true), _context(NULL), _value(NULL) {}

VrBigInt::~VrBigInt() {
    // Freed even after the library manager cleaned up: OpenSSL 3 needs no set-up for this, and
    // a destructor must not end the process.
    _freeValue(_value);
    _value = NULL;
    if (_context) BN_CTX_free(_context);
    _context = NULL;
}

// The one place where values are freed. The choice follows _sensitive at the time of the call, not
// at the time the value was set, so the flag must be right before a value is replaced or
// destroyed.
void VrBigInt::_freeValue(BIGNUM* value) const {
    if (!value) return;
    if (_sensitive)
        BN_clear_free(value);
    else
        BN_free(value);
}

// Takes ownership and clears the caller's pointer, so the value cannot be freed twice. The old
// value goes first, which means that value must not be the BIGNUM already held here.
void VrBigInt::_take(BIGNUM*& value) {
    _freeValue(_value);
    _value = value;
    value = NULL;
}

VrResult VrBigInt::create(std::shared_ptr<IBigInt>& out) {
    std::shared_ptr<LibraryMgr> mgr = LibraryMgr::getInstance();
    // Checked before looking at out, so even a number that would simply be kept is refused once
    // the library is cleaned up.
    if (!mgr || !mgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (out) return VrResult(VrError::eNoError);
    std::shared_ptr<VrBigInt> number;
    // The nothrow new covers the object only; reset also allocates the shared pointer's control
    // block, which can still throw.
    try {
        number.reset(new (std::nothrow) VrBigInt(mgr));
    } catch (const std::bad_alloc&) {
        return VR_RESULT_NEW(VrError::eNoMemory);
    }
    if (!number) return VR_RESULT_NEW(VrError::eNoMemory);
    // From here number owns whatever has been allocated, so each early return frees it through the
    // destructor. The caller's out is assigned only when both parts exist.
    number->_context = BN_CTX_new();
    if (!number->_context) return VR_RESULT_NEW(VrError::eNoMemory);
    number->_value = BN_new();
    if (!number->_value) return VR_RESULT_NEW(VrError::eNoMemory);
    out = number;
    return VrResult(VrError::eNoError);
}

VrResult VrBigInt::_checkLibrary() const {
    if (!_libraryMgr || !_libraryMgr->isInitialized()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    return VrResult(VrError::eNoError);
}

// The pointer put in out is borrowed from in and is valid only while in keeps its object alive.
// The cast is needed because the arithmetic reads _value directly, which another IBigInt
// implementation does not have.
VrResult VrBigInt::_operand(const std::shared_ptr<IBigInt>& in, const char* nullText, VrBigInt*& out) {
    if (!in) return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "%s", nullText));
    out = dynamic_cast<VrBigInt*>(in.get());
    if (!out) return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "A BigInt of another implementation"));
    return VrResult(VrError::eNoError);
}

// An empty out is filled before the computation runs, so after a failed operation the caller may
// find a new zero there.
VrResult VrBigInt::_output(std::shared_ptr<IBigInt>& out, VrBigInt*& target) {
    if (!out) {
        VrResult r = create(out);
        if (r.isError()) return VR_RESULT_WRAP(r);
    }
    target = dynamic_cast<VrBigInt*>(out.get());
    if (!target)
        return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "The result BigInt is of another implementation"));
    return VrResult(VrError::eNoError);
}

// ---- conversions ----

VrResult VrBigInt::toBytes(VrMemWriter& out) {
    VrResult r = _checkLibrary();
    if (r.isError()) return r;
    size_t n = sizeBytes();
    // BN_bn2bin reports its length as an int, so a size of 2^31 bytes or more could not be checked
    // against its answer.
    if (n >= (static_cast<size_t>(1) << 31)) return VR_RESULT_NEW(VrError::eTooLong);
    // Zero has no magnitude bytes, so BN_bn2bin would write nothing; one 0x00 byte is written by
    // hand instead.
    if (n == 0) {
        VrResultCode code = out.reserve(1);
        if (VR_FAILED(code)) return VR_RESULT_NEW(code);
        *out.getCurrent() = 0;
        code = out.skip(1, false);
        if (VR_FAILED(code)) return VR_RESULT_NEW(code);
        return VrResult(VrError::eNoError);
    }
    VrResultCode code = out.reserve(n);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // Writes the magnitude only: 5 and -5 both give the single byte 05. Space for n bytes must be
    // reserved first, because OpenSSL writes without knowing the buffer's size.
    int written = BN_bn2bin(_value, out.getCurrent());
    if (written < 0 || static_cast<size_t>(written) != n) return VR_RESULT_NEW(VrError::eVerifyFailed);
    code = out.skip(n, true);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

VrResult VrBigInt::toHex(VrUTF8String& out) { return encodedText(*this, &VrMemBlock::toHexString, out); }

// Unlike the byte-based forms this keeps the sign, so -5 gives "-5". OpenSSL allocates the text,
// and it must be released here whether or not the copy into out succeeds, which is why r is looked
// at last.
VrResult VrBigInt::toDecimal(VrUTF8String& out) {
    char* text = BN_bn2dec(_value);
    if (!text) return VR_RESULT_WRAP(openSslFailure());
    VrResult r = out.assign(text);
    out.setSensitive(_sensitive);
    if (_sensitive)
        OPENSSL_clear_free(text, strlen(text));
    else
        OPENSSL_free(text);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult VrBigInt::toBase64(VrUTF8String& out) { return encodedText(*this, &VrMemBlock::toBase64, out); }

VrResult VrBigInt::fromBytes(VrMemReader& in) {
    VrResult r = _checkLibrary();
    if (r.isError()) return r;
    size_t n = in.getRemaining();
    if (n > static_cast<size_t>(INT32_MAX)) return VR_RESULT_NEW(VrError::eTooLong);
    // An empty reader gives the value zero. The dummy byte supplies a valid pointer, so getCurrent
    // is not asked for data that is not there.
    static const unsigned char kNone = 0;
    const unsigned char* data = n ? in.getCurrent() : &kNone;
    BIGNUM* value = BN_bin2bn(data, static_cast<int>(n), NULL);
    if (!value) return VR_RESULT_WRAP(openSslFailure());
    // The reader is advanced only after the value is stored; a failed conversion leaves its
    // position alone.
    _take(value);
    (void)in.skip(n);
    return VrResult(VrError::eNoError);
}

VrResult VrBigInt::fromHex(const VrUTF8String& text) {
    VrString hex;
    hex.setSensitive(_sensitive);
    // Bytes need two digits each, so an odd count gets a leading zero: "ABC" becomes "0ABC", bytes
    // 0A BC, value 2748. Padding at the end would change the value.
    VrResult r = hex.assign(strlen(text.c_str()) % 2 ? "0" : "");
    if (r.isSuccess()) r = hex.append(text.c_str());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return fromEncodedText(*this, &VrMemBlock::fromHexString, hex);
}

VrResult VrBigInt::fromDecimal(const VrUTF8String& text) {
    VrResult r = _checkLibrary();
    if (r.isError()) return r;
    // Starting from NULL makes BN_dec2bn allocate a new number rather than write into _value, so
    // the old value survives a failure. A return of 0 means nothing was converted, as for an empty
    // text.
    BIGNUM* value = NULL;
    if (BN_dec2bn(&value, text.c_str()) == 0 || !value) {
        if (value) _freeValue(value);
        return VR_RESULT_WRAP(openSslFailure());
    }
    _take(value);
    return VrResult(VrError::eNoError);
}

VrResult VrBigInt::fromBase64(const VrUTF8String& text) {
    VrString base64(text);
    base64.setSensitive(_sensitive);
    return fromEncodedText(*this, &VrMemBlock::fromBase64, base64);
}

size_t VrBigInt::sizeBytes() {
    VR_REQUIRE(_libraryMgr && _libraryMgr->isInitialized());
    // Rounds the bit count up to whole bytes: 256 needs 9 bits, and (9 + 7) / 8 is 2. Zero has 0
    // bits and gives 0, though toBytes still writes one byte for it.
    return (static_cast<size_t>(BN_num_bits(_value)) + 7) / 8;
}

// ---- arithmetic ----
// Each result is computed into a fresh BIGNUM and then moved into its output, so an output
// may be the same object as an operand.

template <typename Compute>
VrResult VrBigInt::_computeInto(VrBigInt* target, Compute compute) {
    // A failed BN_new also ends in the error branch, where _freeValue accepts NULL. Target's old
    // value must stay alive until compute returns, since it may be one of the operands. Target
    // keeps its own sensitivity flag; nothing is carried over from the operands.
    BIGNUM* value = BN_new();
    if (!value || compute(value) != 1) {
        _freeValue(value);
        return WEX_OCCURRED(openSslFailure());
    }
    target->_take(value);
    return VrResult(VrError::eNoError);
}

// Common path of the two-operand methods; this is always the left operand. The scratch context
// used is the one of this, and a BN_CTX must not be shared between threads, so one number cannot
// be the left side of two operations at once.
VrResult VrBigInt::_binary(const std::shared_ptr<IBigInt>& other, const char* nullText, BinaryOp op,
                          std::shared_ptr<IBigInt>& result) {
    VrResult r = _checkLibrary();
    if (r.isError()) return r;
    VrBigInt* b = NULL;
    r = _operand(other, nullText, b);
    if (r.isError()) return r;
    VrBigInt* target = NULL;
    r = _output(result, target);
    if (r.isError()) return r;
    return _computeInto(target, [&](BIGNUM* value) { return op(value, _value, b->_value, _context); });
}

VrResult VrBigInt::multiply(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) {
    return _binary(other, "The first BigInt parameter cannot be NULL",
                   [](BIGNUM* v, const BIGNUM* a, const BIGNUM* b, BN_CTX* c) { return BN_mul(v, a, b, c); }, result);
}

VrResult VrBigInt::divide(const std::shared_ptr<IBigInt>& divisor, std::shared_ptr<IBigInt>& quotient,
                          std::shared_ptr<IBigInt>& remainder) {
    VrResult r = _checkLibrary();
    if (r.isError()) return r;
    VrBigInt* d = NULL;
    r = _operand(divisor, "The first BigInt parameter cannot be NULL", d);
    if (r.isError()) return r;
    // Catches one variable passed twice, even while it is empty, and two pointers to one object.
    // Two separate empty pointers are fine, as each receives its own number.
    if (&quotient == &remainder || (quotient && quotient.get() == remainder.get()))
        return VR_RESULT_WRAP(VrResult(VrError::eBadParameter, "Quotient and remainder must be different numbers"));
    VrBigInt* q = NULL;
    r = _output(quotient, q);
    if (r.isError()) return r;
    VrBigInt* rem = NULL;
    r = _output(remainder, rem);
    if (r.isError()) return r;
    // Both results are computed before either output changes, so the dividend or divisor may also
    // serve as an output. For example, -7 divided by 2 gives quotient -3 and remainder -1.
    BIGNUM* qv = BN_new();
    BIGNUM* rv = BN_new();
    if (!qv || !rv || BN_div(qv, rv, _value, d->_value, _context) != 1) {
        _freeValue(qv);
        _freeValue(rv);
        return WEX_OCCURRED(openSslFailure());
    }
    q->_take(qv);
    rem->_take(rv);
    return VrResult(VrError::eNoError);
}

VrResult VrBigInt::add(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) {
    return _binary(other, "The first parameter cannot be NULL",
                   [](BIGNUM* v, const BIGNUM* a, const BIGNUM* b, BN_CTX*) { return BN_add(v, a, b); }, result);
}

VrResult VrBigInt::subtract(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) {
    return _binary(other, "The first BigInt parameter cannot be NULL",
                   [](BIGNUM* v, const BIGNUM* a, const BIGNUM* b, BN_CTX*) { return BN_sub(v, a, b); }, result);
}

// The quotient is dropped by passing NULL. As in divide, the remainder takes the sign of this: -7
// modulo 3 gives -1, not 2.
VrResult VrBigInt::modulo(const std::shared_ptr<IBigInt>& divisor, std::shared_ptr<IBigInt>& result) {
    return _binary(divisor, "The first BigInt parameter cannot be NULL",
                   [](BIGNUM* v, const BIGNUM* a, const BIGNUM* b, BN_CTX* c) { return BN_div(NULL, v, a, b, c); }, result);
}

// Raises this to exponent and reduces by modulus, for example 4 to the power 13 modulo 497 is 445.
// Both operands are checked before result is touched.
VrResult VrBigInt::modExp(const std::shared_ptr<IBigInt>& exponent, const std::shared_ptr<IBigInt>& modulus,
                          std::shared_ptr<IBigInt>& result) {
    VrResult r = _checkLibrary();
    if (r.isError()) return r;
    VrBigInt* e = NULL;
    r = _operand(exponent, "The exponent may not be NULL", e);
    if (r.isError()) return r;
    VrBigInt* m = NULL;
    r = _operand(modulus, "The modulus may not be NULL", m);
    if (r.isError()) return r;
    VrBigInt* target = NULL;
    r = _output(result, target);
    if (r.isError()) return r;
    return _computeInto(target,
                        [&](BIGNUM* value) { return BN_mod_exp(value, _value, e->_value, m->_value, _context); });
}

// There is no result code to return, so bad input goes to VR_REQUIRE. The comparison includes the
// sign: 5 and -5 differ although their byte forms are the same.
bool VrBigInt::equals(const std::shared_ptr<IBigInt>& other) {
    VR_REQUIRE(_libraryMgr && _libraryMgr->isInitialized());
    VR_REQUIRE(other);
    VrBigInt* b = dynamic_cast<VrBigInt*>(other.get());
    VR_REQUIRE(b != NULL);
    return BN_cmp(_value, b->_value) == 0;
}

bool VrBigInt::isZero() { return BN_is_zero(_value); }

// True for +1 only; -1 answers false.
bool VrBigInt::isOne() { return BN_is_one(_value); }

// ---- factory ----

VrResult VrBigIntFactory::create(std::shared_ptr<IBigIntFactory>& out) {
    // The factory has no state. Unlike the create for numbers, this one replaces whatever out
    // held.
    out = std::make_shared<VrBigIntFactory>();
    return VrResult(VrError::eNoError);
}

VrResult VrBigIntFactory::create(std::shared_ptr<IBigInt>& out) {
    VrResult r = VrBigInt::create(out);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

// Like the other createFrom methods, this overwrites the value of a number already in out, which
// every holder of that number will see.
VrResult VrBigIntFactory::createFromBytes(VrMemReader& in, std::shared_ptr<IBigInt>& out) {
    return createFilled(*this, out, [&](IBigInt& number) { return number.fromBytes(in); });
}

VrResult VrBigIntFactory::createFromHex(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) {
    return createFilled(*this, out, [&](IBigInt& number) { return number.fromHex(text); });
}

VrResult VrBigIntFactory::createFromDecimal(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) {
    return createFilled(*this, out, [&](IBigInt& number) { return number.fromDecimal(text); });
}

VrResult VrBigIntFactory::createFromBase64(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) {
    return createFilled(*this, out, [&](IBigInt& number) { return number.fromBase64(text); });
}

}  // namespace openssl
}  // namespace wexcrypto

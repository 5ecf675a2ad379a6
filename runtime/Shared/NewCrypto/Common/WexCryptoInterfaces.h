/*
 * Declares the contracts through which keys, hashes, ciphers, signers, random numbers and big
 * integers are used without knowing the library behind them. Data enters through a VrMemReader and
 * leaves through a VrMemWriter, while outcomes come back as a VrResultCode or a VrResult. Keyed
 * encryptors and signers come from factories that take an IKey, so a key is bound when the object
 * is made.
 */
#pragma once
// The abstract crypto interfaces every algorithm implements and every user holds. Objects are
// made by static create operations or factories, handed out as shared pointers to these
// interfaces, and used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include "VrMemBlock.h"
#include "VrResult.h"

// Declared outside wexcrypto because the class belongs to the global namespace; references to it
// need no full definition here.
class VrUTF8String;

namespace wexcrypto {

// The interface gives out the kind and size but not the bytes; those are reached through the
// concrete class, as with getKeyMaterial of VrSymmetricKey.
class IKey {
public:
    // The fixed underlying type matches the return type of type(), so values compare without a
    // cast.
    enum : vruint32 { eSymmetric = 0 };
    virtual ~IKey() {}
    virtual vruint32 type() const = 0;
    virtual size_t sizeBytes() const = 0;
};

// Input can be fed in pieces with update and closed by finish, or handed over in a single
// computeHash call. The size queries are not const, so a holder needs a non-const object even to
// ask for them.
class IHash {
public:
    virtual ~IHash() {}
    virtual VrResultCode update(VrMemReader& in) = 0;
    virtual VrResultCode finish(VrMemWriter& out) = 0;
    virtual VrResultCode computeHash(VrMemReader& in, VrMemWriter& out) = 0;
    virtual size_t digestSizeBytes() = 0;
    virtual size_t blockSizeBytes() = 0;
};

// Neither encrypt nor reset takes a key: reset supplies a new IV only, and another key means
// another encryptor from the factory.
class IEncryptor {
public:
    virtual ~IEncryptor() {}
    virtual VrResultCode encrypt(VrMemReader& in, VrMemWriter& out) = 0;
    virtual VrResult reset(VrMemReader& iv) = 0;
    virtual size_t keyLengthBytes() = 0;
    virtual size_t blockSizeBytes() = 0;
    virtual size_t ivSizeBytes() = 0;
};

// Mirrors IEncryptor, but as a separate type, so an object for one direction cannot be passed
// where the other is expected.
class IDecryptor {
public:
    virtual ~IDecryptor() {}
    virtual VrResultCode decrypt(VrMemReader& in, VrMemWriter& out) = 0;
    virtual VrResult reset(VrMemReader& iv) = 0;
    virtual size_t keyLengthBytes() = 0;
    virtual size_t blockSizeBytes() = 0;
    virtual size_t ivSizeBytes() = 0;
};

// sign takes no key, since ISignerFactory::create has already received it; a MAC under a different
// key needs a new signer.
class ISigner {
public:
    virtual ~ISigner() {}
    virtual VrResultCode sign(VrMemReader& in, VrMemWriter& out) = 0;
    virtual size_t paramSizeBytes() = 0;
    virtual size_t digestSizeBytes() = 0;
    virtual size_t blockSizeBytes() = 0;
};

// The comparison happens inside verify, so callers pass the received MAC in and never compare
// bytes themselves. A mismatch arrives as a result code, which therefore has to be tested.
class IVerifier {
public:
    virtual ~IVerifier() {}
    // 2000 when the next digestSizeBytes bytes of mac are the MAC of data, 2022 when not.
    virtual VrResultCode verify(VrMemReader& data, VrMemReader& mac) = 0;
    virtual size_t paramSizeBytes() = 0;
    virtual size_t digestSizeBytes() = 0;
    virtual size_t blockSizeBytes() = 0;
};

// IRng names this type in a signature before its definition below; a shared pointer to an
// incomplete type is enough for that.
class IBigInt;

// Each call reports failure through its VrResult, so the output counts as random only after that
// result has been checked.
class IRng {
public:
    virtual ~IRng() {}
    virtual VrResult randomBytes(size_t count, VrMemWriter& out) = 0;
    virtual VrResult randomBigInt(size_t numBytes, std::shared_ptr<IBigInt>& out) = 0;
    virtual VrResult randomUInt8(uint8_t& out) = 0;
    virtual VrResult randomUInt16(uint16_t& out) = 0;
    virtual VrResult randomUInt32(uint32_t& out) = 0;
    virtual VrResult randomUInt64(uint64_t& out) = 0;
};

// The arithmetic calls take the object as left operand and deliver through a separate result
// pointer.
class IBigInt {
public:
    virtual ~IBigInt() {}
    virtual VrResult toBytes(VrMemWriter& out) = 0;
    virtual VrResult toHex(VrUTF8String& out) = 0;
    virtual VrResult toDecimal(VrUTF8String& out) = 0;
    virtual VrResult toBase64(VrUTF8String& out) = 0;
    virtual VrResult fromBytes(VrMemReader& in) = 0;
    virtual VrResult fromHex(const VrUTF8String& text) = 0;
    virtual VrResult fromDecimal(const VrUTF8String& text) = 0;
    virtual VrResult fromBase64(const VrUTF8String& text) = 0;
    virtual size_t sizeBytes() = 0;
    virtual VrResult multiply(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) = 0;
    // Gives both parts in one call: 17 divided by 5 has quotient 3 and remainder 2.
    virtual VrResult divide(const std::shared_ptr<IBigInt>& divisor, std::shared_ptr<IBigInt>& quotient,
                            std::shared_ptr<IBigInt>& remainder) = 0;
    virtual VrResult add(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) = 0;
    virtual VrResult subtract(const std::shared_ptr<IBigInt>& other, std::shared_ptr<IBigInt>& result) = 0;
    virtual VrResult modulo(const std::shared_ptr<IBigInt>& divisor, std::shared_ptr<IBigInt>& result) = 0;
    // The object is the base: 3 with exponent 4 and modulus 5 gives 81 mod 5 = 1.
    virtual VrResult modExp(const std::shared_ptr<IBigInt>& exponent, const std::shared_ptr<IBigInt>& modulus,
                            std::shared_ptr<IBigInt>& result) = 0;
    virtual bool equals(const std::shared_ptr<IBigInt>& other) = 0;
    virtual bool isZero() = 0;
    virtual bool isOne() = 0;
    virtual void setSensitive(bool sensitive) = 0;
    virtual bool isSensitive() = 0;
};

// Lets code obtain numbers without naming the class that implements them.
class IBigIntFactory {
public:
    virtual ~IBigIntFactory() {}
    // A number of value zero; an out that already holds a number keeps it.
    virtual VrResult create(std::shared_ptr<IBigInt>& out) = 0;
    virtual VrResult createFromBytes(VrMemReader& in, std::shared_ptr<IBigInt>& out) = 0;
    virtual VrResult createFromHex(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) = 0;
    virtual VrResult createFromDecimal(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) = 0;
    virtual VrResult createFromBase64(const VrUTF8String& text, std::shared_ptr<IBigInt>& out) = 0;
};

class IEncryptorFactory {
public:
    // Padding is chosen here for the encryptor's whole life, because no IEncryptor call takes it.
    virtual VrResult create(const std::shared_ptr<IKey>& key, VrMemReader& iv, std::shared_ptr<IEncryptor>& out,
                            bool padding) = 0;
    // Asked of the factory, these sizes let a caller prepare key and IV before an encryptor
    // exists.
    virtual size_t keyLengthBytes() = 0;
    virtual size_t ivSizeBytes() = 0;
    virtual ~IEncryptorFactory() {}
};

// Offers no size queries; digest and block sizes are asked of the signer it makes.
class ISignerFactory {
public:
    virtual VrResult create(const std::shared_ptr<IKey>& key, std::shared_ptr<ISigner>& out) = 0;
    virtual ~ISignerFactory() {}
};

class ILibraryMgr {
public:
    virtual ~ILibraryMgr() {}
    virtual bool isInitialized() const = 0;
};

}  // namespace wexcrypto

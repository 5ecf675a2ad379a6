// Reads arbitrary text as a hexadecimal, decimal and Base64 number. What is read must write
// back to text that reads to the same number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include "VrBigInt.h"
#include "VrUTF8String.h"

using namespace wexcrypto;
using wexcrypto::openssl::VrBigIntFactory;

namespace {
// Checks that numbers survive being written as text and read back. The entry point tries the input
// in three notations and hands each number it gets to roundTrip, with the matching writer and
// reader as member pointers. Any failure there aborts, while text that is no number in a notation
// is just passed over.
typedef VrResult (IBigInt::*Writer)(VrUTF8String&);
typedef VrResult (IBigInt::*Reader)(const VrUTF8String&);

void roundTrip(IBigIntFactory& factory, const std::shared_ptr<IBigInt>& n, Writer write, Reader read) {
    VrUTF8String text;
    if (((*n).*write)(text).isError()) abort();
    std::shared_ptr<IBigInt> again;
    if (factory.create(again).isError()) abort();
    if (((*again).*read)(text).isError()) abort();
    // Hexadecimal and Base64 carry the magnitude only.
    std::shared_ptr<IBigInt> magnitude;
    // Passing the number through its bytes drops the sign and gives the value to compare with.
    VrMemBlock bytes;
    VrMemWriter writer(bytes);
    if (n->toBytes(writer).isError()) abort();
    VrMemReader reader(bytes);
    if (factory.createFromBytes(reader, magnitude).isError()) abort();
    // Only decimal keeps the sign: -5 must come back as -5, but through hexadecimal as 5.
    if (!again->equals(read == &IBigInt::fromDecimal ? n : magnitude)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<IBigIntFactory> factory;
    if (!factory && VrBigIntFactory::create(factory).isError()) abort();
    // Bounds the cost of the conversions, which grows faster than the length.
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    VrUTF8String input(text.c_str());

    std::shared_ptr<IBigInt> n;
    if (factory->createFromHex(input, n).isSuccess())
        roundTrip(*factory, n, &IBigInt::toHex, &IBigInt::fromHex);
    n.reset();
    if (factory->createFromDecimal(input, n).isSuccess())
        roundTrip(*factory, n, &IBigInt::toDecimal, &IBigInt::fromDecimal);
    n.reset();
    if (factory->createFromBase64(input, n).isSuccess())
        roundTrip(*factory, n, &IBigInt::toBase64, &IBigInt::fromBase64);
    return 0;
}

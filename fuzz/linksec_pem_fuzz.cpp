// PEM texts through the block search, the trusted-certificate installation and the identity
// installation: any input answers a code, never crashes or blocks.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CLibraryUtils.h"

using linksec::stream::openssl::CLibraryUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = CLibraryUtils::initLibrary().isSuccess();
    if (!ready) abort();
    VrMemBlock text(data, size);
    vruint32 start = 0;
    vruint32 length = 0;
    // The first byte picks where the search starts, from 0 up to and including size, so a start
    // right at the end is tried too: 10 bytes beginning with 45 give 45 % 11 = 1.
    vruint32 offset = size > 0 ? data[0] % (size + 1) : 0;
    VrResult found = CLibraryUtils::findBlock(text, offset, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----",
                                              true, start, length);
    // The sum is made in size_t so that, on a 64-bit build, two large vruint32 values do not wrap
    // to a small one.
    if (found.isSuccess() && ((size_t)start + length > size + 1 || length == 0)) abort();

    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == NULL) return 0;
    VrResult added = CLibraryUtils::addTrustedCerts(text, context);
    // Trips for codes below 2000 alone: 2000 and whatever lies above it pass.
    if (added.getCode() != 2000 && added.getCode() < 2001) abort();
    VrResult client = CLibraryUtils::installIdentity(text, true, context);
    if (client.getCode() != 2000 && client.getCode() < 2001) abort();
    SSL_CTX_free(context);
    return 0;
}

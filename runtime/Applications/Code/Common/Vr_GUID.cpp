/*
 * Draws sixteen random bytes into a local buffer and copies them out only on success.
 */
#include "Vr_GUID.h"
#include <cstring>
#include "VrPlatformEthernet.h"

VrResult Vr_GUID::create(Vr_GUID& out) {
    vruint8 bytes[16];
    if (!vrplatform::randomUuid(bytes)) return VrResult(VrError::eNoMemory);
    memcpy(out.bytes, bytes, sizeof(bytes));
    return VrResult(VrError::eNoError);
}

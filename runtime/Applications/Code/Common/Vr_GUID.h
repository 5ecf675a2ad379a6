#pragma once
// A 16-byte globally unique identifier (random, version 4).
#include "VrResult.h"

struct Vr_GUID {
    vruint8 bytes[16];

    // 2004 when the system gives no randomness; out is untouched then.
    static VrResult create(Vr_GUID& out);
};

#pragma once
// 128-bit interface and service ids, ordered byte by byte (first byte most significant), and
// the ids of the interfaces this process publishes or asks for.
#include <cstring>

#include "VrTypes.h"

struct ServiceId {
    vruint8 bytes[16];

    bool operator<(const ServiceId& other) const { return memcmp(bytes, other.bytes, 16) < 0; }
    bool operator==(const ServiceId& other) const { return memcmp(bytes, other.bytes, 16) == 0; }
    bool operator!=(const ServiceId& other) const { return !(*this == other); }
};

// The id of an interface type; specialised next to each interface that has one.
template <typename T>
struct ServiceIdOf;

namespace serviceids {
extern const ServiceId kServicesManager;
extern const ServiceId kHttpSessionProvider;
extern const ServiceId kHttpClientSessionProvider;
extern const ServiceId kLauncher;
extern const ServiceId kPluginBroadcastSink;
}  // namespace serviceids

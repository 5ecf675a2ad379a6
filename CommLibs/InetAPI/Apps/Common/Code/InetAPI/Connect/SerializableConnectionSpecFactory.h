#pragma once
// A self-contained copy of a JEDI connection spec with its proxy credentials, and its byte form:
// big-endian numbers, strings as a 32-bit length and their bytes, no header and no padding.
#include <memory>
#include "JConnectionSpec.h"
#include "JCredentials.h"
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace InetAPI {

class ISerializableConnectionSpec {
public:
    virtual ~ISerializableConnectionSpec() {}
    // 2007 for a writer without a block, 2014 past its limit; what was written stays.
    virtual VrResultCode serialize(VrMemWriter& writer) = 0;
    // 2014 when the bytes run short, 2002 for a reader without a block; fields read so far stay.
    virtual VrResultCode deserialize(VrMemReader& reader) = 0;
};

class SerializableConnectionSpec : public ISerializableConnectionSpec {
public:
    // Every field zero or empty; the credential strings are sensitive.
    SerializableConnectionSpec();

    VrResultCode serialize(VrMemWriter& writer) override;
    VrResultCode deserialize(VrMemReader& reader) override;

    vruint32 type;
    vruint16 targetPort;
    vruint16 proxyPort;
    VrString proxyHost;
    vruint32 proxyIpv4;
    vruint8 proxyIpv6[16];
    vruint32 flags;
    vruint32 authStatus;
    vruint32 authType;
    vruint32 credentialKind;
    VrString domain;
    VrString userName;
    VrString password;
};

typedef std::shared_ptr<SerializableConnectionSpec> SerializableConnectionSpecPtr;

class SerializableConnectionSpecFactory {
public:
    // A new record from a JEDI spec and its credentials: 2025 for another protocol (out is left
    // alone), 2005 without a spec, 2004 without memory.
    static VrResult create(const sockets::jinet::ConnectionSpecPtr& spec,
                           const sockets::jinet::UserCredentials& credentials, SerializableConnectionSpecPtr& out);
};

}  // namespace InetAPI

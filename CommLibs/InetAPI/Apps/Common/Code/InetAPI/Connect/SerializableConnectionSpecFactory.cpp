/*
 * Builds a record from a JEDI spec and its credentials, and turns such a record into bytes and
 * back. Numbers go out with the highest byte first, texts as a 4-byte length followed by their
 * bytes, with no terminator. serialize and deserialize go through the fields in the same order,
 * and nothing in the bytes names a field, so a change to one must be made in both.
 */
#include "SerializableConnectionSpecFactory.h"

#include <cstring>
#include <new>

namespace InetAPI {

namespace {

// bytes may be 1 to 4, the size of the buffer, and higher bits are dropped. 443 in 2 bytes is
// shifted by 8 and then by 0, giving 01 BB.
VrResultCode writeNumber(VrMemWriter& writer, vruint32 value, size_t bytes) {
    VrResultCode code = writer.reserve(bytes);
    if (_isVrResultError(code)) return code;
    uint8_t buffer[4];
    for (size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    return writer.write(buffer, bytes);
}

VrResultCode writeText(VrMemWriter& writer, const VrString& text) {
    size_t length = text.length();
    if (length > 0xFFFFFFFFu) return VrError::eTooLong;
    // Asks for length and text together, so a failed reserve leaves no length without its text.
    // The text abc takes 7 bytes: 00 00 00 03 61 62 63.
    VrResultCode code = writer.reserve(4 + length);
    if (_isVrResultError(code)) return code;
    code = writeNumber(writer, static_cast<vruint32>(length), 4);
    if (_isVrResultError(code)) return code;
    return writer.write(text.c_str(), length);
}

VrResultCode readNumber(VrMemReader& reader, vruint32& value, size_t bytes) {
    if (reader.isReading(NULL)) return VrError::eNullPointer;
    // Checked before the read, so value is untouched when the input is too short.
    if (_isVrResultError(reader.checkAvailable(bytes))) return VrError::eEnd;
    uint8_t buffer[4];
    VrResultCode code = reader.read(buffer, bytes);
    if (_isVrResultError(code)) return code;
    value = 0;
    // 01 BB gives 1, then 1 * 256 + 187 = 443.
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | buffer[i];
    return VrError::eNoError;
}

VrResultCode readNumber16(VrMemReader& reader, vruint16& value) {
    vruint32 wide = 0;
    VrResultCode code = readNumber(reader, wide, 2);
    if (!_isVrResultError(code)) value = static_cast<vruint16>(wide);
    return code;
}

VrResultCode readText(VrMemReader& reader, VrString& text) {
    vruint32 length = 0;
    VrResultCode code = readNumber(reader, length, 4);
    if (_isVrResultError(code)) return code;
    // The length comes from the input, so it is held against what is left before the text is
    // assigned: 10 with 6 bytes left gives eEnd.
    if (length > reader.getRemaining()) return VrError::eEnd;
    bool sensitive = text.isSensitive();
    VrResult assigned = text.assign(reinterpret_cast<const char*>(reader.getCurrent()), length);
    // Put back before the error check, so that the mark also survives a failed assign.
    text.setSensitive(sensitive);
    if (assigned.isError()) return assigned.getCode();
    return reader.skip(length);
}

}  // namespace

SerializableConnectionSpec::SerializableConnectionSpec()
    : type(0),
      targetPort(0),
      proxyPort(0),
      proxyIpv4(0),
      proxyIpv6(),
      flags(0),
      authStatus(0),
      authType(0),
      credentialKind(0) {
    // readText keeps a text's mark, so the marks set here still hold after deserialize.
    domain.setSensitive(true);
    userName.setSensitive(true);
    password.setSensitive(true);
}

// With four empty texts the record takes 52 bytes. After an error the fields before the failed one
// stay written.
VrResultCode SerializableConnectionSpec::serialize(VrMemWriter& writer) {
    VrResultCode code;
#define VR_WRITE_STEP(expr)                 \
    code = (expr);                          \
    if (_isVrResultError(code)) return code;
    // Only the low 16 bits are stored: 0x10002 comes back as 2.
    VR_WRITE_STEP(writeNumber(writer, type & 0xFFFFu, 2));
    VR_WRITE_STEP(writeNumber(writer, targetPort, 2));
    VR_WRITE_STEP(writeNumber(writer, proxyPort, 2));
    VR_WRITE_STEP(writeText(writer, proxyHost));
    VR_WRITE_STEP(writeNumber(writer, proxyIpv4, 4));
    VR_WRITE_STEP(writer.reserve(16));
    VR_WRITE_STEP(writer.write(proxyIpv6, 16));
    VR_WRITE_STEP(writeNumber(writer, flags, 4));
    VR_WRITE_STEP(writeNumber(writer, authStatus & 0xFFFFu, 2));
    VR_WRITE_STEP(writeNumber(writer, authType & 0xFFFFu, 2));
    VR_WRITE_STEP(writeNumber(writer, credentialKind & 0xFFFFu, 2));
    VR_WRITE_STEP(writeText(writer, domain));
    VR_WRITE_STEP(writeText(writer, userName));
    VR_WRITE_STEP(writeText(writer, password));
#undef VR_WRITE_STEP
    return VrError::eNoError;
}

// An error part way leaves the earlier fields overwritten, so the record is then a mix of old and
// new. Bytes after the password stay unread.
VrResultCode SerializableConnectionSpec::deserialize(VrMemReader& reader) {
    VrResultCode code;
    vruint32 wide = 0;
#define VR_READ_STEP(expr)                  \
    code = (expr);                          \
    if (_isVrResultError(code)) return code;
    VR_READ_STEP(readNumber(reader, wide, 2));
    type = wide;
    VR_READ_STEP(readNumber16(reader, targetPort));
    VR_READ_STEP(readNumber16(reader, proxyPort));
    VR_READ_STEP(readText(reader, proxyHost));
    VR_READ_STEP(readNumber(reader, proxyIpv4, 4));
    if (reader.isReading(NULL)) return VrError::eNullPointer;
    VR_READ_STEP(reader.checkAvailable(16));
    VR_READ_STEP(reader.read(proxyIpv6, 16));
    VR_READ_STEP(readNumber(reader, flags, 4));
    VR_READ_STEP(readNumber(reader, authStatus, 2));
    VR_READ_STEP(readNumber(reader, authType, 2));
    VR_READ_STEP(readNumber(reader, credentialKind, 2));
    VR_READ_STEP(readText(reader, domain));
    VR_READ_STEP(readText(reader, userName));
    VR_READ_STEP(readText(reader, password));
#undef VR_READ_STEP
    return VrError::eNoError;
}

VrResult SerializableConnectionSpecFactory::create(const sockets::jinet::ConnectionSpecPtr& spec,
                                                  const sockets::jinet::UserCredentials& credentials,
                                                  SerializableConnectionSpecPtr& out) {
    if (!spec) return VrResult(VrError::eBadParameter, "Error returned", __FILE__, __LINE__, NULL);
    if (spec->protocol != static_cast<vruint32>(sockets::jinet::JProtocolId::eJedi))
        return VrResult(VrError::eBadProtocol, "Error returned", __FILE__, __LINE__, NULL);
    SerializableConnectionSpecPtr record(new (std::nothrow) SerializableConnectionSpec());
    if (!record) return VrResult(VrError::eNoMemory, "Error returned", __FILE__, __LINE__, NULL);
    // Set only after the checks, so out is unchanged on error. The fields filled in below show
    // through it, as both point to one object.
    out = record;
    record->type = spec->connectionType;
    record->targetPort = spec->targetPort;
    record->proxyPort = spec->proxyPort;
    record->proxyHost = spec->proxyHost;
    record->proxyIpv4 = spec->proxyIpv4;
    memcpy(record->proxyIpv6, spec->proxyIpv6.bytes, 16);
    record->flags = spec->flags;
    record->authStatus = spec->authStatus;
    record->authType = spec->authType;
    record->credentialKind = spec->credentialKind;
    record->domain = credentials.domain;
    record->userName = credentials.userName;
    record->password = credentials.password;
    // Marked again after the assignments, so the marks do not depend on what an assignment does to
    // them.
    record->domain.setSensitive(true);
    record->userName.setSensitive(true);
    record->password.setSensitive(true);
    return VrResult(VrError::eNoError);
}

}  // namespace InetAPI

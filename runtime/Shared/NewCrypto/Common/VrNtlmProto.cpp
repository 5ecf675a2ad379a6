/*
 * Builds and parses the three NTLM messages and computes the responses that prove knowledge of the
 * password. processChallengeMessage stores the server's flags, challenge and target fields;
 * buildAuthenticateMessage then draws a client challenge if the chosen scheme needs one, computes
 * both responses and lays them out behind a fixed header. The scheme depends on _useNtlmV2 and,
 * when that is off, on the server's extended session security flag. The responses can be computed
 * only after a challenge has been accepted.
 */
#include "VrNtlmProto.h"

#include <cstring>
#include <new>

#include "VrAssert.h"
#include "VrNtlmUtils.h"
#include "VrTime.h"

namespace wexcrypto {

const uint8_t kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

namespace {

// Signature 8, type 4, flags 4 and two 8-byte descriptors.
const size_t kNegotiateMessageBytes = 32;
// Signature 8, type 4, six 8-byte descriptors and flags 4; the payload starts right after.
const size_t kAuthenticateHeaderBytes = 64;
// Descriptor lengths are 16-bit fields.
const size_t kMaxFieldBytes = 0xFFFF;
// 28 bytes stand before the target information and 4 after it.
const size_t kBlobFixedBytes = 32;
// 100-nanosecond units from 1601-01-01 to 1970-01-01.
const vruint64 kFileTimeOf1970 = 116444736000000000ULL;

vruint16 le16(const uint8_t* p) { return static_cast<vruint16>(p[0] | (p[1] << 8)); }
vruint32 le32(const uint8_t* p) {
    return static_cast<vruint32>(p[0]) | (static_cast<vruint32>(p[1]) << 8) | (static_cast<vruint32>(p[2]) << 16) |
           (static_cast<vruint32>(p[3]) << 24);
}
// Drops anything above 16 bits, so callers must bound the value first.
void put16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, vruint64 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, vruint64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// A payload descriptor: length, maximum length (the same) and offset.
void putDescriptor(uint8_t* p, size_t length, vruint64 offset) {
    put16(p, length);
    put16(p + 2, length);
    put32(p + 4, offset);
}

// Reads bytes 0 to 47 one field at a time, so the alignment of m and the host's byte order do not
// matter. The caller must have checked the size.
ChallengeHeader readChallengeHeader(const uint8_t* m) {
    ChallengeHeader h;
    std::memcpy(h.signature, m, 8);
    h.messageType = le32(m + 8);
    h.targetNameLength = le16(m + 12);
    h.targetNameMaxLength = le16(m + 14);
    h.targetNameOffset = le32(m + 16);
    h.flags = le32(m + 20);
    std::memcpy(h.challenge, m + 24, 8);
    std::memcpy(h.reserved, m + 32, 8);
    h.targetInfoLength = le16(m + 40);
    h.targetInfoMaxLength = le16(m + 42);
    h.targetInfoOffset = le32(m + 44);
    return h;
}

// a followed by b into out.
VrResult concat(const VrMemBlock& a, const VrMemBlock& b, VrMemBlock& out) {
    // out is resized before the copying, so it must be neither a nor b.
    VrResultCode code = out.resize(a.getSize() + b.getSize());
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // An empty block may have no data pointer, which memcpy must not be given even for zero bytes.
    if (a.getSize() > 0) std::memcpy(out.getData(), a.getData(), a.getSize());
    if (b.getSize() > 0) std::memcpy(out.getData() + a.getSize(), b.getData(), b.getSize());
    return VrResult(VrError::eNoError);
}

}  // namespace

VrNtlmProto::VrNtlmProto(const VrString& user, const VrString& password, const VrString& domain,
                         const std::shared_ptr<IHash>& md4, const std::shared_ptr<IHash>& md5,
                         const std::shared_ptr<IRng>& rng, const std::shared_ptr<VrNtlmCrypto>& crypto)
    : _challengeMessageProcessed(false),
      _useNtlmV2(true),
      _serverFlags(0),
      _md4(md4),
      _md5(md5),
      _rng(rng),
      _crypto(crypto) {
    // The flag is set before the copy and again after it, so it is on whatever the assignment does
    // to it.
    _password.setSensitive(true);
    _password = password;
    _password.setSensitive(true);
    _user = user;
    _domain = domain;
}

VrResult VrNtlmProto::create(const VrString& user, const VrString& password, const VrString& domain,
                             const std::shared_ptr<IEncryptorFactory>& des, const std::shared_ptr<IHash>& md4,
                             const std::shared_ptr<IHash>& md5, const std::shared_ptr<ISignerFactory>& hmacMd5,
                             const std::shared_ptr<IRng>& rng, std::shared_ptr<VrNtlmProto>& out) {
    std::shared_ptr<VrNtlmCrypto> crypto(new (std::nothrow) VrNtlmCrypto(des, hmacMd5));
    if (!crypto) return VR_RESULT_NEW(VrError::eNoMemory);
    std::shared_ptr<VrNtlmProto> proto(new (std::nothrow) VrNtlmProto(user, password, domain, md4, md5, rng, crypto));
    if (!proto) return VR_RESULT_NEW(VrError::eNoMemory);
    out = proto;
    return VrResult(VrError::eNoError);
}

// Whole seconds scaled to 100-ns units: one second after the 1970 epoch gives 116444736010000000.
vruint64 VrNtlmProto::currentFileTime() { return VrTime::getEpochSeconds() * 10000000ULL + kFileTimeOf1970; }

// Depends on the server's flags, so the answer is final only once the challenge has been
// processed.
bool VrNtlmProto::needsClientChallenge() const {
    return _useNtlmV2 || (_serverFlags & kNtlmNegotiateExtendedSessionSecurity) != 0;
}

VrResult VrNtlmProto::buildNegotiateMessage(VrMemBlock& out) {
    VrResultCode code = out.resize(kNegotiateMessageBytes);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    uint8_t* p = out.getData();
    std::memcpy(p, kNtlmSignature, 8);
    put32(p + 8, 1);
    put32(p + 12, kNtlmNegotiateFlags);
    putDescriptor(p + 16, 0, kNegotiateMessageBytes);  // no domain
    putDescriptor(p + 24, 0, kNegotiateMessageBytes);  // no workstation
    return VrResult(VrError::eNoError);
}

VrResult VrNtlmProto::processChallengeMessage(const VrMemBlock& challengeMessage) {
    // Must come first, since the header reader does not check bounds.
    VR_CHECK_PARAM(challengeMessage.getSize() >= sizeof(ChallengeHeader));
    const uint8_t* message = challengeMessage.getData();
    const vruint64 messageSize = challengeMessage.getSize();
    const ChallengeHeader header = readChallengeHeader(message);
    const ChallengeHeader* pHeader = &header;
    VR_CHECK_PARAM(::memcmp(kNtlmSignature, pHeader->signature, 8) == 0);
    VR_CHECK_PARAM(pHeader->messageType == 0x00000002);

    // Everything is read and checked before any state changes, so a refused challenge leaves
    // the exchange as it was. Ends are computed in 64 bits: no wrap-around past 4 GiB.
    VrString targetName;
    if (pHeader->targetNameLength != 0) {
        // An offset of 0xFFFFFFF0 with length 0x20 ends at 0x100000010 and is refused; in 32 bits
        // it would wrap to 0x10 and pass.
        const vruint64 targetNameEnd = static_cast<vruint64>(pHeader->targetNameOffset) + pHeader->targetNameLength;
        VR_CHECK_PARAM(targetNameEnd <= messageSize);
        VR_RETURN_IF_FAILED(
            ntlmFromUtf16le(message + pHeader->targetNameOffset, pHeader->targetNameLength, targetName));
    }
    VrMemBlock targetInfo;
    if (pHeader->targetInfoLength != 0) {
        const vruint64 targetInfoEnd = static_cast<vruint64>(pHeader->targetInfoOffset) + pHeader->targetInfoLength;
        VR_CHECK_PARAM(targetInfoEnd <= messageSize);
        VR_RETURN_IF_FAILED(targetInfo.assign(message + pHeader->targetInfoOffset, pHeader->targetInfoLength));
    }
    VrMemBlock serverChallenge;
    VR_RETURN_IF_FAILED(serverChallenge.assign(pHeader->challenge, 8));

    // No step below returns an error, so the exchange moves to the new challenge as a whole.
    _serverFlags = pHeader->flags;
    _serverChallenge = serverChallenge;
    if (pHeader->targetNameLength != 0) _targetName = targetName;
    if (pHeader->targetInfoLength != 0) _targetInfo = targetInfo;
    _challengeMessageProcessed = true;
    return VrResult(VrError::eNoError);
}

// Replaces any earlier challenge with 8 new random bytes. The size check catches a generator that
// reports success but delivers a different amount.
VrResult VrNtlmProto::makeClientChallenge() {
    VrResultCode code = _clientChallenge.resize(0);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    VrMemWriter writer(_clientChallenge);
    VR_RETURN_IF_FAILED(_rng->randomBytes(8, writer));
    if (_clientChallenge.getSize() != 8) return VR_RESULT_NEW(VrError::eVerifyFailed);
    return VrResult(VrError::eNoError);
}

// The hash object is shared by successive calls and must have no digest in progress; data and out
// must be different blocks.
VrResult VrNtlmProto::hashOf(const std::shared_ptr<IHash>& hash, const VrMemBlock& data, VrMemBlock& out) {
    VrResultCode code = out.resize(0);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    VrMemReader in(data);
    VrMemWriter writer(out);
    code = hash->computeHash(in, writer);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    return VrResult(VrError::eNoError);
}

// The NT hash is MD4 over the password in UTF-16LE. It serves as the key in every scheme, so it is
// as secret as the password.
VrResult VrNtlmProto::computeNtHash(VrMemBlock& out) {
    VrMemBlock password;
    password.setSensitive(true);
    VR_RETURN_IF_FAILED(ntlmToUtf16le(_password, password));
    out.setSensitive(true);
    VR_RETURN_IF_FAILED(hashOf(_md4, password, out));
    return VrResult(VrError::eNoError);
}

VrResult VrNtlmProto::computeNtlmV2Hash(VrMemBlock& out) {
    VrMemBlock ntHash;
    ntHash.setSensitive(true);
    VR_RETURN_IF_FAILED(computeNtHash(ntHash));
    VrMemBlock user, domain, data;
    VR_RETURN_IF_FAILED(ntlmToUtf16le(_user, user));
    // Only the user name is upper-cased; the domain keeps its case. User "User" and domain
    // "Domain" give the UTF-16LE text "USERDomain" as the HMAC input.
    ntlmUpperCaseUtf16le(user);
    // Without a configured domain, the target name from the challenge takes its place.
    VR_RETURN_IF_FAILED(ntlmToUtf16le(_domain.isEmpty() == VrStatus::eYes ? _targetName : _domain, domain));
    VR_RETURN_IF_FAILED(concat(user, domain, data));
    out.setSensitive(true);
    VR_RETURN_IF_FAILED(_crypto->hmacMd5(ntHash, data, out));
    return VrResult(VrError::eNoError);
}

// Lays out the client data that the NTLMv2 proof covers: version bytes, time stamp at 8, client
// challenge at 16, target information at 28. With 100 bytes of target information the blob is 132
// bytes long.
VrResult VrNtlmProto::buildNtlmV2Blob(VrMemBlock& out) {
    VR_CHECK_STATE(_challengeMessageProcessed);
    if (_clientChallenge.getSize() != 8) return VR_RESULT_NEW(VrError::eVerifyFailed);
    const size_t infoBytes = _targetInfo.getSize();
    // Bytes 2 to 7, 24 to 27 and the last four are not written below. They come from growing the
    // emptied block, and the format needs them to be zero.
    VrResultCode code = out.resize(0);
    if (!VR_FAILED(code)) code = out.resize(kBlobFixedBytes + infoBytes);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    uint8_t* p = out.getData();
    p[0] = 0x01;
    p[1] = 0x01;
    put64(p + 8, _timeSource ? _timeSource() : currentFileTime());
    std::memcpy(p + 16, _clientChallenge.getData(), 8);
    if (infoBytes > 0) std::memcpy(p + 28, _targetInfo.getData(), infoBytes);
    return VrResult(VrError::eNoError);
}

// Gives 24 bytes under NTLMv2 or extended session security, and an empty response otherwise.
VrResult VrNtlmProto::computeLmResponse(VrMemBlock& out) {
    VR_CHECK_STATE(_challengeMessageProcessed == true);
    if (_useNtlmV2) {
        if (_clientChallenge.getSize() != 8) return VR_RESULT_NEW(VrError::eVerifyFailed);
        VrMemBlock v2Hash, challenges, mac;
        v2Hash.setSensitive(true);
        VR_RETURN_IF_FAILED(computeNtlmV2Hash(v2Hash));
        VR_RETURN_IF_FAILED(concat(_serverChallenge, _clientChallenge, challenges));
        VR_RETURN_IF_FAILED(_crypto->hmacMd5(v2Hash, challenges, mac));
        // The 16-byte MAC is followed by the client challenge in clear, which the server needs to
        // repeat the computation.
        VR_RETURN_IF_FAILED(concat(mac, _clientChallenge, out));
    } else if (_serverFlags & kNtlmNegotiateExtendedSessionSecurity) {
        if (_clientChallenge.getSize() != 8) return VR_RESULT_NEW(VrError::eVerifyFailed);
        // The client challenge takes the first 8 bytes; the other 16 are padding left by growing
        // the emptied block.
        VrResultCode code = out.resize(0);
        if (!VR_FAILED(code)) code = out.resize(24);
        if (VR_FAILED(code)) return VR_RESULT_NEW(code);
        std::memcpy(out.getData(), _clientChallenge.getData(), 8);
    } else {
        VrResultCode code = out.resize(0);
        if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    }
    return VrResult(VrError::eNoError);
}

// Picks one of three schemes. The client challenge must be the one the LM response used, so it is
// drawn once, before both.
VrResult VrNtlmProto::computeNtResponse(VrMemBlock& out) {
    VR_CHECK_STATE(_challengeMessageProcessed == true);
    if (_useNtlmV2) {
        VrMemBlock blob, v2Hash, data, proof;
        v2Hash.setSensitive(true);
        VR_RETURN_IF_FAILED(buildNtlmV2Blob(blob));
        VR_RETURN_IF_FAILED(computeNtlmV2Hash(v2Hash));
        VR_RETURN_IF_FAILED(concat(_serverChallenge, blob, data));
        VR_RETURN_IF_FAILED(_crypto->hmacMd5(v2Hash, data, proof));
        // The blob is sent exactly as it was signed, because the server verifies the proof over
        // these bytes. A second call to buildNtlmV2Blob could carry another time stamp.
        VR_RETURN_IF_FAILED(concat(proof, blob, out));
        return VrResult(VrError::eNoError);
    }
    VrMemBlock ntHash;
    ntHash.setSensitive(true);
    if (_serverFlags & kNtlmNegotiateExtendedSessionSecurity) {
        if (_serverChallenge.getSize() != 8 || _clientChallenge.getSize() != 8)
            return VR_RESULT_NEW(VrError::eVerifyFailed);
        VrMemBlock challenges, digest;
        VR_RETURN_IF_FAILED(concat(_serverChallenge, _clientChallenge, challenges));
        // Extended session security encrypts the first 8 bytes of MD5(server challenge, client
        // challenge), so the client's random bytes also enter the response.
        VR_RETURN_IF_FAILED(hashOf(_md5, challenges, digest));
        if (digest.getSize() < 8) return VR_RESULT_NEW(VrError::eVerifyFailed);
        VrMemBlock nonce(digest.getData(), 8);
        VR_RETURN_IF_FAILED(computeNtHash(ntHash));
        VR_RETURN_IF_FAILED(_crypto->desl(ntHash, nonce, out));
    } else {
        VR_RETURN_IF_FAILED(computeNtHash(ntHash));
        // The plain scheme encrypts the server challenge itself and uses nothing random from the
        // client.
        VR_RETURN_IF_FAILED(_crypto->desl(ntHash, _serverChallenge, out));
    }
    return VrResult(VrError::eNoError);
}

VrResult VrNtlmProto::buildAuthenticateMessage(VrMemBlock& out) {
    // Has to precede both responses, which read _clientChallenge and fail if it is not 8 bytes
    // long.
    if (needsClientChallenge()) VR_RETURN_IF_FAILED(makeClientChallenge());
    VrMemBlock lmResponse, ntResponse, domainName, userName;
    VR_RETURN_IF_FAILED(computeLmResponse(lmResponse));
    VR_RETURN_IF_FAILED(computeNtResponse(ntResponse));
    VR_RETURN_IF_FAILED(ntlmToUtf16le(_domain, domainName));
    VR_RETURN_IF_FAILED(ntlmToUtf16le(_user, userName));
    // Lengths travel in 16-bit fields: a longer field is refused, never cut.
    VR_CHECK_PARAM(lmResponse.getSize() <= kMaxFieldBytes);
    // The NTLMv2 response adds 48 bytes to the target information, so 65487 bytes of it still fit
    // and 65488 are refused here.
    VR_CHECK_PARAM(ntResponse.getSize() <= kMaxFieldBytes);
    VR_CHECK_PARAM(domainName.getSize() <= kMaxFieldBytes);
    VR_CHECK_PARAM(userName.getSize() <= kMaxFieldBytes);

    // Each field starts where the one before it ends. With 24 bytes of LM response, 148 of NT
    // response, 6 of domain and 8 of user, the offsets are 64, 88, 236 and 242, and the message is
    // 250 bytes long.
    const vruint64 lmOffset = kAuthenticateHeaderBytes;
    const vruint64 ntOffset = lmOffset + lmResponse.getSize();
    const vruint64 domainOffset = ntOffset + ntResponse.getSize();
    const vruint64 userOffset = domainOffset + domainName.getSize();
    uint8_t header[kAuthenticateHeaderBytes] = {0};
    std::memcpy(header, kNtlmSignature, 8);
    put32(header + 8, 3);
    putDescriptor(header + 12, lmResponse.getSize(), lmOffset);
    putDescriptor(header + 20, ntResponse.getSize(), ntOffset);
    putDescriptor(header + 28, domainName.getSize(), domainOffset);
    putDescriptor(header + 36, userName.getSize(), userOffset);
    putDescriptor(header + 44, 0, kAuthenticateHeaderBytes);  // no workstation
    putDescriptor(header + 52, 0, kAuthenticateHeaderBytes);  // no session key
    // The extended session security bit is repeated from the server's flags.
    put32(header + 60, kNtlmAuthenticateFlags | (_serverFlags & kNtlmNegotiateExtendedSessionSecurity));

    // The message replaces whatever the block held.
    VrResultCode code = out.resize(0);
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    VrMemWriter writer(out);
    // The order must match the offsets computed above, since the descriptors already point there.
    const VrMemBlock* fields[] = {&lmResponse, &ntResponse, &domainName, &userName};
    code = writer.write(header, sizeof header);
    for (size_t i = 0; i < 4 && !VR_FAILED(code); ++i)
        if (fields[i]->getSize() > 0) code = writer.write(fields[i]->getData(), fields[i]->getSize());
    if (VR_FAILED(code)) return VR_RESULT_NEW(code);
    // Confirms that the bytes written end where the last descriptor says they do.
    if (out.getSize() != userOffset + userName.getSize()) return VR_RESULT_NEW(VrError::eVerifyFailed);
    return VrResult(VrError::eNoError);
}

}  // namespace wexcrypto

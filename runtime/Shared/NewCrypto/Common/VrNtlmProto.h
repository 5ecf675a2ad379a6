#pragma once
// NTLM protocol state of one authentication exchange: the negotiate, challenge and
// authenticate messages and the responses (NTLMv2; NTLM2 session or NTLMv1 when NTLMv2 is off).
// All integers on the wire are little-endian.
#include <cstdint>
#include <functional>
#include <memory>

#include "VrMemBlock.h"
#include "VrNoncopyable.h"
#include "VrNtlmCrypto.h"
#include "VrResult.h"
#include "VrString.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {

// "NTLMSSP" and a zero byte.
extern const uint8_t kNtlmSignature[8];

const vruint32 kNtlmNegotiateExtendedSessionSecurity = 0x00080000;
const vruint32 kNtlmNegotiateFlags = 0x00888605;
const vruint32 kNtlmAuthenticateFlags = 0x00008601;

// The fixed part of a challenge message as read from the wire.
struct ChallengeHeader {
    uint8_t signature[8];
    vruint32 messageType;
    vruint16 targetNameLength;
    vruint16 targetNameMaxLength;
    vruint32 targetNameOffset;
    vruint32 flags;
    uint8_t challenge[8];
    uint8_t reserved[8];
    vruint16 targetInfoLength;
    vruint16 targetInfoMaxLength;
    vruint32 targetInfoOffset;
};
static_assert(sizeof(ChallengeHeader) == 48, "challenge header layout");

class VrNtlmProto : private VrNoncopyable {
public:
    // The current time in 100-nanosecond units since 1 January 1601.
    typedef std::function<vruint64()> TimeSource;

    static VrResult create(const VrString& user, const VrString& password, const VrString& domain,
                           const std::shared_ptr<IEncryptorFactory>& des, const std::shared_ptr<IHash>& md4,
                           const std::shared_ptr<IHash>& md5, const std::shared_ptr<ISignerFactory>& hmacMd5,
                           const std::shared_ptr<IRng>& rng, std::shared_ptr<VrNtlmProto>& out);

    // Messages.
    VrResult buildNegotiateMessage(VrMemBlock& out);
    // Outside input: every field is checked before any state changes; 2005 on any fault.
    VrResult processChallengeMessage(const VrMemBlock& challengeMessage);
    VrResult buildAuthenticateMessage(VrMemBlock& out);

    // Responses (a processed challenge first).
    VrResult computeLmResponse(VrMemBlock& out);
    VrResult computeNtResponse(VrMemBlock& out);
    VrResult computeNtHash(VrMemBlock& out);
    VrResult computeNtlmV2Hash(VrMemBlock& out);
    VrResult buildNtlmV2Blob(VrMemBlock& out);
    // 8 new bytes from the random generator; buildAuthenticateMessage calls it when needed.
    VrResult makeClientChallenge();

    void setUseNtlmV2(bool use) { _useNtlmV2 = use; }
    bool getUseNtlmV2() const { return _useNtlmV2; }
    // Replaces the clock of the blob's time stamp (an empty function restores the wall clock).
    void setTimeSource(const TimeSource& source) { _timeSource = source; }

    bool isChallengeProcessed() const { return _challengeMessageProcessed; }
    vruint32 getServerFlags() const { return _serverFlags; }
    const VrMemBlock& getServerChallenge() const { return _serverChallenge; }
    const VrMemBlock& getTargetInfo() const { return _targetInfo; }
    const VrString& getTargetName() const { return _targetName; }
    const VrMemBlock& getClientChallenge() const { return _clientChallenge; }

    // The wall clock as 100-nanosecond units since 1601 (whole seconds).
    static vruint64 currentFileTime();

private:
    VrNtlmProto(const VrString& user, const VrString& password, const VrString& domain,
                const std::shared_ptr<IHash>& md4, const std::shared_ptr<IHash>& md5,
                const std::shared_ptr<IRng>& rng, const std::shared_ptr<VrNtlmCrypto>& crypto);
    bool needsClientChallenge() const;
    VrResult hashOf(const std::shared_ptr<IHash>& hash, const VrMemBlock& data, VrMemBlock& out);

    VrString _user;
    VrString _password;
    VrString _domain;
    bool _challengeMessageProcessed;
    bool _useNtlmV2;
    vruint32 _serverFlags;
    VrMemBlock _serverChallenge;
    VrMemBlock _targetInfo;
    VrString _targetName;
    VrMemBlock _clientChallenge;
    std::shared_ptr<IHash> _md4;
    std::shared_ptr<IHash> _md5;
    std::shared_ptr<IRng> _rng;
    std::shared_ptr<VrNtlmCrypto> _crypto;
    TimeSource _timeSource;
};

}  // namespace wexcrypto

#pragma once
// Certificate trust as the operating system decides it (the system's trust store through
// OpenSSL). Keeps no state between calls; verify may run on several threads at once.
#include "VrCertVerifier.h"
#include "VrNoncopyable.h"

namespace certs {

class VrCertVerifierOS : public ICertVerifier, private VrNoncopyable {
public:
    enum Policy : vruint32 { eBasicX509 = 1, eSslServer = 2 };

    // Any policy is taken; one other than 1 and 2 is refused by every verify (2018).
    static VrResult create(vruint32 policy, vruint32 secondOption, std::shared_ptr<ICertVerifier>& out);

    VrResult verify(VrMemReader& certificate, const VrString& hostName,
                    const std::vector<std::shared_ptr<VrMemBlock> >& chain) override;

    vruint32 getPolicy() const { return _policy; }
    vruint32 getSecondOption() const { return _secondOption; }

private:
    VrCertVerifierOS(vruint32 policy, vruint32 secondOption) : _policy(policy), _secondOption(secondOption) {}

    const vruint32 _policy;
    const vruint32 _secondOption;  // kept from creation; not consulted
};

}  // namespace certs

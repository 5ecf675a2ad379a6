#pragma once
// A second opinion on a server's certificate, beside the TLS layer's own CA sets.
#include <memory>
#include <vector>

#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace certs {

class ICertVerifier {
public:
    virtual ~ICertVerifier() {}
    // certificate: the leaf's DER bytes (the reader's remaining bytes; the reader does not move).
    // hostName: empty skips the name check. chain: DER certificates in the order the peer sent
    // them. 2000 when accepted; 9000 for every rejection of the certificate.
    virtual VrResult verify(VrMemReader& certificate, const VrString& hostName,
                            const std::vector<std::shared_ptr<VrMemBlock> >& chain) = 0;
};

}  // namespace certs

#pragma once
// MD5 (RFC 1321), the runtime's own; checked against the digest of "abc" at creation.
#include "VrMdHashLocal.h"

namespace wexcrypto {

class VrMd5Local : public VrMdHashLocal {
public:
    // 2004 without memory, 2020 when the self-test fails; out keeps what it held on failure.
    static VrResult create(std::shared_ptr<IHash>& out);

private:
    VrMd5Local();
};

}  // namespace wexcrypto

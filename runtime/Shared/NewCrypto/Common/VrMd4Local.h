#pragma once
// MD4 (RFC 1320), the runtime's own; checked against the digest of "abc" at creation.
#include "VrMdHashLocal.h"

namespace wexcrypto {

class VrMd4Local : public VrMdHashLocal {
public:
    // 2004 without memory, 2020 when the self-test fails; out keeps what it held on failure.
    static VrResult create(std::shared_ptr<IHash>& out);

private:
    VrMd4Local();
};

}  // namespace wexcrypto

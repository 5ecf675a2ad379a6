#pragma once
// The client TLS connection manager the LinkSec tests run on: two connections at most, trusting
// the given certificate (besides the system store).
#include <gtest/gtest.h>

#include <memory>

#include "CBareConnMgr.h"
#include "VrCertMintTestUtil.h"

namespace vrtest {

inline std::shared_ptr<linksec::stream::IBareConnMgr> bareConnManager(const MintedCert& trusted, bool testMode = false) {
    std::shared_ptr<linksec::stream::IBareConnMgr> manager;
    const std::string pem = trusted.pem();
    VrResult result = linksec::stream::openssl::CBareConnMgr::create(2, VrMemBlock(), VrMemBlock(pem.data(), pem.size()),
                                                                     testMode, true, manager);
    EXPECT_EQ(VrError::eNoError, result.getCode()) << result.getMessage();
    return manager;
}

}  // namespace vrtest

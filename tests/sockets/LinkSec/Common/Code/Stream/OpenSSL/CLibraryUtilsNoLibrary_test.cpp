// Its own process: the OpenSSL library manager is cleaned up for good here.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "CLibraryUtils.h"
#include "LibraryMgr.h"
#include "VrCertMintTestUtil.h"

using linksec::stream::openssl::CLibraryUtils;

TEST(CLibraryUtilsNoLibrary, EverythingNeedingOpenSslIsAPreconditionFailure) {
    vrtest::MintedCert root = vrtest::mintRootCa("No Library Root");
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    ASSERT_NE(nullptr, context);
    std::shared_ptr<wexcrypto::openssl::LibraryMgr> manager = wexcrypto::openssl::LibraryMgr::getInstance();
    ASSERT_EQ(VrError::eNoError, manager->_shutdownAndCleanup().getCode());
    ASSERT_FALSE(manager->isInitialized());

    VrMemBlock pem(root.pem().data(), root.pem().size());
    VrMemBlock identity("pass\n", 5);
    VrString text;
    bool expired = false;
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::initLibrary().getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::getCertificateText(root.cert.get(), text).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::addTrustedCerts(pem, context).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::checkValidity(root.cert.get(), expired).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::installIdentity(identity, false, context).getCode());

    // With the switch off the runtime initialiser does nothing; on, it reports the failure.
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::onRuntimeInit().getCode());
    CLibraryUtils::setLibrarySwitch(1);
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::onRuntimeInit().getCode());
    CLibraryUtils::setLibrarySwitch(0);
    SSL_CTX_free(context);
}

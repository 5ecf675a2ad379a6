/*
 * Checks which of two embedded certificate sets a loader ends up with, and what it keeps when
 * loading fails. load asks the global policy and takes the live set if there is none,
 * loadWithPolicy asks the policy it is given, and reload repeats the set chosen before. The global
 * policy is shared by the whole process, so a test that sets one also holds a guard that clears it
 * on the way out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "CTrustedCerts.h"
#include "CertificateLoader.h"
#include "VrLogCaptureTestUtil.h"

using namespace comm::crypto;

namespace {

std::string blockText(const VrMemBlock& block) {
    // Built from pointer and size, because a block's text need not end in a zero byte.
    return std::string(reinterpret_cast<const char*>(block.getData()), block.getSize());
}

class FailingPolicy : public ICertificatePolicy {
public:
    // Neither yes nor no but an error, which the loader has to pass on instead of picking a set.
    VrResult isLive() const override { return VrResult(VrError::eBadState, "policy broken"); }
};

class GlobalPolicyReset {
public:
    // Runs on every way out of a test, including the early return of a failed ASSERT, so no policy
    // leaks into the next test.
    ~GlobalPolicyReset() { setGlobalCertificatePolicy(nullptr); }
};

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    // The search goes on one character after each hit, so overlapping hits count too: three
    // newlines in a row hold "\n\n" twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

}  // namespace

TEST(CertificateLoader, WithoutPolicyLoadsTheLiveSet) {
    vrtest::LogCapture log;
    EmbeddedCertificateLoader loader;
    VrResult result = loader.load();
    EXPECT_EQ(VrError::eNoError, result.getCode());
    EXPECT_TRUE(loader.isLive());
    EXPECT_FALSE(loader.isTest());
    // The block holds the text without its terminating zero.
    EXPECT_EQ(strlen(CTrustedCerts::kLive), loader.getTrustedCerts().getSize());
    EXPECT_EQ(std::string(CTrustedCerts::kLive), blockText(loader.getTrustedCerts()));
    EXPECT_EQ(0u, loader.getSecondBlock().getSize());
    EXPECT_TRUE(log.has(1, "AbstractCertificateLoader::_load: loaded live certificates"));
}

TEST(CertificateLoader, GlobalPolicyAnsweringNoLoadsTheTestSet) {
    GlobalPolicyReset reset;
    setGlobalCertificatePolicy(std::make_shared<SimpleCertificatePolicy>(false));
    EmbeddedCertificateLoader loader;
    EXPECT_EQ(VrError::eNoError, loader.load().getCode());
    EXPECT_TRUE(loader.isTest());
    EXPECT_FALSE(loader.isLive());
    EXPECT_EQ(std::string(CTrustedCerts::kTest), blockText(loader.getTrustedCerts()));

    setGlobalCertificatePolicy(std::make_shared<SimpleCertificatePolicy>(true));
    EXPECT_EQ(VrError::eNoError, loader.load().getCode());
    EXPECT_TRUE(loader.isLive());
    EXPECT_EQ(std::string(CTrustedCerts::kLive), blockText(loader.getTrustedCerts()));
}

TEST(CertificateLoader, PolicyAnswers) {
    EXPECT_EQ(VrStatus::eYes, SimpleCertificatePolicy(true).isLive().getCode());
    EXPECT_EQ(VrStatus::eNo, SimpleCertificatePolicy(false).isLive().getCode());
}

TEST(CertificateLoader, ReloadOfAFreshLoaderIsABadStatus) {
    EmbeddedCertificateLoader loader;
    EXPECT_EQ(VrError::eBadStatus, loader.reload().getCode());
    EXPECT_FALSE(loader.isLive());
    EXPECT_FALSE(loader.isTest());
    EXPECT_EQ(0u, loader.getTrustedCerts().getSize());

    ASSERT_EQ(VrError::eNoError, loader.loadWithPolicy(SimpleCertificatePolicy(false)).getCode());
    // No global policy is set here, so a fresh load would give the live set. Getting the test set
    // again shows that reload keeps the earlier choice and asks no policy.
    EXPECT_EQ(VrError::eNoError, loader.reload().getCode());
    EXPECT_TRUE(loader.isTest());
    EXPECT_EQ(std::string(CTrustedCerts::kTest), blockText(loader.getTrustedCerts()));
}

TEST(CertificateLoader, FailingPolicyLeavesTheLoaderAsItWas) {
    EmbeddedCertificateLoader loader;
    ASSERT_EQ(VrError::eNoError, loader.load().getCode());
    VrResult result = loader.loadWithPolicy(FailingPolicy());
    EXPECT_EQ(VrError::eBadState, result.getCode());
    // The policy's own message survives, with the loader's note added to it.
    EXPECT_NE(nullptr, strstr(result.getMessage(), "policy broken"));
    EXPECT_NE(nullptr, strstr(result.getMessage(), "Error returned"));
    EXPECT_TRUE(loader.isLive());
    EXPECT_EQ(std::string(CTrustedCerts::kLive), blockText(loader.getTrustedCerts()));

    GlobalPolicyReset reset;
    setGlobalCertificatePolicy(std::make_shared<FailingPolicy>());
    EXPECT_EQ(VrError::eBadState, loader.load().getCode());
    EXPECT_TRUE(loader.isLive());
}

TEST(CertificateLoader, EmbeddedSetsAreWellFormedPem) {
    for (const char* text : {CTrustedCerts::kLive, CTrustedCerts::kTest}) {
        std::string pem(text);
        size_t begins = countOf(pem, "-----BEGIN CERTIFICATE-----\n");
        EXPECT_GT(begins, 0u);
        // The leading newline in the pattern demands that every end marker starts a line of its
        // own.
        EXPECT_EQ(begins, countOf(pem, "\n-----END CERTIFICATE-----\n"));
        EXPECT_EQ(0u, countOf(pem, "\n\n"));
        EXPECT_EQ(0u, countOf(pem, "\r"));
        // 28 is the length of the begin line with its newline; the end line below has 26. Together
        // the checks rule out any text before the first or after the last certificate.
        EXPECT_EQ(0, pem.compare(0, 28, "-----BEGIN CERTIFICATE-----\n"));
        EXPECT_EQ('\n', pem.back());
        EXPECT_EQ("-----END CERTIFICATE-----\n", pem.substr(pem.size() - 26));
    }
    EXPECT_EQ(2u, countOf(CTrustedCerts::kTest, "-----BEGIN CERTIFICATE-----"));
}

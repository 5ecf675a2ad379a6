// One verifier shared by several threads: each call stands alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VrCertMintTestUtil.h"
#include "VrCertVerifierOS.h"

namespace {

// Four threads make twenty calls each on one verifier, mixing a valid and an expired leaf, and
// every result must fit the certificate passed in that same call.
TEST(VrCertVerifierOSMt, SharedVerifierOnSeveralThreads) {
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Vrtest Root");
    vrtest::MintedCert good = vrtest::mintLeaf(vrtest::CertSpec::server("www.example.test"), root);
    vrtest::MintedCert old = vrtest::mintLeaf(vrtest::CertSpec::server("www.example.test").expired(), root);
    vrtest::writePemFile(dir.file("ca.pem"), {&root});
    vrtest::ScopedEnv file("SSL_CERT_FILE", dir.file("ca.pem"));
    // Both variables are set before any thread starts, because changing the environment while
    // other threads read it is a data race.
    vrtest::ScopedEnv certDir("SSL_CERT_DIR", dir.path());

    std::shared_ptr<certs::ICertVerifier> verifier;
    ASSERT_EQ(certs::VrCertVerifierOS::create(2, 2, verifier).getCode(), VrError::eNoError);
    const std::string goodDer = good.der(), oldDer = old.der();
    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // At i = 0 threads 0 and 2 send the valid leaf and 1 and 3 the expired one, and
                // each thread alternates from there.
                bool expectGood = ((i + t) % 2) == 0;
                const std::string& der = expectGood ? goodDer : oldDer;
                VrMemBlock block(der.data(), der.size());
                VrMemReader reader(block);
                VrResult r = verifier->verify(reader, VrString("www.example.test"), {});
                VrResultCode want = expectGood ? VrResultCode(VrError::eNoError) : VrResultCode(VrSecurityError::eBadCertificate);
                // Threads only count mismatches; the assertion waits until after the join.
                if (r.getCode() != want) ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

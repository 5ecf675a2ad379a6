// The kept system store shared by verifications on several threads: loaded once, every
// verification judged alike.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VrCertMintTestUtil.h"
#include "VrPlatformCertVerify.h"

namespace {

using vrplatform::CertBytes;
using vrplatform::CertTrustOutcome;
using vrplatform::CertTrustPurpose;

// Four threads make 25 checks each, mixing a leaf under the trusted root with one under a root
// that is in no bundle. Any shared state that leaked between checks would show as a wrong outcome.
TEST(VrPlatformCertVerifyMt, OneStoreServesConcurrentVerifications) {
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Shared Root");
    vrtest::MintedCert other = vrtest::mintRootCa("Other Root");
    const std::string good = vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), root).der();
    const std::string stranger = vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), other).der();
    vrtest::writePemFile(dir.file("ca.pem"), {&root});
    // Set before the threads start: the environment is not changed under them.
    vrtest::ScopedEnv file("SSL_CERT_FILE", dir.file("ca.pem"));
    vrtest::ScopedEnv certDir("SSL_CERT_DIR", dir.path());
    // The load count runs on for the whole process, so only its growth is compared.
    const unsigned long before = vrplatform::systemTrustStoreLoads();

    std::atomic<int> wrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 25; ++i) {
                // Neighbouring threads are out of step: at i = 0, thread 0 takes the good leaf and
                // thread 1 the stranger. Of the 100 checks 50 expect trust.
                const bool trusted = (i + t) % 2 == 0;
                const std::string& der = trusted ? good : stranger;
                // The view only points into good or stranger; both outlive the threads, which are
                // joined below.
                CertBytes leaf{reinterpret_cast<const uint8_t*>(der.data()), der.size()};
                CertTrustOutcome outcome =
                    vrplatform::verifyServerCertificate(leaf, {}, "a.test", CertTrustPurpose::eSslServer).outcome;
                if (outcome != (trusted ? CertTrustOutcome::eTrusted : CertTrustOutcome::eRootNotTrusted)) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    // The new bundle path forces one load, and the other 99 checks must share it.
    EXPECT_EQ(vrplatform::systemTrustStoreLoads(), before + 1);
}

}  // namespace

// The Linux trust check under the certificate verifier: outcomes and OpenSSL's reasons, and the
// minted files as the openssl tool sees them.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "VrCertMintTestUtil.h"
#include "VrPlatformCertVerify.h"

namespace {

using vrplatform::CertBytes;
using vrplatform::CertTrustOutcome;
using vrplatform::CertTrustPurpose;

// Keeps the encoded certificate alive for the views handed to the verifier. A view points into
// bytes, so it is valid only while this object lives and bytes is not changed.
struct Der {
    explicit Der(const vrtest::MintedCert& c) : bytes(c.der()) {}
    CertBytes view() const { return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}; }
    std::string bytes;
};

// Each leaf is fine by itself; the failing cases differ in who issued it. The detail is compared
// too, so that a refusal for another reason does not pass.
TEST(VrPlatformCertVerify, OutcomesAndReasons) {
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Vrtest Root");
    vrtest::CertSpec oldCa = vrtest::CertSpec::ca("Old Intermediate").expired();
    // mintLeaf signs whatever spec it is given, so with a CA spec it yields an intermediate here.
    // Only this certificate is expired, not the leaf below it.
    vrtest::MintedCert expiredMid = vrtest::mintLeaf(oldCa, root);
    vrtest::MintedCert leafUnderOld = vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), expiredMid);
    vrtest::MintedCert plainLeaf = vrtest::mintLeaf(vrtest::CertSpec::server("issuer.test"), root);
    // plainLeaf is a valid server certificate but no CA, so nothing it signs may be trusted, even
    // though its own issuer is the trusted root.
    vrtest::MintedCert leafUnderLeaf = vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), plainLeaf);
    vrtest::MintedCert good = vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), root);
    vrtest::writePemFile(dir.file("ca.pem"), {&root});
    vrtest::ScopedEnv file("SSL_CERT_FILE", dir.file("ca.pem"));
    vrtest::ScopedEnv certDir("SSL_CERT_DIR", dir.path());

    struct Case {
        const char* what;
        const vrtest::MintedCert* leaf;
        const vrtest::MintedCert* chain;
        CertTrustOutcome outcome;
        int detail;
    } cases[] = {
        {"good", &good, NULL, CertTrustOutcome::eTrusted, 0},
        {"expired intermediate", &leafUnderOld, &expiredMid, CertTrustOutcome::eExpired, X509_V_ERR_CERT_HAS_EXPIRED},
        {"issuer is no CA", &leafUnderLeaf, &plainLeaf, CertTrustOutcome::eChainInvalid, X509_V_ERR_INVALID_CA},
    };
    for (const Case& c : cases) {
        Der leaf(*c.leaf);
        std::vector<CertBytes> chain;
        // Declared outside the if because chain holds a view into it that must last until the
        // verification is done.
        std::unique_ptr<Der> mid;
        if (c.chain) {
            mid.reset(new Der(*c.chain));
            chain.push_back(mid->view());
        }
        vrplatform::CertTrustReport report =
            vrplatform::verifyServerCertificate(leaf.view(), chain, "a.test", CertTrustPurpose::eSslServer);
        EXPECT_EQ(report.outcome, c.outcome) << c.what;
        EXPECT_EQ(report.detail, c.detail) << c.what;
    }

    Der leaf(good);
    // A NULL host with the basic purpose leaves the name out of the check, so the chain alone
    // decides.
    EXPECT_EQ(vrplatform::verifyServerCertificate(leaf.view(), {}, NULL, CertTrustPurpose::eBasic).outcome,
              CertTrustOutcome::eTrusted);
    EXPECT_EQ(vrplatform::verifyServerCertificate({NULL, 0}, {}, NULL, CertTrustPurpose::eBasic).outcome,
              CertTrustOutcome::eBadLeaf);
    // A certificate cut short is no certificate.
    Der truncated(good);
    // The outer DER length now promises one byte more than there is, so parsing has to fail.
    truncated.bytes.resize(truncated.bytes.size() - 1);
    EXPECT_EQ(vrplatform::verifyServerCertificate(truncated.view(), {}, NULL, CertTrustPurpose::eBasic).outcome,
              CertTrustOutcome::eBadLeaf);
}

// The system store is loaded once and kept; a changed variable, or a bundle replaced at the same
// path, is loaded again, and what it no longer holds is no longer trusted.
TEST(VrPlatformCertVerify, SystemStoreKeptUntilItsSourcesChange) {
    vrtest::TempDir dir;
    vrtest::MintedCert rootA = vrtest::mintRootCa("Kept Root A");
    vrtest::MintedCert rootB = vrtest::mintRootCa("Kept Root B");
    // Der copies the encoding, so the minted temporary may go at the end of the statement.
    Der leafA(vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), rootA));
    Der leafB(vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), rootB));
    vrtest::writePemFile(dir.file("a.pem"), {&rootA});
    vrtest::writePemFile(dir.file("b.pem"), {&rootB});
    // a.pem and b.pem also lie in this folder, yet a root counts only through SSL_CERT_FILE:
    // OpenSSL looks up folder entries by names made from the subject hash, which these files do
    // not have.
    vrtest::ScopedEnv certDir("SSL_CERT_DIR", dir.path());
    auto outcome = [](const Der& leaf) {
        return vrplatform::verifyServerCertificate(leaf.view(), {}, "a.test", CertTrustPurpose::eSslServer).outcome;
    };

    vrtest::ScopedEnv fileA("SSL_CERT_FILE", dir.file("a.pem"));
    EXPECT_EQ(outcome(leafA), CertTrustOutcome::eTrusted);
    // Taken after the first verification, so the load that one needed is already counted.
    const unsigned long loads = vrplatform::systemTrustStoreLoads();
    EXPECT_EQ(outcome(leafA), CertTrustOutcome::eTrusted);
    EXPECT_EQ(outcome(leafB), CertTrustOutcome::eRootNotTrusted);
    // A root that is not found is no reason to load again; neither check above may raise the
    // count.
    EXPECT_EQ(vrplatform::systemTrustStoreLoads(), loads);

    {
        // Covers the outer setting for this block only. Its end puts a.pem back, which the check
        // after the block relies on.
        vrtest::ScopedEnv fileB("SSL_CERT_FILE", dir.file("b.pem"));
        EXPECT_EQ(outcome(leafB), CertTrustOutcome::eTrusted);
        EXPECT_EQ(outcome(leafA), CertTrustOutcome::eRootNotTrusted);
        EXPECT_EQ(vrplatform::systemTrustStoreLoads(), loads + 1);
    }
    EXPECT_EQ(outcome(leafA), CertTrustOutcome::eTrusted);
    // Going back to a.pem costs a load again, so the store built for it earlier was not kept
    // beside that of b.pem.
    EXPECT_EQ(vrplatform::systemTrustStoreLoads(), loads + 2);

    // The bundle replaced as package updates do it: root A is gone, root B came.
    ASSERT_EQ(std::rename(dir.file("b.pem").c_str(), dir.file("a.pem").c_str()), 0);
    // The path and both variables are as before, so the change can be noticed only from the file
    // itself. Trusting leafA here would mean that a withdrawn root lives on in the kept store.
    EXPECT_EQ(outcome(leafA), CertTrustOutcome::eRootNotTrusted);
    EXPECT_EQ(outcome(leafB), CertTrustOutcome::eTrusted);
    EXPECT_EQ(vrplatform::systemTrustStoreLoads(), loads + 3);
}

// Loading a store that names missing files queues errors; the caller's queue is as it was.
TEST(VrPlatformCertVerify, ErrorQueueLeftAsFound) {
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Queue Root");
    Der leaf(vrtest::mintLeaf(vrtest::CertSpec::server("a.test"), root));
    vrtest::ScopedEnv file("SSL_CERT_FILE", dir.file("missing.pem"));
    vrtest::ScopedEnv certDir("SSL_CERT_DIR", dir.file("missing"));
    ERR_clear_error();
    // Queues a single marker error with reason 42, standing for something the caller has yet to
    // read.
    ERR_raise(ERR_LIB_USER, 42);
    // The second round checks the queue again after a load has already been tried.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(vrplatform::verifyServerCertificate(leaf.view(), {}, "a.test", CertTrustPurpose::eSslServer).outcome,
                  CertTrustOutcome::eRootNotTrusted);
        // The last error is the newest and the one peeked below is the oldest. If both are the
        // marker, it was not removed and nothing stayed queued before or after it. Peeking leaves
        // it in place for the next round.
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 42);
        EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), 42);
    }
    // The queue belongs to the thread, so a marker left behind would be seen by later tests.
    ERR_clear_error();
}

// The minted files are judged by a separate program, so a mistake shared by the minting helpers
// and the verifier would still show. The openssl tool must be on the path.
TEST(VrPlatformCertVerify, MintedFilesServeTheOpensslTool) {
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Vrtest Root", vrtest::CertKeyType::eRsa2048);
    vrtest::MintedCert mid = vrtest::mintIntermediateCa("Vrtest Intermediate", root);
    vrtest::MintedCert leaf = vrtest::mintLeaf(vrtest::CertSpec::server("127.0.0.1"), mid);
    vrtest::writePemFile(dir.file("ca.pem"), {&root});
    vrtest::writePemFile(dir.file("mid.pem"), {&mid});
    vrtest::writeServerFiles(dir, leaf, {&mid}, "server");

    struct stat st;
    ASSERT_EQ(::stat(dir.file("server.key").c_str(), &st), 0);
    // The private key file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string verify = "openssl verify -purpose sslserver -verify_ip 127.0.0.1 -CAfile " + dir.file("ca.pem") +
                               " -untrusted " + dir.file("mid.pem") + " " + dir.file("server.crt") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0);
    // Writes the public key in the certificate to one file and the one derived from the private
    // key to another, then compares them byte by byte. The && chain makes a failure of any step a
    // nonzero result.
    const std::string keyMatches = "openssl x509 -in " + dir.file("server.crt") + " -noout -pubkey > " +
                                   dir.file("a") + " && openssl pkey -in " + dir.file("server.key") + " -pubout > " +
                                   dir.file("b") + " && cmp -s " + dir.file("a") + " " + dir.file("b");
    EXPECT_EQ(std::system(keyMatches.c_str()), 0);
}

}  // namespace

// System trust verification against a test CA handed in through SSL_CERT_FILE; every
// certificate is minted by the test.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

#include "VrCertMintTestUtil.h"
#include "VrCertVerifierOS.h"

namespace {

using certs::ICertVerifier;
using certs::VrCertVerifierOS;
using vrtest::CertSpec;
using vrtest::MintedCert;

// Checks certificate verification against a small set of certificates minted once for the suite,
// of which only one root is written to the trusted CA file. The fixture points OpenSSL's
// environment variables at that file, creates a verifier, and sends leaf, host name and extra
// chain certificates through a common verify() helper. Tests then vary one of these at a time and
// compare the result code and, where it matters, the message. The minted set is shared and treated
// as read-only, so tests do not depend on their order.
std::shared_ptr<VrMemBlock> blockOf(const std::string& bytes) {
    return std::make_shared<VrMemBlock>(bytes.data(), bytes.size());
}

class VrCertVerifierOSTest : public ::testing::Test {
protected:
    // The directory lives as long as the certificates, since SSL_CERT_FILE names a file inside it
    // for each test.
    struct Pki {
        vrtest::TempDir dir;
        MintedCert root, mid, leaf, wildcard, ipLeaf, expired, notYet, selfSigned, otherRoot, otherLeaf, clientOnly;
    };
    static Pki* pki;

    // Issuers are minted before the certificates they sign: root, then intermediate, then leaves.
    static void SetUpTestSuite() {
        pki = new Pki;
        pki->root = vrtest::mintRootCa("Vrtest Root");
        pki->mid = vrtest::mintIntermediateCa("Vrtest Intermediate", pki->root);
        pki->leaf = vrtest::mintLeaf(CertSpec::server("www.example.test"), pki->mid);
        CertSpec wild = CertSpec::server("*.example.test");
        pki->wildcard = vrtest::mintLeaf(wild, pki->mid);
        pki->ipLeaf = vrtest::mintLeaf(CertSpec::server("127.0.0.1"), pki->mid);
        pki->expired = vrtest::mintLeaf(CertSpec::server("www.example.test").expired(), pki->mid);
        pki->notYet = vrtest::mintLeaf(CertSpec::server("www.example.test").notYetValid(), pki->mid);
        pki->selfSigned = vrtest::mintSelfSigned(CertSpec::server("www.example.test"));
        pki->otherRoot = vrtest::mintRootCa("Stranger Root");
        pki->otherLeaf = vrtest::mintLeaf(CertSpec::server("www.example.test"), pki->otherRoot);
        // The name and the issuer are the same as for the good leaf, so the purpose is the only
        // thing that can get this one rejected.
        CertSpec client = CertSpec::server("www.example.test");
        client.serverAuth = false;
        client.clientAuth = true;
        pki->clientOnly = vrtest::mintLeaf(client, pki->mid);
        // Only the root is trusted. The intermediate is left out on purpose of the test setup: a
        // leaf below it verifies only when the caller passes it in the chain.
        vrtest::writePemFile(pki->dir.file("ca.pem"), {&pki->root});
    }
    static void TearDownTestSuite() {
        delete pki;
        pki = NULL;
    }

    // Both variables are redirected, so the CA certificates installed on the machine cannot
    // influence a result. The members hold the settings for the length of the test.
    void SetUp() override {
        _file.reset(new vrtest::ScopedEnv("SSL_CERT_FILE", pki->dir.file("ca.pem")));
        _dir.reset(new vrtest::ScopedEnv("SSL_CERT_DIR", pki->dir.path()));
        ASSERT_EQ(VrCertVerifierOS::create(2, 2, _verifier).getCode(), VrError::eNoError);
    }

    // A null verifier stands for the fixture's own one. Chain certificates are copied into shared
    // blocks, in the order given.
    VrResult verify(const MintedCert& leaf, const char* host, const std::vector<const MintedCert*>& chain,
                    const std::shared_ptr<ICertVerifier>& verifier = NULL) {
        VrMemBlock der(leaf.der().data(), leaf.der().size());
        VrMemReader reader(der);
        std::vector<std::shared_ptr<VrMemBlock> > blocks;
        for (const MintedCert* c : chain) blocks.push_back(blockOf(c->der()));
        VrResult r = (verifier ? verifier : _verifier)->verify(reader, VrString(host), blocks);
        // Verification reads the certificate without consuming it, whether it accepts or rejects,
        // so the reader must still be at its start.
        EXPECT_EQ(reader.getPosition(), 0u);
        return r;
    }

    std::shared_ptr<ICertVerifier> _verifier;
    std::unique_ptr<vrtest::ScopedEnv> _file, _dir;
};
VrCertVerifierOSTest::Pki* VrCertVerifierOSTest::pki = NULL;

TEST_F(VrCertVerifierOSTest, ChainToTrustedRootIsAccepted) {
    EXPECT_EQ(verify(pki->leaf, "www.example.test", {&pki->mid}).getCode(), VrError::eNoError);
    EXPECT_EQ(verify(pki->leaf, "", {&pki->mid}).getCode(), VrError::eNoError);  // no name check
    // A root sent along in the chain is superfluous but does no harm.
    EXPECT_EQ(verify(pki->leaf, "www.example.test", {&pki->mid, &pki->root}).getCode(), VrError::eNoError);
    EXPECT_EQ(verify(pki->ipLeaf, "127.0.0.1", {&pki->mid}).getCode(), VrError::eNoError);
}

TEST_F(VrCertVerifierOSTest, HostNames) {
    // The intermediate is always supplied, so the name decides alone. The wildcard stands for
    // exactly one non-empty label: "*.example.test" covers "a.example.test", but not
    // "a.b.example.test", "example.test" or ".example.test".
    struct Case {
        const MintedCert* leaf;
        const char* host;
        bool accepted;
    } cases[] = {
        {&pki->leaf, "other.example.test", false},
        {&pki->leaf, "WWW.Example.TEST", true},  // DNS names compare without case
        {&pki->wildcard, "a.example.test", true},
        {&pki->wildcard, "a.b.example.test", false},
        {&pki->wildcard, "example.test", false},
        {&pki->wildcard, ".example.test", false},
        {&pki->ipLeaf, "127.0.0.2", false},
        {&pki->ipLeaf, "localhost", false},
    };
    for (const Case& c : cases) {
        VrResult r = verify(*c.leaf, c.host, {&pki->mid});
        if (c.accepted) {
            EXPECT_EQ(r.getCode(), VrError::eNoError) << c.host << ": " << r.getMessage();
        } else {
            EXPECT_EQ(r.getCode(), VrSecurityError::eBadCertificate) << c.host;
            // rfind with position 0 compared with 0 is a prefix test. The rest of the message is a
            // source location that changes when the verifier is edited.
            EXPECT_EQ(std::string(r.getMessage()).rfind("BadCertificate. Common Name mismatch.\n\tError returned at ", 0), 0u)
                << r.getMessage();
        }
    }
}

TEST_F(VrCertVerifierOSTest, RejectionsCarryTheirTexts) {
    // Each row has one defect. The untrusted root is sent in the chain to show that sending it
    // does not make it trusted, and a leaf without its intermediate gives the same text because no
    // path to a trusted root can be built.
    struct Case {
        const char* what;
        const MintedCert* leaf;
        std::vector<const MintedCert*> chain;
        const char* text;
    } cases[] = {
        {"expired", &pki->expired, {&pki->mid}, "Certificate is expired.SecTrustResult 5."},
        {"not yet valid", &pki->notYet, {&pki->mid}, "Certificate is not yet valid.SecTrustResult 5."},
        {"self-signed", &pki->selfSigned, {}, "The Root CA is not trusted.SecTrustResult 5."},
        {"untrusted root", &pki->otherLeaf, {&pki->otherRoot}, "The Root CA is not trusted.SecTrustResult 5."},
        {"missing issuer", &pki->leaf, {}, "The Root CA is not trusted.SecTrustResult 5."},
        {"not for servers", &pki->clientOnly, {&pki->mid}, "Certificate chain is invalid.SecTrustResult 5."},
    };
    for (const Case& c : cases) {
        VrResult r = verify(*c.leaf, "www.example.test", c.chain);
        EXPECT_EQ(r.getCode(), VrSecurityError::eBadCertificate) << c.what;
        // These messages are compared whole: unlike the name mismatch, they carry no source
        // location.
        EXPECT_STREQ(r.getMessage(), c.text) << c.what;
    }
}

// The first argument of create() selects the policy. With 1 a client-only certificate passes that
// policy 2 rejects, but the validity period still counts.
TEST_F(VrCertVerifierOSTest, BasicPolicyIgnoresThePurpose) {
    std::shared_ptr<ICertVerifier> basic;
    ASSERT_EQ(VrCertVerifierOS::create(1, 0, basic).getCode(), VrError::eNoError);
    EXPECT_EQ(verify(pki->clientOnly, "www.example.test", {&pki->mid}, basic).getCode(), VrError::eNoError);
    EXPECT_EQ(verify(pki->expired, "", {&pki->mid}, basic).getCode(), VrSecurityError::eBadCertificate);
}

TEST_F(VrCertVerifierOSTest, ChainEndsAtFirstEmptyOrUnparsableBlock) {
    std::string mid = pki->mid.der();
    VrMemBlock der(pki->leaf.der().data(), pki->leaf.der().size());
    // The chain is cut at the first block that is empty or does not parse, and what came before it
    // is kept. In the first two rows the intermediate precedes the cut, so the leaf verifies. In
    // the last two it follows the cut and is not used, so the leaf has no issuer.
    struct Case {
        std::vector<std::shared_ptr<VrMemBlock> > chain;
        VrResultCode code;
    } cases[] = {
        {{blockOf(mid), std::make_shared<VrMemBlock>(), blockOf("junk")}, VrError::eNoError},
        {{blockOf(mid), blockOf("junk"), NULL}, VrError::eNoError},
        {{std::make_shared<VrMemBlock>(), blockOf(mid)}, VrSecurityError::eBadCertificate},
        {{blockOf("junk"), blockOf(mid)}, VrSecurityError::eBadCertificate},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        VrMemReader reader(der);
        EXPECT_EQ(_verifier->verify(reader, VrString("www.example.test"), cases[i].chain).getCode(), cases[i].code) << i;
    }
}

TEST_F(VrCertVerifierOSTest, MissingOrMalformedInput) {
    std::vector<std::shared_ptr<VrMemBlock> > none;
    VrMemBlock empty;
    VrMemReader emptyReader(empty);
    VrResult r = _verifier->verify(emptyReader, VrString("www.example.test"), none);
    // No bytes at all counts as a missing certificate, which has its own code. Bytes that cannot
    // be parsed give eBadCertificate further down.
    EXPECT_EQ(r.getCode(), VrError::eNullPointer);
    EXPECT_EQ(std::string(r.getMessage()).rfind("CertV , vrcertverifieros.cpp:", 0), 0u) << r.getMessage();
    // The message names two places: where the null certificate was noticed and where the error was
    // returned.
    EXPECT_NE(std::string(r.getMessage()).find(" : NULL Certificate.\n\tError returned at , vrcertverifieros.cpp:"),
              std::string::npos) << r.getMessage();

    // A reader at its end has no certificate either.
    std::string leaf = pki->leaf.der();
    VrMemBlock der(leaf.data(), leaf.size());
    VrMemReader consumed(der);
    ASSERT_EQ(consumed.skip(leaf.size()), VrError::eNoError);
    EXPECT_EQ(_verifier->verify(consumed, VrString(""), none).getCode(), VrError::eNullPointer);

    VrMemBlock junk("\x30\x03\x02\x01\x05", 5);
    VrMemReader junkReader(junk);
    r = _verifier->verify(junkReader, VrString(""), none);
    EXPECT_EQ(r.getCode(), VrSecurityError::eBadCertificate);
    EXPECT_EQ(std::string(r.getMessage()).rfind("BadCertificate. SecCertificateCreateFromData()failed. Error code ", 0), 0u)
        << r.getMessage();

    // A reader that starts inside the block: only its remaining bytes are the certificate.
    VrMemBlock prefixed;
    // Three filler bytes precede the certificate, hence the size of leaf.size() + 3 and the skip
    // of 3 below.
    ASSERT_EQ(prefixed.assign(("xyz" + leaf).data(), leaf.size() + 3).getCode(), VrError::eNoError);
    VrMemReader inside(prefixed);
    ASSERT_EQ(inside.skip(3), VrError::eNoError);
    std::vector<std::shared_ptr<VrMemBlock> > chain{blockOf(pki->mid.der())};
    EXPECT_EQ(_verifier->verify(inside, VrString(""), chain).getCode(), VrError::eNoError);
    // The position is left at the certificate's first byte, not set back to the start of the
    // block.
    EXPECT_EQ(inside.getPosition(), 3u);
}

TEST_F(VrCertVerifierOSTest, UnknownPolicyIsRefusedAfterTheInputCheck) {
    std::shared_ptr<ICertVerifier> v;
    // create() accepts the unknown policy 3; the refusal comes with the first verify().
    ASSERT_EQ(VrCertVerifierOS::create(3, 2, v).getCode(), VrError::eNoError);
    VrResult r = verify(pki->leaf, "www.example.test", {&pki->mid}, v);
    EXPECT_EQ(r.getCode(), VrError::eNotImplemented);
    EXPECT_EQ(std::string(r.getMessage()).rfind("Policy not implemented.\n\tError returned at ", 0), 0u);
    VrMemBlock empty;
    VrMemReader emptyReader(empty);
    // Empty input still gives eNullPointer under the unknown policy, so the input check runs
    // before the policy check.
    EXPECT_EQ(v->verify(emptyReader, VrString(""), {}).getCode(), VrError::eNullPointer);
}

TEST_F(VrCertVerifierOSTest, LeavesTheOpenSSLErrorQueueAsItFoundIt) {
    // Starts from an empty queue with one marker error. A rejected chain, an unparsable
    // certificate and a success follow, and none may add or remove an entry.
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, 42);
    unsigned long before = ERR_peek_last_error();
    EXPECT_EQ(verify(pki->otherLeaf, "www.example.test", {&pki->otherRoot}).getCode(), VrSecurityError::eBadCertificate);
    VrMemBlock junk("junk", 4);
    VrMemReader junkReader(junk);
    EXPECT_EQ(_verifier->verify(junkReader, VrString(""), {}).getCode(), VrSecurityError::eBadCertificate);
    EXPECT_EQ(verify(pki->leaf, "www.example.test", {&pki->mid}).getCode(), VrError::eNoError);
    // The newest entry is still the marker, the oldest one taken off is the marker too, and then
    // the queue is empty, so it was the only entry.
    EXPECT_EQ(ERR_peek_last_error(), before);
    EXPECT_EQ(ERR_get_error(), before);
    EXPECT_EQ(ERR_get_error(), 0u);
}

TEST_F(VrCertVerifierOSTest, UntrustedWithoutTheTestCa) {
    vrtest::TempDir emptyDir;
    // The verifier was created in SetUp while the test CA was still configured. That the same
    // chain is now rejected shows that the trusted certificates are looked up at verification and
    // not kept from creation.
    vrtest::ScopedEnv file("SSL_CERT_FILE", emptyDir.file("none.pem"));
    vrtest::ScopedEnv dir("SSL_CERT_DIR", emptyDir.path());
    VrResult r = verify(pki->leaf, "www.example.test", {&pki->mid, &pki->root});
    EXPECT_EQ(r.getCode(), VrSecurityError::eBadCertificate);
    EXPECT_STREQ(r.getMessage(), "The Root CA is not trusted.SecTrustResult 5.");
}

}  // namespace

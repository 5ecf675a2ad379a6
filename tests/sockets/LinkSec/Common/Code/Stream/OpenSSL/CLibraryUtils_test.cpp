#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "CLibraryUtils.h"
#include "CertificateLoader.h"
#include "VrCertMintTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrTestSupport.h"

using linksec::stream::openssl::CLibraryUtils;

namespace {

const char* const kTraceText =
    "static VrResult linksec::stream::openssl::CLibraryUtils::addTrustedCerts(const VrMemBlock &, SSL_CTX *)";

VrMemBlock blockOf(const std::string& text) { return VrMemBlock(text.data(), text.size()); }

bool contains(const char* text, const char* part) { return strstr(text, part) != NULL; }

struct CtxDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
typedef std::unique_ptr<SSL_CTX, CtxDeleter> CtxPtr;

CtxPtr newContext() { return CtxPtr(SSL_CTX_new(TLS_method())); }

int storeCount(SSL_CTX* context) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))); }

class CLibraryUtilsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(VrError::eNoError, CLibraryUtils::initLibrary().getCode());
        root = new vrtest::MintedCert(vrtest::mintRootCa("Utils Root", vrtest::CertKeyType::eRsa2048));
        other = new vrtest::MintedCert(vrtest::mintRootCa("Utils Other Root", vrtest::CertKeyType::eRsa2048));
        vrtest::CertSpec spec = vrtest::CertSpec::ca("Utils Expired Root");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        expired = new vrtest::MintedCert(vrtest::mintSelfSigned(spec.expired()));
        spec = vrtest::CertSpec::ca("Utils Future Root");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        future = new vrtest::MintedCert(vrtest::mintSelfSigned(spec.notYetValid()));
    }
    static void TearDownTestSuite() {
        delete root;
        delete other;
        delete expired;
        delete future;
    }

    static vrtest::MintedCert* root;
    static vrtest::MintedCert* other;
    static vrtest::MintedCert* expired;
    static vrtest::MintedCert* future;
};
vrtest::MintedCert* CLibraryUtilsTest::root;
vrtest::MintedCert* CLibraryUtilsTest::other;
vrtest::MintedCert* CLibraryUtilsTest::expired;
vrtest::MintedCert* CLibraryUtilsTest::future;

}  // namespace

TEST_F(CLibraryUtilsTest, InitLibraryTwiceIsHarmless) {
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::initLibrary().getCode());
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::initLibrary().getCode());
}

TEST_F(CLibraryUtilsTest, RuntimeInitialiserFollowsTheSwitch) {
    EXPECT_TRUE(CLibraryUtils::isRuntimeInitRegistered());
    EXPECT_EQ(0, CLibraryUtils::getLibrarySwitch());
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::onRuntimeInit().getCode());
    CLibraryUtils::setLibrarySwitch(1);
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::onRuntimeInit().getCode());
    CLibraryUtils::setLibrarySwitch(0);
}

TEST_F(CLibraryUtilsTest, FindBlockTable) {
    const std::string three = "intro\n" + root->pem() + "between\n" + other->pem() + expired->pem() + "outro";
    const std::string firstPem = root->pem();
    const size_t firstAt = three.find("-----BEGIN");
    const size_t lastEnd = three.rfind("-----END CERTIFICATE-----") + strlen("-----END CERTIFICATE-----");
    const std::string nul = std::string("abc<x>", 6) + std::string(1, '\0') + "<y>";
    struct Case {
        const char* name;
        std::string text;
        vruint32 offset;
        const char* begin;
        const char* end;
        bool lastEnd;
        VrResultCode code;
        vruint32 start;
        vruint32 length;
    } cases[] = {
        {"first block", three, 0, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", false, 2000,
         (vruint32)firstAt, (vruint32)(firstPem.size() - 1)},
        {"lastEnd over three", three, 0, "-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----", true, 2000,
         (vruint32)firstAt, (vruint32)(lastEnd - firstAt)},
        {"from an offset", "xxAByyAB", 3, "A", "B", false, 2000, 6, 2},
        {"no begin text", "line one\nline two", 0, NULL, "\n", false, 2000, 0, 9},
        {"no end text runs through the NUL", "head<body", 2, "<", NULL, false, 2000, 4, 6},
        {"offset at the end", "abc", 3, "a", "c", false, 2008, 0, 0},
        {"offset past the end", "abc", 4, "a", "c", false, 2021, 0, 0},
        {"begin missing", "abc", 0, "x", "c", false, 2008, 0, 0},
        {"end missing", "abc", 0, "a", "x", false, 2008, 0, 0},
        {"end only before begin", "]abc[", 0, "[", "]", false, 2008, 0, 0},
        {"end before begin", "abc", 0, "b", "", false, 2020, 0, 0},
        {"empty end with lastEnd", "abc", 0, "b", "", true, 2020, 0, 0},
        {"a NUL inside hides the rest", nul, 0, "<", ">", true, 2000, 3, 3},
        {"a NUL inside hides a begin", nul, 0, "<y", ">", false, 2008, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrMemBlock text = blockOf(c.text);
        vruint32 start = 77;
        vruint32 length = 77;
        VrResult result = CLibraryUtils::findBlock(text, c.offset, c.begin, c.end, c.lastEnd, start, length);
        EXPECT_EQ(c.code, result.getCode());
        if (c.code == 2000) {
            EXPECT_EQ(c.start, start);
            EXPECT_EQ(c.length, length);
        } else if (c.code != 2021) {
            EXPECT_TRUE(contains(result.getMessage(), "## SLS  , clibraryutils.cpp:")) << result.getMessage();
        }
    }
}

TEST_F(CLibraryUtilsTest, AddTrustedCertsInstallsEveryValidCertificate) {
    vrtest::LogCapture log;
    CtxPtr context = newContext();
    // Text before, between and after the blocks is ignored.
    std::string text = "# roots\n\n" + root->pem() + "\ncomment line\n" + other->pem() + "trailer\n";
    VrResult result = CLibraryUtils::addTrustedCerts(blockOf(text), context.get());
    EXPECT_EQ(VrError::eNoError, result.getCode());
    EXPECT_EQ(2, storeCount(context.get()));
    EXPECT_TRUE(log.has(0, "## SLS  - Successfully installed 2 trusted certificate(s)."));
    auto debug = log.messages(0);
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(std::string(">>> ") + kTraceText, debug.front());
    EXPECT_EQ(std::string("<<< ") + kTraceText, debug.back());
}

TEST_F(CLibraryUtilsTest, AllExpiredGivesNotFoundWithEachIndexLogged) {
    vrtest::LogCapture log;
    CtxPtr context = newContext();
    std::string text = expired->pem() + future->pem();
    EXPECT_EQ(VrError::eNotFound, CLibraryUtils::addTrustedCerts(blockOf(text), context.get()).getCode());
    EXPECT_TRUE(log.has(0, "## SLS  - Trusted Certificate at index 1 expired."));
    EXPECT_TRUE(log.has(0, "## SLS  - Trusted Certificate at index 2 expired."));
    EXPECT_EQ(0, storeCount(context.get()));
}

TEST_F(CLibraryUtilsTest, ExpiredLastAtTheVeryEndIsSkipped) {
    vrtest::LogCapture log;
    CtxPtr context = newContext();
    std::string text = root->pem() + future->pem() + other->pem() + expired->pem();
    text.pop_back();  // ends right after the last end line
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::addTrustedCerts(blockOf(text), context.get()).getCode());
    EXPECT_EQ(2, storeCount(context.get()));
    EXPECT_TRUE(log.has(0, "## SLS  - Trusted Certificate at index 2 expired."));
    EXPECT_TRUE(log.has(0, "## SLS  - Trusted Certificate at index 4 expired."));
    EXPECT_TRUE(log.has(0, "## SLS  - Successfully installed 2 trusted certificate(s)."));
}

TEST_F(CLibraryUtilsTest, NonCertificateBlockStopsTheInstallation) {
    CtxPtr context = newContext();
    std::string bad = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    std::string text = root->pem() + bad + other->pem();
    VrResult result = CLibraryUtils::addTrustedCerts(blockOf(text), context.get());
    EXPECT_EQ(VrError::eBadFormat, result.getCode());
    EXPECT_TRUE(contains(result.getMessage(), "OpenSSL error code")) << result.getMessage();
    EXPECT_EQ(1, storeCount(context.get()));
}

TEST_F(CLibraryUtilsTest, EncipheredCertificateBlockIsRefusedWithoutAPrompt) {
    CtxPtr context = newContext();
    std::string text = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n"
                       "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(VrError::eBadFormat, CLibraryUtils::addTrustedCerts(blockOf(text), context.get()).getCode());
}

TEST_F(CLibraryUtilsTest, DuplicateCertificateInstalls) {
    vrtest::LogCapture log;
    CtxPtr context = newContext();
    std::string text = root->pem() + root->pem();
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::addTrustedCerts(blockOf(text), context.get()).getCode());
    EXPECT_EQ(1, storeCount(context.get()));
    EXPECT_TRUE(log.has(0, "## SLS  - Successfully installed 2 trusted certificate(s)."));
}

TEST_F(CLibraryUtilsTest, NoCertificateAtAll) {
    CtxPtr context = newContext();
    EXPECT_EQ(VrError::eNotFound, CLibraryUtils::addTrustedCerts(blockOf("nothing here"), context.get()).getCode());
    EXPECT_EQ(VrError::eNotFound, CLibraryUtils::addTrustedCerts(VrMemBlock(), context.get()).getCode());
}

TEST_F(CLibraryUtilsTest, EmbeddedSetsInstall) {
    for (bool live : {true, false}) {
        comm::crypto::EmbeddedCertificateLoader loader;
        ASSERT_EQ(VrError::eNoError, loader.loadWithPolicy(comm::crypto::SimpleCertificatePolicy(live)).getCode());
        CtxPtr context = newContext();
        EXPECT_EQ(VrError::eNoError, CLibraryUtils::addTrustedCerts(loader.getTrustedCerts(), context.get()).getCode());
        EXPECT_GE(storeCount(context.get()), 1);
    }
}

TEST_F(CLibraryUtilsTest, AddTrustedCertChecksItsArguments) {
    CtxPtr context = newContext();
    VrMemBlock text = blockOf(root->pem());
    EXPECT_EQ(VrError::eNoError, CLibraryUtils::addTrustedCert(text, 0, (vruint32)text.getSize(), context.get()).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed,
              CLibraryUtils::addTrustedCert(text, 1, (vruint32)text.getSize(), context.get()).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::addTrustedCert(text, 0, 10, NULL).getCode());
    VrMemBlock old = blockOf(expired->pem());
    EXPECT_EQ(VrSecurityError::eCertificateExpired,
              CLibraryUtils::addTrustedCert(old, 0, (vruint32)old.getSize(), context.get()).getCode());
}

TEST_F(CLibraryUtilsTest, CheckValidity) {
    struct Case {
        X509* cert;
        bool expired;
    } cases[] = {{root->cert.get(), false}, {expired->cert.get(), true}, {future->cert.get(), true}};
    for (const Case& c : cases) {
        bool result = !c.expired;
        EXPECT_EQ(VrError::eNoError, CLibraryUtils::checkValidity(c.cert, result).getCode());
        EXPECT_EQ(c.expired, result);
    }
}

TEST_F(CLibraryUtilsTest, CertificateText) {
    VrString text;
    ASSERT_EQ(VrError::eNoError, CLibraryUtils::getCertificateText(root->cert.get(), text).getCode());
    std::string expected = "Subject Name:</O=Vrtest/CN=Utils Root>\nIssuer Name:</O=Vrtest/CN=Utils Root>\n" + root->pem();
    EXPECT_EQ(expected, std::string(text.c_str()));
    EXPECT_EQ(VrError::ePreconditionFailed, CLibraryUtils::getCertificateText(NULL, text).getCode());
}

// ---- client identities ----

namespace {

std::string pemBody(const std::string& pem) {
    size_t from = pem.find('\n');
    size_t to = pem.find("-----END");
    return pem.substr(from, to - from);
}

// The key as encrypted PKCS #1 from the openssl tool.
std::string encryptedRsaKey(const vrtest::MintedCert& cert, const std::string& passPhrase) {
    vrtest::TempDir dir;
    vrtest::writeKeyFile(dir.file("in.key"), cert);
    std::string command = "openssl rsa -in '" + dir.file("in.key") + "' -traditional -aes256 -passout pass:" +
                          passPhrase + " -out '" + dir.file("out.key") + "' 2>/dev/null";
    if (system(command.c_str()) != 0) return "";
    return vrtest::readFile(dir.file("out.key"));
}

class IdentityTest : public CLibraryUtilsTest {
protected:
    void SetUp() override {
        mid = vrtest::mintIntermediateCa("Identity Intermediate", *root);
        vrtest::CertSpec spec = vrtest::CertSpec::server("client.example");
        spec.keyType = vrtest::CertKeyType::eRsa2048;
        spec.clientAuth = true;
        leaf = vrtest::mintLeaf(spec, mid);
        key = encryptedRsaKey(leaf, "s3cret");
        ASSERT_NE(std::string::npos, key.find("-----BEGIN RSA PRIVATE KEY-----")) << key;
        ASSERT_NE(std::string::npos, key.find("ENCRYPTED"));
    }

    std::string identity(const std::string& passLine, const vrtest::MintedCert& cert, const std::string& keyPem,
                         bool clientBlock = true) {
        std::string text = passLine;
        if (clientBlock)
            text += "===BEGIN CLIENT CERTIFICATE===" + pemBody(cert.pem()) + "===END CLIENT CERTIFICATE===\n";
        return text + cert.pem() + mid.pem() + keyPem;
    }

    vrtest::MintedCert mid;
    vrtest::MintedCert leaf;
    std::string key;
};

int chainCount(SSL_CTX* context) {
    STACK_OF(X509)* chain = NULL;
    SSL_CTX_get_extra_chain_certs(context, &chain);
    return chain ? sk_X509_num(chain) : 0;
}

}  // namespace

TEST_F(IdentityTest, ClientIdentityInstalls) {
    CtxPtr context = newContext();
    VrResult result = CLibraryUtils::installIdentity(blockOf(identity("s3cret\n", leaf, key)), true, context.get());
    ASSERT_EQ(VrError::eNoError, result.getCode()) << result.getMessage();
    EXPECT_EQ(0, X509_cmp(leaf.cert.get(), SSL_CTX_get0_certificate(context.get())));
    EXPECT_EQ(1, chainCount(context.get()));
    EXPECT_EQ(NULL, SSL_CTX_get_default_passwd_cb_userdata(context.get()));
}

TEST_F(IdentityTest, ServerFormAndClientWithoutBlock) {
    for (bool client : {false, true}) {
        CtxPtr context = newContext();
        VrResult result =
            CLibraryUtils::installIdentity(blockOf(identity("s3cret\n", leaf, key, false)), client, context.get());
        EXPECT_EQ(VrError::eNoError, result.getCode()) << result.getMessage();
        EXPECT_EQ(1, chainCount(context.get()));
    }
}

TEST_F(IdentityTest, Failures) {
    vrtest::CertSpec spec = vrtest::CertSpec::server("client.example");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    vrtest::MintedCert stranger = vrtest::mintLeaf(spec, mid);
    vrtest::MintedCert old = vrtest::mintLeaf(vrtest::CertSpec(spec).expired(), mid);
    std::string strangerKey = encryptedRsaKey(stranger, "s3cret");
    std::string oldKey = encryptedRsaKey(old, "s3cret");
    std::string noKey = identity("s3cret\n", leaf, "");
    struct Case {
        const char* name;
        std::string text;
        VrResultCode code;
    } cases[] = {
        {"another key", identity("s3cret\n", leaf, strangerKey), VrError::eNoMemory},
        {"expired certificate", identity("s3cret\n", old, oldKey), VrSecurityError::eCertificateExpired},
        {"no line feed", "s3cret", VrError::eNotFound},
        {"wrong pass phrase", identity("guess\n", leaf, key), VrError::eBadFormat},
        {"empty pass phrase", identity("\n", leaf, key), VrError::eBadFormat},
        {"no key", noKey, VrError::eNotFound},
        {"no certificate", "s3cret\n" + key, VrError::eNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtxPtr context = newContext();
        VrResult result = CLibraryUtils::installIdentity(blockOf(c.text), true, context.get());
        EXPECT_EQ(c.code, result.getCode()) << result.getMessage();
        EXPECT_TRUE(contains(result.getMessage(), "## SLS ")) << result.getMessage();
        EXPECT_EQ(NULL, SSL_CTX_get_default_passwd_cb_userdata(context.get()));
    }
}

// TLS connections against real peers on loopback: openssl s_server for trust, names, versions,
// suites, partial records and close-notify; nginx for a 10 MiB download. Every certificate is
// minted here; the system trust store is replaced by files of the test (SSL_CERT_FILE/DIR).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "CBareConn.h"
#include "CBareConnMgr.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrLogCaptureTestUtil.h"
#include "VrNginxTestUtil.h"
#include "VrOpensslServerTestUtil.h"
#include "VrTlsPumpTestUtil.h"

using linksec::IConnection;
using linksec::stream::IBareConnMgr;
using linksec::stream::openssl::CBareConn;
using linksec::stream::openssl::CBareConnMgr;

namespace {

vrtest::CertSpec rsaLeaf(const std::string& host) {
    vrtest::CertSpec spec = vrtest::CertSpec::server(host);
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    return spec;
}

class CBareConnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new vrtest::MintedCert(vrtest::mintRootCa("Conn Root", vrtest::CertKeyType::eRsa2048));
        mid = new vrtest::MintedCert(vrtest::mintIntermediateCa("Conn Intermediate", *root));
        other = new vrtest::MintedCert(vrtest::mintRootCa("Unrelated Root", vrtest::CertKeyType::eRsa2048));
    }
    static void TearDownTestSuite() {
        delete root;
        delete mid;
        delete other;
    }

    void SetUp() override {
        // The "operating system" trusts only the unrelated root unless a test says otherwise.
        vrtest::writePemFile(dir.file("os.pem"), {other});
        mkdir(dir.file("osdir").c_str(), 0700);
        osFile.reset(new vrtest::ScopedEnv("SSL_CERT_FILE", dir.file("os.pem")));
        osDir.reset(new vrtest::ScopedEnv("SSL_CERT_DIR", dir.file("osdir")));
    }

    std::shared_ptr<IBareConnMgr> manager(const vrtest::MintedCert& trusted, bool testMode = false) {
        return vrtest::bareConnManager(trusted, testMode);
    }

    // s_server for the leaf, sending the given chain; extra arguments appended.
    std::unique_ptr<vrtest::OpensslServer> serve(const vrtest::MintedCert& leaf,
                                                 const std::vector<const vrtest::MintedCert*>& chain,
                                                 std::vector<std::string> extra = {"-tls1_2"}, bool quiet = true) {
        vrtest::writeServerFiles(dir, leaf, {}, "server");
        std::vector<std::string> args = {"-cert", dir.file("server.crt"), "-key", dir.file("server.key")};
        if (quiet) args.insert(args.begin(), "-quiet");
        if (!chain.empty()) {
            vrtest::writePemFile(dir.file("chain.pem"), chain);
            args.push_back("-cert_chain");
            args.push_back(dir.file("chain.pem"));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return std::unique_ptr<vrtest::OpensslServer>(new vrtest::OpensslServer(dir, args));
    }

    struct Session {
        std::shared_ptr<IConnection> connection;
        std::unique_ptr<vrtest::TlsPump> pump;
        VrResult result;
        CBareConn* bare() { return dynamic_cast<CBareConn*>(connection.get()); }
    };

    Session connect(IBareConnMgr& mgr, const vrtest::OpensslServer& server, const std::string& host) {
        Session s;
        VrResult created = mgr.createConnection(VrMemBlock(), VrString(host.c_str()), s.connection);
        EXPECT_EQ(VrError::eNoError, created.getCode()) << created.getMessage();
        if (!s.connection) return s;
        s.pump.reset(new vrtest::TlsPump(*s.connection, server.connect()));
        s.result = s.pump->handshake();
        return s;
    }

    VrResultCode handshakeCode(const vrtest::MintedCert& trusted, const vrtest::MintedCert& leaf,
                               const std::vector<const vrtest::MintedCert*>& chain, const std::string& host,
                               std::vector<std::string> extra = {"-tls1_2"}) {
        std::shared_ptr<IBareConnMgr> mgr = manager(trusted);
        std::unique_ptr<vrtest::OpensslServer> server = serve(leaf, chain, extra);
        Session s = connect(*mgr, *server, host);
        return s.result.getCode();
    }

    static vrtest::MintedCert* root;
    static vrtest::MintedCert* mid;
    static vrtest::MintedCert* other;
    vrtest::TempDir dir;
    std::unique_ptr<vrtest::ScopedEnv> osFile;
    std::unique_ptr<vrtest::ScopedEnv> osDir;
};

vrtest::MintedCert* CBareConnTest::root = NULL;
vrtest::MintedCert* CBareConnTest::mid = NULL;
vrtest::MintedCert* CBareConnTest::other = NULL;

}  // namespace

TEST_F(CBareConnTest, ChainToTheGivenCa) {
    vrtest::LogCapture capture;
    std::shared_ptr<IBareConnMgr> mgr = manager(*root);
    std::unique_ptr<vrtest::OpensslServer> server = serve(vrtest::mintLeaf(rsaLeaf("localhost"), *mid), {mid});
    Session s = connect(*mgr, *server, "localhost");
    ASSERT_EQ(VrError::eNoError, s.result.getCode()) << s.result.getMessage() << server->errors();
    EXPECT_EQ(CBareConn::eDataTransfer, s.bare()->getState());
    EXPECT_TRUE(capture.has(5, "EmbCert-OSCert 1 0"));
    EXPECT_TRUE(capture.has(0, "setting SNI host name to localhost"));
    bool verified = false;
    EXPECT_EQ(VrError::eNoError, s.connection->isPeerVerified(verified).getCode());
    EXPECT_TRUE(verified);
    vruint32 version = 0;
    EXPECT_EQ(VrError::eNoError, s.connection->getProtocolVersion(version).getCode());
    EXPECT_EQ(31u, version);
    EXPECT_EQ(VrStatus::eNo, s.connection->isSessionReused().getCode());

    // Application data both ways.
    ASSERT_EQ(VrError::eNoError, s.pump->send("ABCDEFGHIJ"));
    EXPECT_TRUE(server->waitForOutput(10, 10000));
    EXPECT_EQ("ABCDEFGHIJ", server->output());
    server->writeStdin("JIHGFEDCBA");
    std::string got;
    EXPECT_EQ(VrError::eNoError, s.pump->receive(got, 10));
    EXPECT_EQ("JIHGFEDCBA", got);

    // protect with nothing to send writes nothing.
    VrMemBlock empty;
    VrMemReader none(empty);
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eNoError, s.connection->protect(none, writer));
    EXPECT_EQ(0u, writer.getPosition());
}

TEST_F(CBareConnTest, CaOnlyInTheSystemStore) {
    vrtest::writePemFile(dir.file("os.pem"), {root});
    vrtest::LogCapture capture;
    std::shared_ptr<IBareConnMgr> mgr = manager(*other);
    std::unique_ptr<vrtest::OpensslServer> server = serve(vrtest::mintLeaf(rsaLeaf("localhost"), *mid), {mid});
    Session s = connect(*mgr, *server, "localhost");
    ASSERT_EQ(VrError::eNoError, s.result.getCode()) << s.result.getMessage();
    EXPECT_TRUE(capture.has(5, "EmbCert-OSCert 0 1"));
    bool verified = false;
    EXPECT_EQ(VrError::eNoError, s.connection->isPeerVerified(verified).getCode());
    EXPECT_TRUE(verified);
}

TEST_F(CBareConnTest, TrustedByNeither) {
    vrtest::LogCapture capture;
    std::shared_ptr<IBareConnMgr> mgr = manager(*other);
    std::unique_ptr<vrtest::OpensslServer> server = serve(vrtest::mintLeaf(rsaLeaf("localhost"), *mid), {mid});
    Session s = connect(*mgr, *server, "localhost");
    EXPECT_EQ(VrSecurityError::eBadCertificate, s.result.getCode()) << s.result.getMessage();
    EXPECT_EQ(CBareConn::eFailed, s.bare()->getState());
    EXPECT_TRUE(capture.has(5, "EmbCert-OSCert 0 0"));
    EXPECT_TRUE(capture.has(1, "-------------------- Begin Peer Certificate ----------------------"));
    EXPECT_TRUE(capture.has(1, "-------------------- End Peer Certificate ------------------------"));
    bool logged = false;
    for (const std::string& line : capture.messages(1))
        if (line.find("Subject Name:</O=Vrtest/CN=localhost>") == 0 && line.find("-----BEGIN CERTIFICATE-----") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

TEST_F(CBareConnTest, RejectedCertificates) {
    vrtest::CertSpec expired = rsaLeaf("localhost");
    expired.expired();
    vrtest::CertSpec notYet = rsaLeaf("localhost");
    notYet.notYetValid();
    vrtest::CertSpec weak = rsaLeaf("localhost");
    weak.keyType = vrtest::CertKeyType::eRsa1024;
    vrtest::CertSpec ecdsa = vrtest::CertSpec::server("localhost");
    struct Case {
        const char* what;
        vrtest::MintedCert leaf;
        std::vector<const vrtest::MintedCert*> chain;
        VrResultCode code;
        std::vector<std::string> server;
    } cases[] = {
        {"expired", vrtest::mintLeaf(expired, *mid), {mid}, VrSecurityError::eBadCertificate, {}},
        {"not yet valid", vrtest::mintLeaf(notYet, *mid), {mid}, VrSecurityError::eBadCertificate, {}},
        {"self-signed", vrtest::mintSelfSigned(rsaLeaf("localhost")), {}, VrSecurityError::eBadCertificate, {}},
        {"wrong name", vrtest::mintLeaf(rsaLeaf("elsewhere.test"), *mid), {mid}, VrSecurityError::eBadCertificate, {}},
        {"missing intermediate", vrtest::mintLeaf(rsaLeaf("localhost"), *mid), {}, VrSecurityError::eBadCertificate, {}},
        {"1024-bit key", vrtest::mintLeaf(weak, *mid), {mid}, VrSecurityError::eBadCertificate,
         {"-tls1_2", "-cipher", "DEFAULT@SECLEVEL=0"}},
        // No suite of ours signs with ECDSA: the server finds no shared cipher.
        {"ECDSA key", vrtest::mintLeaf(ecdsa, *mid), {mid}, VrError::eSomeError, {}},
    };
    auto server = [](const Case& c) { return c.server.empty() ? std::vector<std::string>{"-tls1_2"} : c.server; };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, handshakeCode(*root, c.leaf, c.chain, "localhost", server(c))) << c.what;
    // Also when the system store trusts the root: the weak key and the dates stay refused.
    vrtest::writePemFile(dir.file("os.pem"), {root});
    for (const Case& c : cases)
        EXPECT_EQ(c.code, handshakeCode(*other, c.leaf, c.chain, "localhost", server(c))) << "system store: " << c.what;
}

TEST_F(CBareConnTest, NameTable) {
    vrtest::CertSpec sanOnly;
    sanOnly.keyType = vrtest::CertKeyType::eRsa2048;
    sanOnly.dnsNames = {"localhost"};
    vrtest::CertSpec cnOnly;
    cnOnly.keyType = vrtest::CertKeyType::eRsa2048;
    cnOnly.commonName = "localhost";
    vrtest::CertSpec otherCn = rsaLeaf("api.example.test");
    otherCn.commonName = "someone.else";
    vrtest::CertSpec cnNotSan = rsaLeaf("other.example.test");
    cnNotSan.commonName = "localhost";
    vrtest::CertSpec wildcard = rsaLeaf("*.example.test");
    vrtest::CertSpec service = rsaLeaf("upload.brandell.com");
    struct Case {
        const char* what;
        vrtest::CertSpec spec;
        const char* host;
        VrResultCode code;
    } cases[] = {
        {"SAN only, no common name", sanOnly, "localhost", VrError::eNoError},
        {"common name only", cnOnly, "LOCALHOST", VrError::eNoError},
        {"SAN holds the host, CN differs", otherCn, "api.example.test", VrError::eNoError},
        {"CN ignored when SANs exist", cnNotSan, "localhost", VrSecurityError::eBadCertificate},
        {"wildcard, one label below", wildcard, "Up.Example.Test", VrError::eNoError},
        {"wildcard, bare domain", wildcard, "example.test", VrSecurityError::eBadCertificate},
        {"wildcard, two labels below", wildcard, "a.b.example.test", VrSecurityError::eBadCertificate},
        {"no host: below the service domain", service, "", VrError::eNoError},
        {"no host: outside the service domain", rsaLeaf("localhost"), "", VrSecurityError::eBadCertificate},
    };
    for (const Case& c : cases) {
        vrtest::MintedCert leaf = vrtest::mintLeaf(c.spec, *mid);
        EXPECT_EQ(c.code, handshakeCode(*root, leaf, {mid}, c.host)) << c.what;
    }
}

TEST_F(CBareConnTest, MismatchNamesTheCommonName) {
    std::shared_ptr<IBareConnMgr> mgr = manager(*root);
    std::unique_ptr<vrtest::OpensslServer> server = serve(vrtest::mintLeaf(rsaLeaf("elsewhere.test"), *mid), {mid});
    Session s = connect(*mgr, *server, "localhost");
    EXPECT_EQ(VrSecurityError::eBadCertificate, s.result.getCode());
    EXPECT_NE(nullptr, strstr(s.result.getMessage(), "Invalid certificate common name <elsewhere.test>."));
    EXPECT_NE(nullptr, strstr(s.result.getMessage(), "## SLS "));
}

TEST_F(CBareConnTest, OnlyTls12NoFallback) {
    vrtest::MintedCert leaf = vrtest::mintLeaf(rsaLeaf("localhost"), *mid);
    EXPECT_EQ(VrError::eSomeError, handshakeCode(*root, leaf, {mid}, "localhost", {"-tls1_3"}));
    EXPECT_EQ(VrError::eSomeError,
              handshakeCode(*root, leaf, {mid}, "localhost", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}));
}

TEST_F(CBareConnTest, EverySuiteForcedByTheServer) {
    vrtest::MintedCert leaf = vrtest::mintLeaf(rsaLeaf("localhost"), *mid);
    for (vrint32 id = 1; id <= 12; ++id) {
        const char* name = CBareConnMgr::cipherName(id);
        ASSERT_NE(nullptr, name);
        EXPECT_EQ(VrError::eNoError, handshakeCode(*root, leaf, {mid}, "localhost", {"-tls1_2", "-cipher", name}))
            << name;
    }
    // A suite outside the list is refused.
    EXPECT_EQ(VrError::eSomeError,
              handshakeCode(*root, leaf, {mid}, "localhost", {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}));
}

TEST_F(CBareConnTest, HalfARecordThenCloseNotify) {
    std::shared_ptr<IBareConnMgr> mgr = manager(*root);
    // With -www s_server answers one request and ends with a close-notify.
    std::unique_ptr<vrtest::OpensslServer> server =
        serve(vrtest::mintLeaf(rsaLeaf("localhost"), *mid), {mid}, {"-tls1_2", "-www"});
    Session s = connect(*mgr, *server, "localhost");
    ASSERT_EQ(VrError::eNoError, s.result.getCode()) << s.result.getMessage();
    ASSERT_EQ(VrError::eNoError, s.pump->send("GET / HTTP/1.0\r\n\r\n"));
    // Until a whole alert record (the close-notify) has arrived.
    auto hasAlert = [](const std::string& bytes) {
        for (size_t at = 0; at + 5 <= bytes.size();) {
            size_t end = at + 5 + (((unsigned char)bytes[at + 3] << 8) | (unsigned char)bytes[at + 4]);
            if (end > bytes.size()) return false;
            if (bytes[at] == 21) return true;
            at = end;
        }
        return false;
    };
    for (int i = 0; i < 100 && !s.pump->peerGone() && !hasAlert(s.pump->inbound()); ++i) s.pump->transfer(200);
    std::string records = s.pump->inbound();
    s.pump->inbound().clear();
    ASSERT_GT(records.size(), 5u);
    ASSERT_EQ(23, records[0]);  // application data
    size_t firstRecord = 5 + (((unsigned char)records[3] << 8) | (unsigned char)records[4]);
    size_t half = firstRecord / 2;

    VrMemBlock first(records.data(), half);
    VrMemReader firstReader(first);
    VrMemBlock plain;
    VrMemWriter plainWriter(plain);
    EXPECT_EQ(VrError::eNoError, s.connection->process(firstReader, plainWriter));
    EXPECT_EQ(0u, plainWriter.getPosition());
    EXPECT_EQ(half, firstReader.getPosition());  // taken into OpenSSL
    EXPECT_EQ(CBareConn::eDataTransfer, s.bare()->getState());

    // The rest: the page, then the close-notify.
    VrMemBlock rest(records.data() + half, records.size() - half);
    VrMemReader restReader(rest);
    EXPECT_EQ(VrError::eEnd, s.connection->process(restReader, plainWriter));
    std::string page(reinterpret_cast<char*>(plain.getData()), plainWriter.getPosition());
    EXPECT_EQ(0u, page.find("HTTP/1.0 200 ok\r\n")) << page.substr(0, 40);
    EXPECT_EQ(CBareConn::eClosed, s.bare()->getState());

    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eNoError, s.connection->shutdown(writer).getCode());
    EXPECT_EQ(0u, writer.getPosition());
    VrMemBlock data("x", 1);
    VrMemReader dataReader(data);
    EXPECT_EQ(VrError::ePreconditionFailed, s.connection->protect(dataReader, writer));
    EXPECT_EQ(0u, writer.getPosition());
}

TEST_F(CBareConnTest, ShutdownSendsCloseNotify) {
    std::shared_ptr<IBareConnMgr> mgr = manager(*root);
    std::unique_ptr<vrtest::OpensslServer> server = serve(vrtest::mintLeaf(rsaLeaf("localhost"), *mid), {mid});
    Session s = connect(*mgr, *server, "localhost");
    ASSERT_EQ(VrError::eNoError, s.result.getCode());
    VrMemBlock out;
    VrMemWriter writer(out);
    EXPECT_EQ(VrError::eNoError, s.connection->shutdown(writer).getCode());
    EXPECT_GT(writer.getPosition(), 5u);
    EXPECT_EQ(21, out.getData()[0]);  // an alert record
    EXPECT_EQ(CBareConn::eClosed, s.bare()->getState());
}

TEST_F(CBareConnTest, TenMiBFromNginx) {
    if (!vrtest::haveNginx()) GTEST_SKIP() << "nginx not installed (scripts/install-deps.sh)";
    vrtest::MintedCert leaf = vrtest::mintLeaf(rsaLeaf("localhost"), *mid);
    vrtest::writeServerFiles(dir, leaf, {mid}, "server");
    vrtest::NginxServer nginx(dir, dir.file("server.crt"), dir.file("server.key"));
    std::string body(10u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = (char)((i * 2654435761u) >> 13);
    {
        std::ofstream out(nginx.root() + "/big.bin", std::ios::binary);
        out << body;
    }

    std::shared_ptr<IBareConnMgr> mgr = manager(*root);
    std::shared_ptr<IConnection> connection;
    ASSERT_EQ(VrError::eNoError, mgr->createConnection(VrMemBlock(), VrString("localhost"), connection).getCode());
    vrtest::TlsPump pump(*connection, nginx.connect());
    VrResult result = pump.handshake();
    ASSERT_EQ(VrError::eNoError, result.getCode()) << result.getMessage() << nginx.errors();
    ASSERT_EQ(VrError::eNoError,
              pump.send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    std::string response;
    VrResultCode code = pump.receive(response, (size_t)-1, 60000);
    EXPECT_TRUE(code == VrError::eEnd) << code;
    size_t headerEnd = response.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, headerEnd);
    EXPECT_EQ(0u, response.find("HTTP/1.1 200 OK\r\n"));
    std::string received = response.substr(headerEnd + 4);
    ASSERT_EQ(body.size(), received.size());
    unsigned char want[32], got[32];
    EVP_Digest(body.data(), body.size(), want, NULL, EVP_sha256(), NULL);
    EVP_Digest(received.data(), received.size(), got, NULL, EVP_sha256(), NULL);
    EXPECT_EQ(0, memcmp(want, got, 32));
}

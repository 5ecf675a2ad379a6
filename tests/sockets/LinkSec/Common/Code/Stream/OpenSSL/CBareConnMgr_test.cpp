// The manager's set-up and the connection's first steps, without a peer: create's checks, the
// cipher list, the ClientHello (suites, SNI, TLS 1.2 only), state checks, and the name rules
// against OpenSSL's own X509_check_host.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "CBareConn.h"
#include "CBareConnMgr.h"
#include "LinkSecTestUtil.h"
#include "VrCertMintTestUtil.h"
#include "VrCryptoTestUtil.h"
#include "VrLogCaptureTestUtil.h"

using linksec::IConnection;
using linksec::stream::IBareConnMgr;
using linksec::stream::openssl::CBareConn;
using linksec::stream::openssl::CBareConnMgr;

namespace {

const vrtest::MintedCert& testRoot() {
    // Minted on first use and then shared by the tests, since making an RSA key is slow. The
    // reference stays valid until the program ends.
    static vrtest::MintedCert root = vrtest::mintRootCa("Mgr Test Root", vrtest::CertKeyType::eRsa2048);
    return root;
}

std::shared_ptr<IBareConnMgr> makeManager(bool testMode = false) { return vrtest::bareConnManager(testRoot(), testMode); }

// The ClientHello's cipher suites and server name, read from the first handshake output.
struct ClientHello {
    // Stays false for bytes that do not begin like a ClientHello. Tests check it before they trust
    // the other fields.
    bool parsed = false;
    unsigned recordVersion = 0;
    unsigned clientVersion = 0;
    std::vector<unsigned> suites;
    bool hasServerName = false;
    std::string serverName;
    bool hasSupportedVersions = false;
};

// The casts to unsigned char matter where char is signed: a byte such as 0xC0 would otherwise
// become negative and spoil the result. The caller makes sure that at + 1 is inside the string.
unsigned be16(const std::string& s, size_t at) { return ((unsigned char)s[at] << 8) | (unsigned char)s[at + 1]; }

ClientHello parseClientHello(const std::string& bytes) {
    ClientHello out;
    // Nine bytes are the 5-byte record header plus the 4-byte handshake header. 22 marks a
    // handshake record, and 1 at offset 5 marks a ClientHello.
    if (bytes.size() < 9 || bytes[0] != 22 || bytes[5] != 1) return out;
    out.recordVersion = be16(bytes, 1);
    size_t at = 9;
    out.clientVersion = be16(bytes, at);
    // Steps over the two version bytes and the 32 random bytes.
    at += 2 + 32;
    at += 1 + (unsigned char)bytes[at];                   // session id
    unsigned suitesLength = be16(bytes, at);
    at += 2;
    // The length counts bytes and a suite takes two, so the 13 suites expected further down come
    // as a length of 26.
    for (unsigned i = 0; i < suitesLength; i += 2) out.suites.push_back(be16(bytes, at + i));
    at += suitesLength;
    at += 1 + (unsigned char)bytes[at];                   // compression
    // One past the last extension: the two length bytes plus the length they hold.
    size_t end = at + 2 + be16(bytes, at);
    at += 2;
    // An extension needs its 4-byte header inside the block, and the block has to lie inside the
    // bytes at hand; otherwise no extension is read.
    while (at + 4 <= end && end <= bytes.size()) {
        unsigned type = be16(bytes, at);
        unsigned length = be16(bytes, at + 2);
        if (type == 0) {
            out.hasServerName = true;
            // list length (2), name type (1), name length (2), name
            out.serverName = bytes.substr(at + 4 + 5, be16(bytes, at + 4 + 3));
        }
        // This extension is how a client offers TLS 1.3, so its absence shows that the offer ends
        // at TLS 1.2.
        if (type == 43) out.hasSupportedVersions = true;
        at += 4 + length;
    }
    out.parsed = true;
    return out;
}

ClientHello firstFlight(IConnection& connection, VrResult& result) {
    VrMemBlock empty;
    VrMemReader input(empty);
    VrMemBlock output;
    VrMemWriter writer(output);
    // With no input the client speaks first, so this call yields the ClientHello.
    result = connection.handshake(input, writer);
    // The writer's position, not the size of the block, tells how many bytes were really written.
    return parseClientHello(std::string(reinterpret_cast<char*>(output.getData()), writer.getPosition()));
}

}  // namespace

TEST(CBareConnMgrTest, CreateRefusesServerModeAndBadCaText) {
    std::shared_ptr<IBareConnMgr> manager;
    // Mode 1 is refused although the CA text is good, so the mode alone causes the error. The
    // other calls use mode 2, the client side.
    VrResult result = CBareConnMgr::create(1, VrMemBlock(), vrtest::bytesOf(testRoot().pem()), false, true, manager);
    EXPECT_EQ(VrError::eBadParameter, result.getCode());
    EXPECT_FALSE(manager);

    // Text that holds no certificate is an error of its own, not an empty trust list, and the
    // output pointer stays empty.
    result = CBareConnMgr::create(2, VrMemBlock(), vrtest::bytesOf("no certificates here\n"), false, true, manager);
    EXPECT_EQ(VrError::eNotFound, result.getCode());
    EXPECT_NE(nullptr, strstr(result.getMessage(), "## SLS "));
    EXPECT_FALSE(manager);

    manager = makeManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(2u, manager->getMode());
}

TEST(CBareConnMgrTest, CipherList) {
    std::string list;
    // An empty list of ids stands for all 12 suites. Every name is followed by a colon, the last
    // one too.
    ASSERT_EQ(VrError::eNoError, CBareConnMgr::_buildCipherList(2, {}, list).getCode());
    EXPECT_EQ("ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:"
              "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:AES256-GCM-SHA384:"
              "AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:AES256-SHA:AES128-SHA:",
              list);
    // The ids count from the end of the full list: 1 is its last entry, AES128-SHA, and 5 the
    // fifth from the end, AES128-GCM-SHA256.
    ASSERT_EQ(VrError::eNoError, CBareConnMgr::_buildCipherList(2, {5, 1}, list).getCode());
    EXPECT_EQ("AES128-GCM-SHA256:AES128-SHA:", list);

    // The two values just outside the valid range of 1 to 12.
    for (vrint32 bad : {0, 13}) {
        // The valid 3 in front does not help: one bad id fails the whole list.
        EXPECT_EQ(VrError::eUnexpected, CBareConnMgr::_buildCipherList(2, {3, bad}, list).getCode()) << bad;
        std::shared_ptr<CBareConnMgr> manager = std::make_shared<CBareConnMgr>();
        VrResult result = manager->_init(2, VrMemBlock(), vrtest::bytesOf(testRoot().pem()), NULL, false, true, {bad});
        EXPECT_EQ(VrError::eUnexpected, result.getCode()) << bad;
        std::shared_ptr<IConnection> connection;
        // A manager whose _init failed stays unusable and hands out no connection.
        EXPECT_EQ(VrError::ePreconditionFailed,
                  manager->createConnection(VrMemBlock(), VrString("h"), connection).getCode());
        EXPECT_FALSE(connection);
    }
}

TEST(CBareConnMgrTest, InitOnlyOnce) {
    std::shared_ptr<CBareConnMgr> manager = std::make_shared<CBareConnMgr>();
    std::vector<vrint32> none;
    // A call refused for its mode does not count as the one allowed _init, so the next call with
    // mode 2 still succeeds. Only the third, after that success, is refused as a repeat.
    EXPECT_EQ(VrError::ePreconditionFailed,
              manager->_init(3, VrMemBlock(), vrtest::bytesOf(testRoot().pem()), NULL, false, true, none).getCode());
    EXPECT_EQ(VrError::eNoError,
              manager->_init(2, VrMemBlock(), vrtest::bytesOf(testRoot().pem()), NULL, false, true, none).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed,
              manager->_init(2, VrMemBlock(), vrtest::bytesOf(testRoot().pem()), NULL, false, true, none).getCode());
}

TEST(CBareConnMgrTest, TestModeIsLogged) {
    // Has to exist before the manager, because the constructor's own log line is checked too.
    vrtest::LogCapture capture;
    std::shared_ptr<IBareConnMgr> manager = makeManager(true);
    EXPECT_TRUE(capture.has(2, "## SLS  LinkSec TEST MODE: Certificate common name checking turned off..."));
    EXPECT_TRUE(capture.has(0, ">>> linksec::stream::openssl::CBareConnMgr::CBareConnMgr()"));
    // Drops the last reference, so the destructor and its clean-up run here, while the capture is
    // still listening.
    manager.reset();
    EXPECT_TRUE(capture.has(0, "<<< virtual linksec::stream::openssl::CBareConnMgr::~CBareConnMgr()"));
    EXPECT_TRUE(capture.has(0, ">>> VrResult linksec::stream::openssl::CBareConnMgr::_cleanup()"));
}

TEST(CBareConnMgrTest, FirstFlightCarriesTheSuitesAndTheHost) {
    std::shared_ptr<IBareConnMgr> manager = makeManager();
    std::shared_ptr<IConnection> connection;
    ASSERT_EQ(VrError::eNoError,
              manager->createConnection(VrMemBlock(), VrString("Upload.Example.COM"), connection).getCode());
    EXPECT_EQ(2u, connection->getMode());
    VrResult result;
    ClientHello hello = firstFlight(*connection, result);
    // Not a failure: the hello has been written and the connection now waits for the server's
    // answer.
    EXPECT_EQ(VrError::eIncomplete, result.getCode());
    ASSERT_TRUE(hello.parsed);
    EXPECT_EQ(0x0303u, hello.clientVersion);
    EXPECT_FALSE(hello.hasSupportedVersions);  // nothing above TLS 1.2 offered
    EXPECT_TRUE(hello.hasServerName);
    // The name goes out with its letter case as given.
    EXPECT_EQ("Upload.Example.COM", hello.serverName);
    // 12 suites in the fixed order (ids 12 down to 1), then the renegotiation signal.
    std::vector<unsigned> expected = {0xC030, 0xC02F, 0xC028, 0xC027, 0xC014, 0xC013, 0x009D,
                                      0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
    // Comparing whole vectors checks the order as well, which is the client's order of preference.
    EXPECT_EQ(expected, hello.suites);

    std::shared_ptr<IConnection> anonymous;
    ASSERT_EQ(VrError::eNoError, manager->createConnection(VrMemBlock(), VrString(""), anonymous).getCode());
    hello = firstFlight(*anonymous, result);
    EXPECT_EQ(VrError::eIncomplete, result.getCode());
    ASSERT_TRUE(hello.parsed);
    // With an empty host the extension is left out altogether, not sent with an empty name.
    EXPECT_FALSE(hello.hasServerName);

    // An address literal is no server name.
    std::shared_ptr<IConnection> literal;
    ASSERT_EQ(VrError::eNoError, manager->createConnection(VrMemBlock(), VrString("127.0.0.1"), literal).getCode());
    hello = firstFlight(*literal, result);
    ASSERT_TRUE(hello.parsed);
    EXPECT_FALSE(hello.hasServerName);
}

TEST(CBareConnMgrTest, OperationsNeedTheirState) {
    std::shared_ptr<IBareConnMgr> manager = makeManager();
    std::shared_ptr<IConnection> connection;
    ASSERT_EQ(VrError::eNoError, manager->createConnection(VrMemBlock(), VrString("h.example"), connection).getCode());
    // getState is not part of the IConnection interface used here, so the concrete type is needed
    // to look at the state.
    CBareConn* bare = dynamic_cast<CBareConn*>(connection.get());
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(CBareConn::eHandshake, bare->getState());

    VrMemBlock plain("abc", 3);
    VrMemReader reader(plain);
    VrMemBlock out;
    VrMemWriter writer(out);
    // protect and process carry application data and need a finished handshake. The positions
    // checked below show that a refusal neither takes input nor writes output.
    EXPECT_EQ(VrError::ePreconditionFailed, connection->protect(reader, writer));
    EXPECT_EQ(VrError::ePreconditionFailed, connection->process(reader, writer));
    EXPECT_EQ(0u, writer.getPosition());
    EXPECT_EQ(0u, reader.getPosition());
    bool verified = true;
    EXPECT_EQ(VrError::ePreconditionFailed, connection->isPeerVerified(verified).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, connection->isSessionReused().getCode());
    vruint32 version = 9;
    EXPECT_EQ(VrError::ePreconditionFailed, connection->getProtocolVersion(version).getCode());

    // Garbage from the "server" fails the handshake for good.
    VrMemBlock junk("HTTP/1.1 400 Bad Request\r\n\r\n", 28);
    VrMemReader junkReader(junk);
    VrMemBlock sink;
    VrMemWriter sinkWriter(sink);
    // The first byte, an 'H', is no TLS record type, so the very first record is already rejected.
    VrResult first = connection->handshake(junkReader, sinkWriter);
    EXPECT_EQ(VrError::eSomeError, first.getCode());
    EXPECT_EQ(CBareConn::eFailed, bare->getState());
    // A failed connection cannot be revived: another handshake is refused by the state check
    // before it gets to the input.
    EXPECT_EQ(VrError::ePreconditionFailed, connection->handshake(junkReader, sinkWriter).getCode());
    VrResult shut = connection->shutdown(sinkWriter);
    EXPECT_EQ(VrError::eBadState, shut.getCode());
    // The message quotes the checked condition word for word, so rewording that condition in the
    // connection's code breaks this test.
    EXPECT_NE(nullptr, strstr(shut.getMessage(),
                              "Parameter check \"_connState == eHandshake || _connState == eDataTransfer || "
                              "_connState == eClosed\" failed at"));
}

TEST(CBareConnMgrTest, InitParameterChecks) {
    CBareConn connection;
    std::shared_ptr<CBareConnMgr> none;
    std::shared_ptr<CBareConn::ICertNameChecker> checker;
    // Both the manager and the SSL object are missing here. The message names connContext, which
    // shows that it is checked first.
    VrResult result = connection._init(none, VrMemBlock(), 2, checker, NULL);
    EXPECT_EQ(VrError::eBadParameter, result.getCode());
    EXPECT_NE(nullptr, strstr(result.getMessage(), "Parameter check \"connContext\" failed at"));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    // With a real SSL object the first check passes and the missing manager is reported.
    result = connection._init(none, VrMemBlock(), 2, checker, ssl);
    EXPECT_EQ(VrError::eBadParameter, result.getCode());
    EXPECT_NE(nullptr, strstr(result.getMessage(), "Parameter check \"mgr\" failed at"));
    // A failed _init does not take over the SSL object, so it is still the caller's to free.
    SSL_free(ssl);
    SSL_CTX_free(context);
}

// ---- certificate names ----

namespace {

// X509_check_host as the reference, on a certificate holding the one DNS name.
bool opensslMatches(const std::string& name, const std::string& host) {
    vrtest::CertSpec spec;
    // Without a common name, the one DNS name alone decides the match.
    spec.commonName = "";
    spec.dnsNames = {name};
    vrtest::MintedCert cert = vrtest::mintSelfSigned(spec);
    // Only 1 means a match; 0 is none and a negative value is an error. The flag is needed because
    // OpenSSL by default lets a star stand for part of a label, as in "f*.example.com", which the
    // checked function refuses.
    return X509_check_host(cert.cert.get(), host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, NULL) == 1;
}

}  // namespace

TEST(CBareConnNameTest, HostNamesAsX509CheckHost) {
    struct Case {
        const char* name;
        const char* host;
        bool match;
    } cases[] = {
        {"upload.example.com", "upload.example.com", true},
        {"UPLOAD.Example.com", "upload.example.COM", true},
        {"upload.example.com", "example.com", false},
        {"*.example.com", "a.example.com", true},
        {"*.example.com", "A.EXAMPLE.COM", true},
        {"*.example.com", "example.com", false},
        {"*.example.com", "a.b.example.com", false},   // one label only
        {"*.example.com", ".example.com", false},
        {"*", "anything", false},                     // the whole host is no label
        {"*.com", "example.com", false},              // too few labels after the star
        {"f*.example.com", "foo.example.com", false}, // partial wildcards off
        {"*oo.example.com", "foo.example.com", false},
        {"a.*.example.com", "a.b.example.com", false},
        {"*.example.com", "a_b.example.com", false},
        {"example.com.", "example.com", false},
        {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
    };
    for (const Case& c : cases) {
        // Lengths are passed along with the pointers because a name in a certificate may contain a
        // zero byte, where strlen would stop too early.
        EXPECT_EQ(c.match, linksec::stream::openssl::certNameMatchesHost(c.name, strlen(c.name), c.host, strlen(c.host)))
            << c.name << " vs " << c.host;
        // OpenSSL reads a dot-led host as "any subdomain"; here it is no host at all.
        if (c.host[0] != '.') {
            EXPECT_EQ(c.match, opensslMatches(c.name, c.host)) << "reference: " << c.name << " vs " << c.host;
        }
    }
    // A NUL inside a name never matches, whatever follows.
    const char withNul[] = "evil.test\0.example.com";
    // sizeof minus 1 drops the literal's own terminator but keeps the embedded zero. Code that
    // stopped at that zero would see just "evil.test" and match.
    EXPECT_FALSE(linksec::stream::openssl::certNameMatchesHost(withNul, sizeof(withNul) - 1, "evil.test", 9));
    // The same name tried from its other end: its last 12 characters are the suffix, and only the
    // zero byte in front of them rules it out.
    EXPECT_FALSE(linksec::stream::openssl::certNameMatchesSuffix(withNul, sizeof(withNul) - 1, ".example.com", 12));
    // Wildcards never stand for part of an address.
    EXPECT_FALSE(linksec::stream::openssl::certNameMatchesHost("*.0.0.1", 7, "127.0.0.1", 9));
}

TEST(CBareConnNameTest, SuffixChecker) {
    // The leading dot belongs to the suffix. It keeps out "badexample.com", which merely ends in
    // the same letters, and also the bare "example.com", which has no dot in front.
    CBareConn::DefaultNameChecker checker(VrAsciiString(".example.com"));
    // A suffix is not a host, so this checker has no host name to give.
    EXPECT_EQ(0u, checker.getHostName().getLength());
    struct Case {
        const char* name;
        VrResultCode code;
    } cases[] = {
        {"upload.example.com", VrError::eNoError},
        {"a.b.EXAMPLE.com", VrError::eNoError},
        {"*.example.com", VrError::eNoError},
        {"example.com", VrSecurityError::eBadCertificate},
        {"upload.example.org", VrSecurityError::eBadCertificate},
        {"badexample.com", VrSecurityError::eBadCertificate},
    };
    // "*.example.com" passes because the suffix is compared with the name as text; the star needs
    // no expansion for that.
    for (const Case& c : cases) EXPECT_EQ(c.code, checker.check(VrAsciiString(c.name)).getCode()) << c.name;

    // The host is kept in the spelling it was given, while the comparison below ignores letter
    // case.
    CBareConn::HostNameChecker host(VrAsciiString("Up.Example.com"));
    EXPECT_STREQ("Up.Example.com", host.getHostName().c_str());
    EXPECT_EQ(VrError::eNoError, host.check(VrAsciiString("*.example.COM")).getCode());
    // A lone star is refused here as well, so no certificate can cover every host.
    EXPECT_EQ(VrSecurityError::eBadCertificate, host.check(VrAsciiString("*")).getCode());
}

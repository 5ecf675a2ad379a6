/*
 * Checks the LinkSec BIO from its method table up to a full TLS session. The early tests use bare
 * BIOs: they attach a callback through a control command, then look at return values and retry
 * flags as bytes move between the callback's memory reader and writer. The last test runs a client
 * against a real server, where a pump carries records between a socket and memory, so OpenSSL
 * never touches the descriptor. A callback must be attached before input or output, and it must
 * outlive its use by the BIO.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "CLibraryUtils.h"
#include "VrCertMintTestUtil.h"
#include "VrOpensslServerTestUtil.h"
#include "VrTestSupport.h"

using linksec::stream::openssl::CIOCallback;
using linksec::stream::openssl::CLibraryUtils;
using linksec::stream::openssl::ILinkSecIOCallback;

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
typedef std::unique_ptr<BIO, BioDeleter> BioPtr;

// The BIO comes back uninitialised and without data; the attach command supplies both.
BioPtr newLinkSecBio() { return BioPtr(BIO_new(CLibraryUtils::getBioMethod())); }

// A callback that moves nothing and answers a fixed code.
class AnsweringCallback : public ILinkSecIOCallback {
public:
    explicit AnsweringCallback(VrResultCode code) : _code(code) {}
    // Zero bytes with a chosen code isolates how the BIO turns a result code into retry flags.
    VrResult read(uint8_t*, vruint32, vruint32& got) override {
        got = 0;
        return VrResult(_code);
    }
    VrResult write(const uint8_t*, vruint32, vruint32& put) override {
        put = 0;
        return VrResult(_code);
    }

private:
    VrResultCode _code;
};

class LinkSecBioTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so each test can ask for the method straight away.
    static void SetUpTestSuite() { ASSERT_EQ(VrError::eNoError, CLibraryUtils::initLibrary().getCode()); }
};

}  // namespace

TEST_F(LinkSecBioTest, MethodIdentity) {
    const BIO_METHOD* method = CLibraryUtils::getBioMethod();
    ASSERT_NE(nullptr, method);
    EXPECT_EQ(method, CLibraryUtils::getBioMethod());
    BioPtr bio = newLinkSecBio();
    ASSERT_TRUE(bio);
    EXPECT_STREQ("LinkSecBIO", BIO_method_name(bio.get()));
    int type = BIO_method_type(bio.get());
    // The bits above the low byte classify the BIO, here 0x0400 | 0x0100 = 0x0500; the low byte is
    // its index.
    EXPECT_EQ(BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, type & 0xFF00);
    EXPECT_GT(type & 0xFF, 25);  // a fresh index, beyond OpenSSL's own
    EXPECT_EQ(0, BIO_get_init(bio.get()));
    EXPECT_EQ(nullptr, BIO_get_data(bio.get()));
}

TEST_F(LinkSecBioTest, CtrlTable) {
    BioPtr bio = newLinkSecBio();
    CIOCallback callback;
    struct Case {
        int command;
        long answer;
    } cases[] = {
        {BIO_CTRL_RESET, 1}, {BIO_CTRL_FLUSH, 1},  {BIO_CTRL_EOF, -1},  {BIO_CTRL_INFO, -1},
        {BIO_CTRL_SET, -1},  {BIO_CTRL_GET, -1},   {BIO_CTRL_PUSH, -1}, {BIO_CTRL_POP, -1},
        {BIO_CTRL_PENDING, -1}, {BIO_CTRL_WPENDING, -1}, {12345, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.answer, BIO_ctrl(bio.get(), c.command, 0, NULL)) << c.command;

    EXPECT_EQ(1, BIO_ctrl(bio.get(), BIO_CTRL_SET_CLOSE, 0, NULL));
    EXPECT_EQ(0, BIO_ctrl(bio.get(), BIO_CTRL_GET_CLOSE, 0, NULL));
    // Leaves the close flag at 1, so that the zero seen after attaching proves that attaching
    // resets it.
    EXPECT_EQ(1, BIO_ctrl(bio.get(), BIO_CTRL_SET_CLOSE, 1, NULL));
    EXPECT_EQ(1, BIO_ctrl(bio.get(), BIO_CTRL_GET_CLOSE, 0, NULL));

    // Stale retry flags are planted here so that the final check, which reads all flag bits, shows
    // that attaching clears them.
    BIO_set_flags(bio.get(), BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    EXPECT_EQ(1, BIO_ctrl(bio.get(), linksec::stream::openssl::kLinkSecBioAttach, 0, &callback));
    EXPECT_EQ(&callback, BIO_get_data(bio.get()));
    EXPECT_EQ(1, BIO_get_init(bio.get()));
    EXPECT_EQ(0, BIO_get_shutdown(bio.get()));
    EXPECT_EQ(0, BIO_test_flags(bio.get(), ~0));
}

TEST_F(LinkSecBioTest, ReadAndWriteThroughTheCallback) {
    BioPtr bio = newLinkSecBio();
    char buffer[16];
    // Attached without a callback: nothing moves, no retry.
    BIO_ctrl(bio.get(), linksec::stream::openssl::kLinkSecBioAttach, 0, NULL);
    EXPECT_EQ(0, BIO_read(bio.get(), buffer, sizeof(buffer)));
    EXPECT_EQ(0, BIO_write(bio.get(), "x", 1));
    EXPECT_FALSE(BIO_should_retry(bio.get()));

    CIOCallback callback;
    // Attaching again on the same BIO replaces the null callback; a new BIO is not needed.
    BIO_ctrl(bio.get(), linksec::stream::openssl::kLinkSecBioAttach, 0, &callback);
    VrMemBlock input("0123456789", 10);
    VrMemReader reader(input);
    VrMemBlock output;
    VrMemWriter writer(output);
    callback.setSource(&reader);
    callback.setSink(&writer);

    // Ten bytes are read in two steps: six as asked, then the remaining four although sixteen were
    // requested. A short read is a success.
    EXPECT_EQ(6, BIO_read(bio.get(), buffer, 6));
    EXPECT_TRUE(callback._progress);
    EXPECT_EQ(0, memcmp(buffer, "012345", 6));
    EXPECT_EQ(4, BIO_read(bio.get(), buffer, sizeof(buffer)));
    EXPECT_EQ(0, memcmp(buffer, "6789", 4));

    // An exhausted source asks OpenSSL to retry the read.
    callback._progress = false;
    EXPECT_EQ(-1, BIO_read(bio.get(), buffer, sizeof(buffer)));
    EXPECT_FALSE(callback._progress);
    // The mask 0x0F covers the read, write, special and should-retry bits, so equality also proves
    // that no write retry is set: 1 | 8 = 9.
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(bio.get(), 0x0F));
    EXPECT_TRUE(BIO_should_retry(bio.get()));
    EXPECT_TRUE(BIO_should_read(bio.get()));

    EXPECT_EQ(5, BIO_write(bio.get(), "hello", 5));
    // The read above left its retry flags set; a successful write must clear them, or OpenSSL
    // would take it for a wait.
    EXPECT_EQ(0, BIO_test_flags(bio.get(), 0x0F));
    // BIO_puts lands in the same sink after the first five bytes, giving 5 + 6 = 11 in total.
    EXPECT_EQ(6, BIO_puts(bio.get(), " world"));
    EXPECT_EQ(std::string("hello world"), std::string(reinterpret_cast<char*>(output.getData()), writer.getPosition()));
    // Progress was reset before the empty read, so only the writes can have set it again.
    EXPECT_TRUE(callback._progress);

    // A sink that takes nothing asks for a write retry.
    VrMemBlock full;
    VrMemWriter limited(full, 0, 1);
    ASSERT_EQ(VrError::eNoError, limited.write("x", 1));
    callback.setSink(&limited);
    EXPECT_EQ(-1, BIO_write(bio.get(), "y", 1));
    EXPECT_FALSE(BIO_should_retry(bio.get()));  // 2014 from the writer is a failure, not a wait

    // With its source gone, the callback reports an error, unlike an exhausted source, so the read
    // fails without a retry.
    callback.clear();
    EXPECT_EQ(-1, BIO_read(bio.get(), buffer, sizeof(buffer)));
    EXPECT_FALSE(BIO_should_retry(bio.get()));
}

TEST_F(LinkSecBioTest, WriteRetryWhenTheCallbackTakesNothing) {
    // eIncomplete is the code that the BIO turns into a retry; eIOError below gives the same -1
    // but no flags.
    AnsweringCallback refusing(VrError::eIncomplete);
    BioPtr bio = newLinkSecBio();
    BIO_ctrl(bio.get(), linksec::stream::openssl::kLinkSecBioAttach, 0, &refusing);
    char buffer[4];
    EXPECT_EQ(-1, BIO_write(bio.get(), "abc", 3));
    EXPECT_EQ(BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(bio.get(), 0x0F));
    EXPECT_EQ(-1, BIO_read(bio.get(), buffer, sizeof(buffer)));
    // The read must replace the write direction, not add to it: the flags go from 2 | 8 to 1 | 8.
    EXPECT_EQ(BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY, BIO_test_flags(bio.get(), 0x0F));

    AnsweringCallback failing(VrError::eIOError);
    BIO_ctrl(bio.get(), linksec::stream::openssl::kLinkSecBioAttach, 0, &failing);
    EXPECT_EQ(-1, BIO_write(bio.get(), "abc", 3));
    EXPECT_EQ(0, BIO_test_flags(bio.get(), 0x0F));
}

TEST_F(LinkSecBioTest, CallbackWithoutSourceOrSink) {
    CIOCallback callback;
    uint8_t buffer[4];
    // Starts non-zero so that the zero checked below must have been stored by the callback.
    vruint32 moved = 9;
    VrResult result = callback.read(buffer, sizeof(buffer), moved);
    EXPECT_EQ(VrError::eUnexpected, result.getCode());
    EXPECT_EQ(0u, moved);
    EXPECT_NE(nullptr, strstr(result.getMessage(), "## SLS  , clibraryutils.cpp:"));
    moved = 9;
    EXPECT_EQ(VrError::eUnexpected, callback.write(buffer, sizeof(buffer), moved).getCode());
    EXPECT_EQ(0u, moved);
}

TEST_F(LinkSecBioTest, AttachBio) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    CIOCallback callback;
    ASSERT_TRUE(CLibraryUtils::attachBio(ssl, &callback));
    BIO* bio = SSL_get_rbio(ssl);
    // One BIO serves both directions, so a single callback sees the reads and the writes.
    EXPECT_EQ(bio, SSL_get_wbio(ssl));
    EXPECT_STREQ("LinkSecBIO", BIO_method_name(bio));
    EXPECT_EQ(&callback, BIO_get_data(bio));
    SSL_free(ssl);  // frees the BIO, not the callback
    SSL_CTX_free(context);

    // ERR_get_error returns the oldest entry, so leftovers from earlier calls would hide the one
    // that attachBio queues.
    ERR_clear_error();
    EXPECT_FALSE(CLibraryUtils::attachBio(NULL, &callback));
    unsigned long error = ERR_get_error();
    EXPECT_EQ(ERR_LIB_SSL, ERR_GET_LIB(error));
    EXPECT_EQ(ERR_R_BUF_LIB, ERR_GET_REASON(error));
}

// ---- a TLS 1.2 session against openssl s_server, every record through the LinkSec BIO ----

namespace {

// Drives one SSL over a non-blocking socket: records go between the socket and memory blocks,
// and only memory is handed to OpenSSL.
class MemoryPump {
public:
    // The BIO keeps the address of the member _callback, so the pump must stay in place and live
    // for as long as the SSL is used.
    MemoryPump(SSL* ssl, int fd) : _ssl(ssl), _fd(fd) { CLibraryUtils::attachBio(ssl, &_callback); }

    // Runs op with the pending input as source and a fresh sink; returns SSL_get_error's answer
    // (SSL_ERROR_NONE on success) and the op's return in rc.
    int run(const std::function<int()>& op, int& rc) {
        VrMemBlock input(_inbound.data(), _inbound.size());
        VrMemReader reader(input);
        VrMemBlock output;
        VrMemWriter writer(output);
        _callback.setSource(&reader);
        _callback.setSink(&writer);
        _callback._progress = false;
        rc = op();
        // SSL_get_error judges the last operation from rc and the thread's error queue, so it has
        // to come before any other OpenSSL call.
        int error = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(_ssl, rc);
        // The reader and writer are locals; the callback must drop them before this method
        // returns.
        _callback.clear();
        // Only bytes that OpenSSL consumed are dropped; the rest is offered again on the next run.
        _inbound.erase(0, reader.getPosition());
        // Output is kept even when the operation did not succeed: the first SSL_connect writes its
        // ClientHello and then reports WANT_READ.
        _outbound.append(reinterpret_cast<const char*>(output.getData()), writer.getPosition());
        return error;
    }

    // Moves bytes in and out of the socket, waiting up to timeoutMs; false on EOF or an error.
    bool transfer(int timeoutMs) {
        // POLLOUT is requested only while bytes are queued; an idle socket is nearly always
        // writable, and poll would return at once, turning the caller's loop into a spin.
        pollfd p = {_fd, (short)(POLLIN | (_outbound.empty() ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, timeoutMs) < 0) return false;
        if (p.revents & POLLOUT) {
            // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE
            // that ends the process. A partial send leaves the remainder queued.
            ssize_t n = send(_fd, _outbound.data(), _outbound.size(), MSG_NOSIGNAL);
            if (n > 0) _outbound.erase(0, (size_t)n);
            else if (n < 0 && errno != EAGAIN) return false;
        }
        // Hang-up and error are reported without being requested; recv then turns them into an end
        // of file, an errno or the last data.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
            if (n == 0) return false;
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) _inbound.append(buffer, (size_t)n);
        }
        return true;
    }

    size_t outboundSize() const { return _outbound.size(); }

private:
    SSL* _ssl;
    int _fd;
    CIOCallback _callback;
    std::string _inbound;
    std::string _outbound;
};

// Bytes 'A'..'J' only: s_server never takes them for one of its single-letter commands.
std::string pattern(size_t size, int seed) {
    std::string data(size, 'A');
    // The step of 7 cycles through ten letters, and i / 1000 shifts the cycle every thousand
    // bytes, so many misplaced blocks show up. With seed 1, index 0 gives 'B', index 1 gives (7 +
    // 0 + 1) % 10 = 8, 'I', and index 1000 gives 'C'.
    for (size_t i = 0; i < size; ++i) data[i] = (char)('A' + (i * 7 + i / 1000 + seed) % 10);
    return data;
}

}  // namespace

TEST_F(LinkSecBioTest, Tls12SessionWithOpensslServer) {
    const size_t kSize = 1 << 20;
    // Declared before the server, so it is destroyed after it and the certificate files outlast
    // the process using them.
    vrtest::TempDir dir;
    vrtest::MintedCert root = vrtest::mintRootCa("Bio Root", vrtest::CertKeyType::eRsa2048);
    vrtest::MintedCert mid = vrtest::mintIntermediateCa("Bio Intermediate", root);
    vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    vrtest::MintedCert leaf = vrtest::mintLeaf(spec, mid);
    vrtest::writeServerFiles(dir, leaf, {&mid}, "server");
    vrtest::writePemFile(dir.file("chain.pem"), {&mid});
    // The client trusts only the root, so the server has to send the intermediate for the chain to
    // verify. The quiet option keeps session details out of the output, which is later compared
    // byte for byte.
    vrtest::OpensslServer server(dir, {"-quiet", "-tls1_2", "-cert", dir.file("server.crt"), "-key",
                                       dir.file("server.key"), "-cert_chain", dir.file("chain.pem")});

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(nullptr, context);
    // Equal lower and upper bounds pin the version; otherwise the two sides could agree on a newer
    // one.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    VrMemBlock trusted(root.pem().data(), root.pem().size());
    ASSERT_EQ(VrError::eNoError, CLibraryUtils::addTrustedCerts(trusted, context).getCode());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
    SSL* ssl = SSL_new(context);
    SSL_set_tlsext_host_name(ssl, "localhost");
    // The server name extension only tells the server which host is wanted; this call makes
    // verification compare the certificate with the name.
    SSL_set1_host(ssl, "localhost");

    int fd = server.connect();
    ASSERT_GE(fd, 0) << server.errors();
    // A blocking send of a large queue could stall while the server waits for its own output to be
    // read, leaving both sides stuck.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    MemoryPump pump(ssl, fd);

    int rc = 0;
    for (;;) {
        int error = pump.run([&] { return SSL_connect(ssl); }, rc);
        if (error == SSL_ERROR_NONE) break;
        // Writes go to a growing memory block, so missing input is the only wait expected here.
        ASSERT_EQ(SSL_ERROR_WANT_READ, error) << ERR_error_string(ERR_get_error(), NULL);
        ASSERT_TRUE(pump.transfer(10000)) << server.errors();
    }
    EXPECT_EQ(TLS1_2_VERSION, SSL_version(ssl));
    EXPECT_EQ(X509_V_OK, SSL_get_verify_result(ssl));

    const std::string toServer = pattern(kSize, 1);
    const std::string fromServer = pattern(kSize, 5);
    // Writing a megabyte to the server's input can block until the loop below drains the
    // connection, so it needs its own thread.
    std::thread feeder([&] { server.writeStdin(fromServer); });

    size_t sent = 0;
    std::string received;
    bool ok = true;
    while (ok && (sent < kSize || received.size() < kSize || pump.outboundSize() > 0)) {
        // Stops encrypting once 256 KiB is queued, so memory stays bounded while the socket is
        // slow. The check precedes the write, so the queue can pass the limit by about one record.
        if (sent < kSize && pump.outboundSize() < 256 * 1024) {
            // 16384 bytes is the largest plaintext of a TLS record; the megabyte divides into 64
            // such chunks.
            int chunk = (int)std::min<size_t>(16384, kSize - sent);
            int error = pump.run([&] { return SSL_write(ssl, toServer.data() + sent, chunk); }, rc);
            ASSERT_EQ(SSL_ERROR_NONE, error);
            sent += (size_t)rc;
        }
        // Reads until OpenSSL wants more, because data already held in memory cannot wake poll.
        for (;;) {
            char buffer[16384];
            int error = pump.run([&] { return SSL_read(ssl, buffer, sizeof(buffer)); }, rc);
            if (error != SSL_ERROR_NONE) {
                ASSERT_EQ(SSL_ERROR_WANT_READ, error);
                break;
            }
            received.append(buffer, (size_t)rc);
        }
        // Checks the goals again after the reads; without this the last pass could wait ten
        // seconds for bytes that never come.
        if (received.size() < kSize || pump.outboundSize() > 0 || sent < kSize) ok = pump.transfer(10000);
    }
    feeder.join();
    EXPECT_TRUE(ok) << server.errors();
    EXPECT_EQ(kSize, received.size());
    // Comparing inside EXPECT_TRUE keeps megabyte strings out of a failure message.
    EXPECT_TRUE(received == fromServer);
    // Sending the last byte does not mean that the server has printed it, so the output is awaited
    // before it is compared.
    EXPECT_TRUE(server.waitForOutput(kSize, 30000));
    std::string got = server.output();
    EXPECT_EQ(kSize, got.size());
    EXPECT_TRUE(got == toServer);

    // The BIO knows only the callback, so freeing the SSL does not close this descriptor.
    close(fd);
    SSL_free(ssl);
    SSL_CTX_free(context);
}

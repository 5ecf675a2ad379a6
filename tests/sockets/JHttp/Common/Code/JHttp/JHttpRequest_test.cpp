/*
 * Checks the bytes an HTTP request puts on the wire, and the cases in which it refuses to produce
 * any. A test fills in method, URI, version, headers and perhaps a body, then has createReader
 * turn them into one reader that yields the head followed by the body. That call also settles the
 * framing from the body's size and may rewrite the request's own method and headers, so some tests
 * look at the request again afterwards. A reader has to be started before it is read, and started
 * again after a rewind.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "JAsyncBlockReader.h"
#include "JAsyncReaderTestUtil.h"
#include "JHttpRequest.h"

using namespace sockets::jhttp;
using namespace sockets::jscheduler;

namespace {

// A body whose size is known up front, so it is framed with Content-Length; the scripted readers
// used elsewhere lead to chunked coding instead.
std::shared_ptr<JAsyncBlockReader> blockBody(const std::string& bytes) {
    auto reader = std::make_shared<JAsyncBlockReader>();
    VrMemBlock block(bytes.data(), bytes.size());
    EXPECT_EQ(VrError::eNoError, reader->setData(block, 4096).getCode());
    return reader;
}

// Returns an empty string when createReader fails; a caller that needs the reason passes result.
std::string wire(JHttpRequest& request, VrResult* result = NULL) {
    IAsyncSourceReaderPtr reader;
    VrResult r = request.createReader(reader);
    if (result) *result = r;
    if (r.isError()) return "";
    EXPECT_EQ(VrError::eNoError, reader->start(NULL, std::weak_ptr<IAsyncSourceReaderListener>()).getCode());
    VrResult last;
    std::string bytes = vrtest::drainReader(*reader, &last);
    // The drain has to stop at eEnd: a reader that broke off with an error fails here even if the
    // bytes so far look right.
    EXPECT_EQ(VrError::eEnd, last.getCode());
    return bytes;
}

}  // namespace

// With no body set, POST still announces a length of zero, added after the caller's headers.
TEST(JHttpRequest, PostWithoutBodyExactBytes) {
    JHttpRequest request;
    request.setMethod("POST");
    request.setUri("/a");
    request.setVersion("HTTP/1.1");
    JHttpHeaderEditor(&request.getHeaders()).add("Host", "h");
    VrResult r;
    EXPECT_EQ("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", wire(request, &r));
    EXPECT_EQ(VrError::eNoError, r.getCode());
}

// A GET with 10 bytes of body goes out as POST, while one with an empty body stays GET. Methods
// are compared case-sensitively: "get" keeps its name with a body, and "post" without one gets no
// Content-Length, unlike "POST".
TEST(JHttpRequest, FramingTable) {
    struct Case {
        const char* method;
        int body;  // -1 none, -2 unknown size, else a known size
        const char* line;
        const char* framing;
    } cases[] = {
        {"GET", 10, "POST", "Content-Length: 10\r\n"},
        {"GET", 0, "GET", "Content-Length: 0\r\n"},
        {"get", 10, "get", "Content-Length: 10\r\n"},
        {"GET", -2, "POST", "Transfer-Encoding: chunked\r\n"},
        {"PUT", -2, "PUT", "Transfer-Encoding: chunked\r\n"},
        {"PUT", -1, "PUT", "Content-Length: 0\r\n"},
        {"PATCH", -1, "PATCH", "Content-Length: 0\r\n"},
        {"post", -1, "post", ""},
        {"DELETE", -1, "DELETE", ""},
        {"GET", -1, "GET", ""},
    };
    for (const auto& c : cases) {
        JHttpRequest request;
        request.setMethod(c.method);
        request.setUri("/u");
        request.setVersion("HTTP/1.1");
        std::string body;
        if (c.body >= 0) {
            body.assign(static_cast<size_t>(c.body), 'b');
            request.setBody(blockBody(body));
        } else if (c.body == -2) {
            body = "xyz";
            request.setBody(std::make_shared<vrtest::ScriptedReader>(
                std::deque<vrtest::ScriptedReader::Step>{{"xyz", VrError::eNoError}}));
        }
        std::string expected = std::string(c.line) + " /u HTTP/1.1\r\n" + c.framing + "\r\n";
        // The single 3-byte step becomes one chunk, "3", the data, and then the zero chunk that
        // ends the body.
        if (c.body == -2)
            expected += "3\r\nxyz\r\n0\r\n\r\n";
        else
            expected += body;
        EXPECT_EQ(expected, wire(request)) << c.method << " " << c.body;
        // The switch from GET to POST is stored in the request itself, not just in the bytes sent.
        EXPECT_TRUE(request.getMethod() == c.line);
    }
}

// The first content-length keeps its position and spelling and takes the real size, 3; the later
// duplicate is removed, and Host stays where it was.
TEST(JHttpRequest, FramingHeaderReplacesCallersAtItsPlace) {
    JHttpRequest request;
    request.setMethod("PUT");
    request.setUri("/");
    request.setVersion("HTTP/1.1");
    JHttpHeaderEditor ed(&request.getHeaders());
    ed.add("content-length", "99");
    ed.add("Host", "h");
    ed.add("Content-Length", "98");
    request.setBody(blockBody("abc"));
    EXPECT_EQ("PUT / HTTP/1.1\r\ncontent-length: 3\r\nHost: h\r\n\r\nabc", wire(request));
}

TEST(JHttpRequest, LargeHeadComesInPiecesOf4096) {
    JHttpRequest request;
    request.setMethod("GET");
    std::string uri = "/" + std::string(9000, 'p');
    request.setUri(uri.c_str());
    request.setVersion("HTTP/1.1");
    IAsyncSourceReaderPtr reader;
    ASSERT_EQ(VrError::eNoError, request.createReader(reader).getCode());
    reader->start(NULL, std::weak_ptr<IAsyncSourceReaderListener>());
    std::vector<size_t> sizes;
    JAsyncBufferPtr buffer;
    // Each buffer goes back to the reader before the next read. The loop ends on any code but
    // eNoError, so the sizes below are what would expose a head cut short.
    while (reader->read(buffer).getCode() == VrError::eNoError) {
        sizes.push_back(buffer->getLength());
        reader->releaseBuffer(buffer);
    }
    ASSERT_EQ(3u, sizes.size());
    EXPECT_EQ(4096u, sizes[0]);
    EXPECT_EQ(4096u, sizes[1]);
    // The head is 4 + 9001 + 13 = 9018 bytes, which leaves 826 for the third piece after two full
    // ones.
    EXPECT_EQ(strlen("GET ") + 9001 + strlen(" HTTP/1.1\r\n\r\n") - 8192, sizes[2]);
}

// A lone CR or LF is enough for refusal, in the method, the URI, a header name or a value.
TEST(JHttpRequest, LineBreaksAreRefusedAndNothingChanges) {
    struct Case {
        const char* method;
        const char* uri;
        const char* name;
        const char* value;
    } cases[] = {
        {"GET\r\nX: 1", "/", "Host", "h"},
        {"GET", "/a HTTP/1.1\r\nEvil: 1\r\n", "Host", "h"},
        {"GET", "/\n", "Host", "h"},
        {"GET", "/", "Host\r\nEvil", "h"},
        {"GET", "/", "Host", "h\r\nEvil: 1"},
        {"GET", "/", "Host", "h\rx"},
    };
    for (const auto& c : cases) {
        JHttpRequest request;
        request.setMethod(c.method);
        request.setUri(c.uri);
        request.setVersion("HTTP/1.1");
        JHttpHeaderEditor(&request.getHeaders()).add(c.name, c.value);
        request.setBody(blockBody("12345"));
        IAsyncSourceReaderPtr reader;
        EXPECT_EQ(VrError::eBadParameter, request.createReader(reader).getCode()) << c.uri;
        EXPECT_FALSE(reader);
        // The 5-byte body would otherwise turn GET into POST and add a Content-Length. One header
        // and the old method show that the refusal comes before either change.
        EXPECT_EQ(1u, request.getHeaders().size());
        EXPECT_TRUE(request.getMethod() == c.method);
    }
}

namespace {
// The size query fails with a real error, which must not be taken for an unknown size and sent
// chunked.
class FailingSizeReader : public vrtest::ScriptedReader {
public:
    FailingSizeReader() : ScriptedReader({}) {}
    VrResult getSize(vruint64&) override { return VrResult(VrError::eIOError, "disk gone"); }
};
}  // namespace

TEST(JHttpRequest, BodySizeFailureIsPassedUp) {
    JHttpRequest request;
    request.setMethod("POST");
    request.setUri("/");
    request.setVersion("HTTP/1.1");
    request.setBody(std::make_shared<FailingSizeReader>());
    IAsyncSourceReaderPtr reader;
    VrResult r = request.createReader(reader);
    EXPECT_EQ(VrError::eIOError, r.getCode());
    // The cause's own text survives next to the context added on the way up.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "disk gone"));
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
    EXPECT_FALSE(reader);
}

TEST(JHttpRequest, ReaderCanBeRewoundAndSentAgain) {
    JHttpRequest request;
    request.setMethod("POST");
    request.setUri("/r");
    request.setVersion("HTTP/1.1");
    request.setBody(std::make_shared<vrtest::ScriptedReader>(
        std::deque<vrtest::ScriptedReader::Step>{{"abc", VrError::eNoError}, {"de", VrError::eNoError}}));
    IAsyncSourceReaderPtr reader;
    ASSERT_EQ(VrError::eNoError, request.createReader(reader).getCode());
    reader->start(NULL, std::weak_ptr<IAsyncSourceReaderListener>());
    std::string first = vrtest::drainReader(*reader);
    EXPECT_EQ("POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", first);
    // Rewinding covers head and body alike: the second pass must repeat the whole request, with
    // the same chunk for each scripted step.
    ASSERT_EQ(VrError::eNoError, reader->rewind().getCode());
    reader->start(NULL, std::weak_ptr<IAsyncSourceReaderListener>());
    EXPECT_EQ(first, vrtest::drainReader(*reader));
}

// Two framing headers would leave the body's end ambiguous, so the caller's one gives way even
// when its name differs from the one chosen: Transfer-Encoding is dropped for a 3-byte body,
// Content-Length for one of unknown size.
TEST(JHttpRequest, OnlyOneFramingHeaderIsSent) {
    struct Case {
        const char* callerHeader;
        const char* callerValue;
        int body;  // -1 none, -2 unknown size, else a known size
        const char* head;
    } cases[] = {
        {"Transfer-Encoding", "chunked", 3, "PUT / HTTP/1.1\r\nContent-Length: 3\r\n\r\n"},
        {"Content-Length", "99", -2, "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"transfer-encoding", "gzip, chunked", -1, "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        JHttpRequest request;
        request.setMethod("PUT");
        request.setUri("/");
        request.setVersion("HTTP/1.1");
        JHttpHeaderEditor(&request.getHeaders()).add(c.callerHeader, c.callerValue);
        if (c.body >= 0)
            request.setBody(blockBody(std::string(static_cast<size_t>(c.body), 'b')));
        else if (c.body == -2)
            request.setBody(std::make_shared<vrtest::ScriptedReader>(
                std::deque<vrtest::ScriptedReader::Step>{{"xyz", VrError::eNoError}}));
        std::string bytes = wire(request);
        // The expected head includes its blank line, so a leftover framing header would break the
        // match; the body after it is not compared.
        EXPECT_EQ(c.head, bytes.substr(0, strlen(c.head))) << c.callerHeader;
    }
}

/*
 * Pins down how a response is built from raw lines and how the end of its body is then chosen. A
 * JHttpResponseParser writes into the JHttpResponse it was given: a status line, then header lines
 * one at a time until the blank line, which also stores the last header. chooseFraming works from
 * the status, request method and headers held by a response, so setRequest and addHeader come
 * before it. Table rows start from fresh objects, while the tests on folds and repeated status
 * lines keep one parser across several lines.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "JHttpHeaderTestUtil.h"
#include "JHttpRequest.h"
#include "JHttpResponse.h"
#include "JHttpUtil.h"

using namespace sockets::jhttp;
using vrtest::headerText;

// Blanks before the version and before the status are skipped, but just one is taken off in front
// of the reason, so "404  Not Found" gives " Not Found". The status must be exactly three digits:
// "20" and "2000" fail, and so does "+20", which has three characters but a sign among them. The
// reason may be missing.
TEST(JHttpResponseParser, StatusLines) {
    struct Case {
        const char* line;
        bool ok;
        vruint32 status;
        const char* version;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK", true, 200, "HTTP/1.1", "OK"},
        {"HTTP/1.1 204", true, 204, "HTTP/1.1", ""},
        {"HTTP/1.1 302 Found\rX: y", true, 302, "HTTP/1.1", "Found X: y"},
        {"HTTP/1.1 204 ", true, 204, "HTTP/1.1", ""},
        {"HTTP/1.1 404  Not Found", true, 404, "HTTP/1.1", " Not Found"},
        {"  HTTP/1.0   301 Moved Permanently", true, 301, "HTTP/1.0", "Moved Permanently"},
        {"ICY 200 OK", true, 200, "ICY", "OK"},
        {"HTTP/1.1 abc OK", false, 0, "", ""},
        {"HTTP/1.1 -5 OK", false, 0, "", ""},
        {"HTTP/1.1 200abc OK", false, 0, "", ""},
        {"HTTP/1.1 20 OK", false, 0, "", ""},
        {"HTTP/1.1 2000 OK", false, 0, "", ""},
        {"HTTP/1.1 +20 OK", false, 0, "", ""},
        {"HTTP/1.1", false, 0, "", ""},
        {"", false, 0, "", ""},
        {"   ", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        JHttpResponse response;
        JHttpResponseParser parser(&response);
        EXPECT_EQ(c.ok, parser.parseStatusLine(c.line)) << c.line;
        // Checked for refused lines too: they must leave status 0 and an empty version. A version
        // stored before the status was checked would show up here for "HTTP/1.1 abc OK".
        EXPECT_EQ(c.status, response.getStatusCode()) << c.line;
        EXPECT_TRUE(response.getVersion() == c.version) << c.line;
        EXPECT_TRUE(response.getReasonPhrase() == c.reason) << c.line << "|" << response.getReasonPhrase().c_str();
    }
}

// Leading colons are skipped, so "::k: v" gives k and v, and a line without a colon is a header
// with an empty value. Blanks after a value stay ("v \t") unless a fold follows: "x " and " y"
// become "x y". A fold onto an empty value adds no blank, and an all-blank fold adds nothing.
TEST(JHttpResponseParser, HeaderLineSequences) {
    struct Case {
        std::vector<const char*> lines;
        // Indexed together with lines, so a row needs one code for each line. 2000 means carry on,
        // 2014 answers the blank line that ends the headers, and 2017 answers a fold with no
        // header before it or a line of nothing but colons.
        std::vector<VrResultCode> codes;
        const char* headers;
    } cases[] = {
        // A folded line joins with one blank, never with a line break.
        {{"A:  x ", " y", ""}, {2000, 2000, 2014}, "A=x y;"},
        {{"A: x", "\t\ty z ", "  w", ""}, {2000, 2000, 2000, 2014}, "A=x y z w;"},
        {{"A:", "  y", ""}, {2000, 2000, 2014}, "A=y;"},
        {{"A: x", "   ", ""}, {2000, 2000, 2014}, "A=x;"},
        {{" y"}, {2017}, ""},
        {{"Content-Type: text/plain", "X:", "NoColon", "::k: v", "Trail:\tv \t", ""},
         {2000, 2000, 2000, 2000, 2000, 2014},
         "Content-Type=text/plain;X=;NoColon=;k=v;Trail=v \t;"},
        {{":::"}, {2017}, ""},
        {{"Name : v", ""}, {2000, 2014}, "Name =v;"},
        {{"A: 1", "A: 2", ""}, {2000, 2000, 2014}, "A=1;A=2;"},
        {{""}, {2014}, ""},
        // A bare CR inside a line is a blank, never a line break in a value.
        {{"Location: /a\rSet-Cookie: x", "B\r: 1", ""}, {2000, 2000, 2014}, "Location=/a Set-Cookie: x;B =1;"},
    };
    for (const auto& c : cases) {
        JHttpResponse response;
        JHttpResponseParser parser(&response);
        ASSERT_TRUE(parser.parseStatusLine("HTTP/1.1 200 OK"));
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(c.codes[i], parser.parseHeaderLine(c.lines[i])) << c.lines[i];
        EXPECT_EQ(c.headers, headerText(response.getHeaders()));
    }
}

// Line buffers are parsed for exactly the given length: bytes after it are none of the line.
TEST(JHttpResponseParser, LineBuffersGiveTheSameAnswersAsStrings) {
    const char* statusLines[] = {"HTTP/1.1 200 OK", "HTTP/1.1 204", "HTTP/1.1 204 ", "HTTP/1.1 404  Not Found",
                                 "HTTP/1.1 302 Found\rX: y", "HTTP/1.1 200abc OK", "HTTP/1.1", ""};
    for (const char* line : statusLines) {
        JHttpResponse byString;
        JHttpResponseParser stringParser(&byString);
        JHttpResponse byBuffer;
        JHttpResponseParser bufferParser(&byBuffer);
        // The added bytes would change the answer if they were read: "HTTP/1.1 204" would become
        // the four-digit status "2049" and be refused, and "HTTP/1.1 204 " would gain a reason
        // starting with "9 Z".
        std::string buffer = std::string(line) + "9 Z\r\nQ";
        EXPECT_EQ(stringParser.parseStatusLine(line), bufferParser.parseStatusLine(buffer.data(), strlen(line)))
            << line;
        EXPECT_EQ(byString.getStatusCode(), byBuffer.getStatusCode()) << line;
        EXPECT_STREQ(byString.getVersion().c_str(), byBuffer.getVersion().c_str()) << line;
        EXPECT_STREQ(byString.getReasonPhrase().c_str(), byBuffer.getReasonPhrase().c_str()) << line;
    }

    const char* headerLines[] = {"A:  x ", " y", "\tz", "NoColon", "::k: v", "B\r: 1", "X:", "   ", ""};
    // These two parsers live through the whole loop, because " y" and "\tz" are folds and need the
    // header line before them.
    JHttpResponse byString;
    JHttpResponseParser stringParser(&byString);
    JHttpResponse byBuffer;
    JHttpResponseParser bufferParser(&byBuffer);
    for (const char* line : headerLines) {
        // If this tail were read, "NoColon" would get the value "tail" and the empty line would no
        // longer end the headers.
        std::string buffer = std::string(line) + ": tail\r\n";
        EXPECT_EQ(stringParser.parseHeaderLine(line), bufferParser.parseHeaderLine(buffer.data(), strlen(line)))
            << line;
    }
    EXPECT_EQ("A=x y z;NoColon=;k=v;B =1;X=;", headerText(byBuffer.getHeaders()));
    EXPECT_EQ(headerText(byString.getHeaders()), headerText(byBuffer.getHeaders()));
    EXPECT_EQ(VrError::eBadFormat, bufferParser.parseHeaderLine(NULL, 3));
}

// An interim status line (100 Continue) is followed by the final one on the same response.
TEST(JHttpResponseParser, LaterStatusLineReplacesTheEarlierOne) {
    JHttpResponse response;
    JHttpResponseParser parser(&response);
    ASSERT_TRUE(parser.parseStatusLine("HTTP/1.1 100 Continue"));
    // This line has no reason, so the "Continue" of the first one must be cleared and not just
    // left for want of a new text.
    ASSERT_TRUE(parser.parseStatusLine("HTTP/1.0 204"));
    EXPECT_EQ(204u, response.getStatusCode());
    EXPECT_TRUE(response.getVersion() == "HTTP/1.0");
    EXPECT_TRUE(response.getReasonPhrase() == "");
}

TEST(JHttpResponseParser, LastHeaderIsStoredByTheBlankLine) {
    JHttpResponse response;
    JHttpResponseParser parser(&response);
    // The parser holds a header back until it sees the next line, which may be a fold that
    // lengthens the value. A caller that stops before the blank line therefore misses the last
    // header.
    EXPECT_EQ(VrError::eNoError, parser.parseHeaderLine("A: 1"));
    EXPECT_EQ(0u, response.getHeaders().size());
    EXPECT_EQ(VrError::eEnd, parser.parseHeaderLine(""));
    EXPECT_EQ(1u, response.getHeaders().size());
}

TEST(JHttpResponse, HeadRequestAndCopy) {
    const char* methods[] = {"head", "HEAD", "Head"};
    for (const char* m : methods) {
        JHttpRequest request;
        request.setMethod(m);
        JHttpResponse response;
        response.setRequest(request);
        EXPECT_TRUE(response.isHeadResponse()) << m;
    }
    JHttpRequest get;
    get.setMethod("GET");
    JHttpResponse response;
    response.setRequest(get);
    EXPECT_FALSE(response.isHeadResponse());

    response.setStatusLine(201, "HTTP/1.1", "Created");
    response.addHeader("A", "1");
    JHttpResponse copy;
    copy = response;
    EXPECT_EQ(201u, copy.getStatusCode());
    EXPECT_TRUE(copy.getReasonPhrase() == "Created");
    EXPECT_EQ("A=1;", headerText(copy.getHeaders()));
}

TEST(JHttpUtil, NoBodyStatuses) {
    // Not the same set as the bodiless statuses of chooseFraming: that one also gives 101 and 103
    // no body, and it honours a length declared with a 205.
    for (int s : {204, 205, 304}) EXPECT_TRUE(JHttpUtil::isNoBodyStatus(s)) << s;
    for (int s : {0, 100, 200, 206, 301, 303, 404}) EXPECT_FALSE(JHttpUtil::isNoBodyStatus(s)) << s;
}

// One call makes one step. A small block goes to 4096, later ones double, and from 131072 the step
// is 65536, giving 196608. Growth is cut off at 1048576, so 1000000 gets that and not 1065536,
// while a block already larger keeps its size. At 4096 bytes, 2047 used changes nothing and 2048
// used makes it grow.
TEST(JHttpUtil, GrowBufferTable) {
    struct Case {
        size_t size;
        vruint64 used;
        size_t after;
    } cases[] = {
        {0, 0, 4096},
        {1000, 0, 4096},
        {4096, 2047, 4096},
        {4096, 2048, 8192},
        {4096, 4096, 8192},
        {65536, 65536, 131072},
        {131072, 131072, 196608},
        {1000000, 1000000, 1048576},
        {1048576, 1048576, 1048576},
        {2000000, 2000000, 2000000},
        {4096, 0xFFFFFFFFFFFFFFFFULL, 8192},
    };
    for (const auto& c : cases) {
        VrMemBlock block;
        ASSERT_EQ(VrError::eNoError, block.resize(c.size));
        // The last row has a used count far above the size. An unsigned subtraction would wrap
        // 4096 - (2^64 - 1) round to 4097 free bytes, look like enough room and leave the block at
        // 4096.
        JHttpUtil::growBuffer(block, c.used);
        EXPECT_EQ(c.after, block.getSize()) << c.size << " " << c.used;
    }
}

TEST(JHttpUtil, AppendToStoreWritesUtf8WithoutNul) {
    VrMemBlock block;
    VrMemWriter w(block, 0, 0);
    ASSERT_EQ(VrError::eNoError, JHttpUtil::appendToStore("caf\xc3\xa9", w).getCode());
    ASSERT_EQ(VrError::eNoError, JHttpUtil::appendToStore("", w).getCode());
    // The size must be exactly the 5 bytes of the text: a NUL from either append, even that of the
    // empty string, would make it longer.
    EXPECT_EQ(std::string("caf\xc3\xa9"), std::string(reinterpret_cast<char*>(block.getData()), block.getSize()));
}

// How a body ends, from status, request method and the framing headers (RFC 9112 section 6.3).
TEST(JHttpUtil, ChooseFraming) {
    // eClose has no flag of its own in the framing: it shows as hasLength and chunked both false.
    // eRefused stands for an eBadFormat result, after which the framing is not looked at.
    enum Ends { eLength, eChunked, eClose, eRefused };
    struct Case {
        vruint32 status;
        const char* method;
        std::vector<std::pair<const char*, const char*>> headers;
        Ends ends;
        vruint64 length;
        bool closeAfter;
    } cases[] = {
        {200, "GET", {{"Content-Length", "12"}}, eLength, 12, false},
        {200, "GET", {{"content-length", " 7 "}}, eLength, 7, false},
        {200, "GET", {{"Content-Length", "5"}, {"Content-Length", "5"}}, eLength, 5, false},
        {200, "GET", {{"Content-Length", "5, 5"}}, eLength, 5, false},
        {200, "GET", {{"Content-Length", "5"}, {"Content-Length", "47"}}, eRefused, 0, false},
        {200, "GET", {{"Content-Length", "5, 47"}}, eRefused, 0, false},
        {200, "GET", {{"Content-Length", "-5"}}, eClose, 0, true},
        {200, "GET", {}, eClose, 0, true},
        // Bodiless whatever the headers say.
        {304, "GET", {{"Content-Length", "5"}}, eLength, 0, false},
        {204, "GET", {{"Content-Length", "5"}}, eLength, 0, false},
        {103, "GET", {{"Content-Length", "5"}}, eLength, 0, false},
        {101, "GET", {}, eLength, 0, false},
        {200, "HEAD", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, eLength, 0, false},
        {304, "GET", {{"Content-Length", "5"}, {"Content-Length", "47"}}, eLength, 0, false},
        {205, "GET", {}, eLength, 0, false},
        {205, "GET", {{"Content-Length", "3"}}, eLength, 3, false},
        // Transfer codings: one trimmed list over all headers, chunked only when last.
        {200, "GET", {{"Transfer-Encoding", "chunked"}}, eChunked, 0, true},
        {200, "GET", {{"Transfer-Encoding", "chunked "}}, eChunked, 0, true},
        {200, "GET", {{"Transfer-Encoding", "CHUNKED"}}, eChunked, 0, true},
        {200, "GET", {{"Transfer-Encoding", "identity"}, {"Transfer-Encoding", "chunked"}}, eChunked, 0, true},
        {200, "GET", {{"Transfer-Encoding", "gzip,chunked,"}}, eChunked, 0, true},
        {200, "GET", {{"Transfer-Encoding", "chunked, gzip"}}, eClose, 0, true},
        {200, "GET", {{"Transfer-Encoding", "chunkedx"}}, eClose, 0, true},
        {200, "GET", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, eChunked, 0, true},
        {200, "GET", {{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, eClose, 0, true},
        {200, "GET", {{"Transfer-Encoding", " , "}, {"Content-Length", "5"}}, eLength, 5, false},
    };
    // The rows fix an order of decisions. HEAD, 1xx, 204 and 304 come first, so even two differing
    // lengths on a 304 are not refused. Next, a transfer coding overrides Content-Length, but " ,
    // " is an empty list and the length 5 counts again. Last, equal repeated lengths are taken as
    // one, differing ones are refused, and "-5" counts as no length at all.
    for (const Case& c : cases) {
        JHttpResponse response;
        response.setStatusLine(c.status, "HTTP/1.1", "");
        JHttpRequest request;
        request.setMethod(c.method);
        response.setRequest(request);
        std::string text = std::to_string(c.status) + " " + c.method;
        for (const auto& h : c.headers) {
            response.addHeader(h.first, h.second);
            text += std::string(" | ") + h.first + ": " + h.second;
        }
        JHttpFraming framing;
        VrResult r = JHttpUtil::chooseFraming(response, framing);
        if (c.ends == eRefused) {
            EXPECT_EQ(VrError::eBadFormat, r.getCode()) << text;
            continue;
        }
        EXPECT_EQ(VrError::eNoError, r.getCode()) << text;
        EXPECT_EQ(c.ends == eLength, framing.hasLength) << text;
        EXPECT_EQ(c.ends == eChunked, framing.chunked) << text;
        EXPECT_EQ(c.length, framing.length) << text;
        EXPECT_EQ(c.closeAfter, framing.closeAfter) << text;
    }
}

/*
 * Checks what the chunked-body reader hands back, in bytes, result codes and trailers, when a
 * scripted peer sends it wire text. A test loads the text into a piece server, puts a reader on
 * that server's socket, and then either lets decode() loop to an outcome or calls next() and
 * read() by hand to look at the state between two pieces. A piece goes out only on next(), so the
 * test decides where the input stops. The reader keeps its place in the chunk or trailer from one
 * read() to the next, so a response is read with one reader from start to end.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "JHttpChunkedResponseReader.h"
#include "JHttpPieceServer.h"

using namespace sockets::jhttp;

namespace {

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";
// 1A is 26 in hex, the length of the alphabet; the extension after the semicolon must be skipped
// and not show up in the body.
const std::string kWithTrailer = "1A;name=value\r\n" + kAlphabet + "\r\n0\r\nTrailer-A: x\r\n\r\n";

// gots gets one entry for each read() call, also for calls that returned 0 bytes, so its size is
// the number of reads. last is the result of the final one.
struct Outcome {
    std::string body;
    bool finished = false;
    VrResult last;
    std::vector<vruint64> gots;
};

// Feeds the pieces one by one and reads after each until the reader waits for more input;
// after the last piece it waits for the end of the stream.
Outcome decode(vrtest::HttpPieceServer& server, JHttpChunkedResponseReader& reader, vruint64 capacity) {
    Outcome o;
    // The extra byte keeps the vector non-empty for a capacity of 0, so that data() points at real
    // storage.
    std::vector<uint8_t> buffer(capacity + 1);
    // The bound stops a reader that keeps succeeding without progress from hanging the test;
    // finished then stays false.
    for (int guard = 0; guard < 100000; ++guard) {
        // New input is due only before the first read and after a time-out. After a success the
        // reader may still have input to work on, as with capacity 10, where one piece takes three
        // reads.
        if (guard == 0 || o.last.getCode() == VrError::eTimeout) {
            if (server.piecesLeft() > 0) {
                if (!server.next()) return o;
            } else {
                // The peer's close also makes the socket readable, so the next read sees the end
                // of the stream instead of timing out again. If nothing happens for five seconds,
                // the outcome keeps eTimeout.
                struct pollfd p = {server.socket->getDescriptor(), POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1) return o;
            }
        }
        vruint64 got = 12345;
        // Starting from true, a reader that forgot to clear the flag would end the loop early.
        bool finished = true;
        o.last = reader.read(buffer.data(), capacity, got, finished);
        // The bytes are taken before the code is looked at, because a read can deliver both:
        // "3\r\nabcxy\r\n" gives abc together with eBadProtocol.
        o.body.append(reinterpret_cast<char*>(buffer.data()), got);
        o.gots.push_back(got);
        if (finished) {
            o.finished = true;
            return o;
        }
        if (o.last.isError() && o.last.getCode() != VrError::eTimeout) return o;
    }
    return o;
}

bool contains(const VrResult& r, const char* text) { return strstr(r.getMessage(), text) != NULL; }

}  // namespace

TEST(JHttpChunkedResponseReader, BodyWithTrailerWholeAndByteByByte) {
    for (bool bytewise : {false, true}) {
        // Single bytes break the input inside the size line, the line ends and the trailer too, so
        // the result must not depend on where the text is split. The explicit vector gives both
        // arms of the conditional the same type.
        vrtest::HttpPieceServer server(bytewise ? vrtest::singleBytes(kWithTrailer)
                                                : std::vector<std::string>{kWithTrailer});
        ASSERT_TRUE(server.ok());
        JHttpChunkedResponseReader reader(server.socket);
        Outcome o = decode(server, reader, 4096);
        EXPECT_TRUE(o.finished) << bytewise << " " << o.last.getMessage();
        EXPECT_EQ(VrError::eNoError, o.last.getCode());
        EXPECT_EQ(kAlphabet, o.body);
        // front() below needs a non-empty list, so this check has to end the test when it fails.
        ASSERT_EQ(1u, reader.getTrailers().size());
        EXPECT_TRUE(reader.getTrailers().front().first == "Trailer-A");
        EXPECT_TRUE(reader.getTrailers().front().second == "x");
        if (bytewise) {
            // Each byte sent is followed by at least one read, so fewer reads than bytes would
            // mean the reader finished before the last byte.
            EXPECT_GE(o.gots.size(), kWithTrailer.size());
        }
    }
}

TEST(JHttpChunkedResponseReader, CapacityTenOverTwentySixBytes) {
    vrtest::HttpPieceServer server({kWithTrailer});
    ASSERT_TRUE(server.ok());
    JHttpChunkedResponseReader reader(server.socket);
    Outcome o = decode(server, reader, 10);
    EXPECT_TRUE(o.finished);
    // The third read has room for 10 but only 6 bytes are left, so it goes on through the last
    // chunk and the trailer and reports the end itself; no fourth read with 0 bytes is needed.
    EXPECT_EQ((std::vector<vruint64>{10, 10, 6}), o.gots);
    EXPECT_EQ(kAlphabet, o.body);
}

TEST(JHttpChunkedResponseReader, NoInputMidChunkKeepsGot) {
    vrtest::HttpPieceServer server({"1a\r\n" + kAlphabet.substr(0, 13), kAlphabet.substr(13) + "\r\n0\r\n\r\n"});
    ASSERT_TRUE(server.ok());
    JHttpChunkedResponseReader reader(server.socket);
    ASSERT_TRUE(server.next());
    uint8_t buffer[64];
    vruint64 got = 0;
    bool finished = true;
    VrResult r = reader.read(buffer, sizeof(buffer), got, finished);
    EXPECT_EQ(VrError::eTimeout, r.getCode());
    // The 13 bytes come back together with eTimeout, so a caller must use got even when the code
    // is not a success.
    EXPECT_EQ(13u, got);
    EXPECT_FALSE(finished);
    EXPECT_EQ(kAlphabet.substr(0, 13), std::string(reinterpret_cast<char*>(buffer), 13));
    ASSERT_TRUE(server.next());
    r = reader.read(buffer, sizeof(buffer), got, finished);
    EXPECT_EQ(VrError::eNoError, r.getCode());
    // got counts the bytes of this call alone, not the 26 of the whole chunk.
    EXPECT_EQ(13u, got);
    EXPECT_TRUE(finished);
    EXPECT_EQ(0u, reader.getTrailers().size());
}

TEST(JHttpChunkedResponseReader, CapacityZeroReadsNothing) {
    vrtest::HttpPieceServer server({"3\r\nabc\r\n0\r\n\r\n"});
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.next());
    JHttpChunkedResponseReader reader(server.socket);
    uint8_t buffer[8];
    vruint64 got = 7;
    bool finished = true;
    EXPECT_EQ(VrError::eNoError, reader.read(buffer, 0, got, finished).getCode());
    EXPECT_EQ(0u, got);
    EXPECT_FALSE(finished);
    // Nothing was pulled into the read-ahead, so the call returned without consuming wire text and
    // the next read still finds the whole response.
    EXPECT_EQ(0u, server.socket->getReadAheadCount());
    EXPECT_EQ(VrError::eNoError, reader.read(buffer, sizeof(buffer), got, finished).getCode());
    EXPECT_EQ(3u, got);
    EXPECT_TRUE(finished);
}

TEST(JHttpChunkedResponseReader, WireErrors) {
    struct Case {
        std::string wire;
        VrResultCode code;
        const char* text;
        // Body bytes that must have been handed over by the time the error comes: a framing error
        // after a chunk does not lose that chunk.
        std::string body;
    } cases[] = {
        {";x\r\n", VrError::eBadProtocol, "Chunk size missing", ""},
        {"\r\n", VrError::eBadProtocol, "Chunk size missing", ""},
        {"3\r\nabcxy\r\n", VrError::eBadProtocol, "Unexpected data following chunk", "abc"},
        // 17 hex digits do not fit 64 bits.
        {"10000000000000000\r\n", VrError::eBadProtocol, "Chunk size too large", ""},
        // A size line over 255 characters is refused, not cut and read on as data.
        {"1a;" + std::string(300, 'e') + "\r\n" + kAlphabet + "\r\n0\r\n\r\n", VrError::eTooLong, "", ""},
        {"0\r\n continued\r\n\r\n", VrError::eBadFormat, "Unexpected continuation header", ""},
        {"0\r\n:::\r\n\r\n", VrError::eBadFormat, "Invalid trailer header", ""},
        // Trailers cannot grow without end.
        {"0\r\n" + [] {
             // Each line stays below the 255-character limit, so it is the total of more than
             // 71,000 bytes that must be refused, not one line.
             std::string t;
             for (int i = 0; i < 300; ++i) t += "X-" + std::to_string(i) + ": " + std::string(230, 't') + "\r\n";
             return t;
         }() + "\r\n",
         VrError::eTooLong, "Trailers too long", ""},
        // The stream ends inside a chunk.
        {"5\r\nab", VrError::eEnd, "", "ab"},
        // A NUL would end a line early: a size, the line after a chunk and a trailer.
        {"5" + std::string(1, '\0') + "\r\nhello\r\n0\r\n\r\n", VrError::eBadProtocol,
         "NUL in chunked framing or trailer line", ""},
        {"3\r\nabc" + std::string(1, '\0') + "x\r\n0\r\n\r\n", VrError::eBadProtocol,
         "NUL in chunked framing or trailer line", "abc"},
        {"0\r\nX-Sum: 7" + std::string(1, '\0') + "1\r\n\r\n", VrError::eBadProtocol,
         "NUL in chunked framing or trailer line", ""},
    };
    for (const auto& c : cases) {
        vrtest::HttpPieceServer server({c.wire});
        ASSERT_TRUE(server.ok());
        JHttpChunkedResponseReader reader(server.socket);
        Outcome o = decode(server, reader, 4096);
        EXPECT_FALSE(o.finished) << c.wire;
        EXPECT_EQ(c.code, o.last.getCode()) << c.wire << " " << o.last.getMessage();
        EXPECT_TRUE(contains(o.last, c.text)) << o.last.getMessage();
        EXPECT_TRUE(contains(o.last, "Error returned")) << o.last.getMessage();
        EXPECT_EQ(c.body, o.body) << c.wire;
    }
}

TEST(JHttpChunkedResponseReader, SizesAreReadIntoSixtyFourBits) {
    // 0x100000000 is 4 GiB, not 0: what follows is chunk data, not the last chunk.
    vrtest::HttpPieceServer big({"100000000\r\nabc\r\n0\r\n\r\n"});
    ASSERT_TRUE(big.ok());
    JHttpChunkedResponseReader reader(big.socket);
    Outcome o = decode(big, reader, 4096);
    EXPECT_FALSE(o.finished);
    // With about 4 GiB still owed, the later line ends and the 0 count as body bytes, and the
    // close of the stream falls inside the chunk, hence eEnd.
    EXPECT_EQ("abc\r\n0\r\n\r\n", o.body);
    EXPECT_EQ(VrError::eEnd, o.last.getCode());

    // Leading zeros do not count against the width.
    vrtest::HttpPieceServer padded({"00000000000000001A\r\n" + kAlphabet + "\r\n0\r\n\r\n"});
    ASSERT_TRUE(padded.ok());
    // The size has more than the 16 digits that fill 64 bits, yet its value is just 26.
    JHttpChunkedResponseReader second(padded.socket);
    o = decode(padded, second, 4096);
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(kAlphabet, o.body);
}

TEST(JHttpChunkedResponseReader, ManyChunksFoldedTrailersAndEarlyReturn) {
    std::string wire = "3\r\nabc\r\n1\r\nd\r\n0\r\nA: 1\r\nB: x\r\n  y\r\n\r\n";
    // The cut comes after the first trailer line, so the body is complete while the trailers are
    // not.
    vrtest::HttpPieceServer server({"3\r\nabc\r\n1\r\nd\r\n0\r\nA: 1\r\n", "B: x\r\n  y\r\n\r\n"});
    ASSERT_TRUE(server.ok());
    JHttpChunkedResponseReader reader(server.socket);
    ASSERT_TRUE(server.next());
    uint8_t buffer[64];
    vruint64 got = 0;
    bool finished = true;
    // The trailers are not complete yet, but the body bytes come back with 2000.
    EXPECT_EQ(VrError::eNoError, reader.read(buffer, sizeof(buffer), got, finished).getCode());
    // One read joins the data of neighbouring chunks: abc and d make 4 bytes.
    EXPECT_EQ(4u, got);
    EXPECT_FALSE(finished);
    // Now there are no body bytes to return, so the same wait for trailers shows as eTimeout.
    EXPECT_EQ(VrError::eTimeout, reader.read(buffer, sizeof(buffer), got, finished).getCode());
    EXPECT_EQ(0u, got);
    ASSERT_TRUE(server.next());
    EXPECT_EQ(VrError::eNoError, reader.read(buffer, sizeof(buffer), got, finished).getCode());
    EXPECT_TRUE(finished);
    ASSERT_EQ(2u, reader.getTrailers().size());
    // The folded line is joined to the one before it, with its leading blanks reduced to one.
    EXPECT_TRUE(reader.getTrailers().back().second == "x y");
    // Once finished, further reads stay finished.
    EXPECT_EQ(VrError::eNoError, reader.read(buffer, sizeof(buffer), got, finished).getCode());
    EXPECT_TRUE(finished);
    EXPECT_EQ(0u, got);
}

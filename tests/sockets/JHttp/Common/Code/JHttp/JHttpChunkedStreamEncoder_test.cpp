/*
 * Checks the chunked encoder by putting it over a scripted body and comparing the bytes it hands
 * out. The body yields one buffer per step, and the encoder writes the size line into the prefix
 * it had reserved in front of that data. The order of calls is init(), start(), then read() until
 * eEnd, with each buffer given back by releaseBuffer() or unread(). The line end that closes a
 * chunk goes out at the front of the following buffer, so "hello" and "world!" come as
 * "5\r\nhello" and then "\r\n6\r\nworld!".
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "JAsyncBlockReader.h"
#include "JAsyncReaderTestUtil.h"
#include "JHttpChunkedStreamEncoder.h"

using namespace sockets::jhttp;
using namespace sockets::jscheduler;
using Step = vrtest::ScriptedReader::Step;

namespace {

struct Encoder {
    explicit Encoder(std::deque<Step> steps) : body(std::make_shared<vrtest::ScriptedReader>(steps)) {
        // The fatal ASSERT macros cannot be used in a constructor, so a failure here is recorded
        // and the test runs on.
        EXPECT_EQ(VrError::eNoError, encoder.init(body).getCode());
        EXPECT_EQ(VrError::eNoError, encoder.start(NULL, std::weak_ptr<IAsyncSourceReaderListener>()).getCode());
    }
    // Shared with the encoder, so that a test can still read the prefix and the start, stop and
    // rewind counts.
    std::shared_ptr<vrtest::ScriptedReader> body;
    JHttpChunkedStreamEncoder encoder;
};

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

}  // namespace

TEST(JHttpChunkedStreamEncoder, BodiesOnTheWire) {
    struct Case {
        std::deque<Step> steps;
        std::string wire;
    } cases[] = {
        {{{kAlphabet, 2000}}, "1a\r\n" + kAlphabet + "\r\n0\r\n\r\n"},
        {{}, "0\r\n\r\n"},
        {{{"a", 2000}, {std::string(4095, 'b'), 2000}},
         "1\r\na\r\nfff\r\n" + std::string(4095, 'b') + "\r\n0\r\n\r\n"},
    };
    for (auto& c : cases) {
        Encoder e(c.steps);
        // The longest front in this table, "\r\nfff\r\n", takes 7 of the 16 reserved bytes.
        EXPECT_EQ(16u, e.body->prefix);
        VrResult last;
        EXPECT_EQ(c.wire, vrtest::drainReader(e.encoder, &last));
        EXPECT_EQ(VrError::eEnd, last.getCode());
        JAsyncBufferPtr buffer;
        // The end is lasting: a read after the last chunk gives eEnd again and does not send a
        // second "0".
        EXPECT_EQ(VrError::eEnd, e.encoder.read(buffer).getCode());
    }
}

TEST(JHttpChunkedStreamEncoder, SizeAndPrefixGoToTheBody) {
    Encoder e({});
    vruint64 size = 5;
    EXPECT_EQ(VrError::eNotFound, e.encoder.getSize(size).getCode());
    // The encoded length is not known ahead, and the old value 5 must not be left for a caller to
    // take as the size.
    EXPECT_EQ(0u, size);
    EXPECT_EQ(VrError::eNoError, e.encoder.reservePrefix(4).getCode());
    // The 4 bytes asked for from outside are added to the encoder's own 16, so both fronts fit
    // before the data.
    EXPECT_EQ(20u, e.body->prefix);
    EXPECT_EQ(1, e.body->starts);
    e.encoder.stop();
    EXPECT_EQ(1, e.body->stops);
}

TEST(JHttpChunkedStreamEncoder, UnreadBufferComesBackUnchanged) {
    Encoder e({{"hello", 2000}, {"world!", 2000}});
    JAsyncBufferPtr first;
    ASSERT_EQ(VrError::eNoError, e.encoder.read(first).getCode());
    std::string firstBytes(reinterpret_cast<char*>(first->getData()), first->getLength());
    EXPECT_EQ("5\r\nhello", firstBytes);
    // unread() clears the pointer it is given, so a second one is needed to compare the buffers
    // later.
    JAsyncBufferPtr held = first;
    e.encoder.unread(first);
    EXPECT_FALSE(first);
    JAsyncBufferPtr again;
    ASSERT_EQ(VrError::eNoError, e.encoder.read(again).getCode());
    EXPECT_EQ(held, again);
    // A second size line in front of the same data would show here.
    EXPECT_EQ(firstBytes, std::string(reinterpret_cast<char*>(again->getData()), again->getLength()));
    e.encoder.releaseBuffer(again);
    EXPECT_EQ("\r\n6\r\nworld!\r\n0\r\n\r\n", vrtest::drainReader(e.encoder));
}

TEST(JHttpChunkedStreamEncoder, RewindServesTheBodyAgain) {
    Encoder e({{kAlphabet, 2000}});
    std::string first = vrtest::drainReader(e.encoder);
    ASSERT_EQ(VrError::eNoError, e.encoder.rewind().getCode());
    EXPECT_EQ(1, e.body->rewinds);
    // The second pass must begin with "1a" and no leading line end, so rewinding has to reset the
    // encoder's own position as well as the body's.
    EXPECT_EQ(first, vrtest::drainReader(e.encoder));
}

TEST(JHttpChunkedStreamEncoder, NoDataYetIsPassedUpAndResumes) {
    Encoder e({{"ab", 2000}, {"", VrError::eTimeout}, {"cd", 2000}});
    JAsyncBufferPtr buffer;
    ASSERT_EQ(VrError::eNoError, e.encoder.read(buffer).getCode());
    e.encoder.releaseBuffer(buffer);
    VrResult r = e.encoder.read(buffer);
    EXPECT_EQ(VrError::eTimeout, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
    // The failed read used nothing up: the line end owed after "ab" is still sent, and sent once.
    EXPECT_EQ("\r\n2\r\ncd\r\n0\r\n\r\n", vrtest::drainReader(e.encoder));
}

TEST(JHttpChunkedStreamEncoder, EmptyBodyBufferIsRefused) {
    // Encoded as a chunk, an empty buffer would have size 0, which marks the last chunk and would
    // cut the body short.
    Encoder e({{"", 2000}});
    JAsyncBufferPtr buffer;
    VrResult r = e.encoder.read(buffer);
    EXPECT_EQ(VrError::eUnexpected, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Chunked encoding of empty buffer"));
    EXPECT_FALSE(buffer);
}

TEST(JHttpChunkedStreamEncoder, OverABlockReaderWithoutCopies) {
    std::string data(10000, 'q');
    auto body = std::make_shared<JAsyncBlockReader>();
    ASSERT_EQ(VrError::eNoError, body->setData(VrMemBlock(data.data(), data.size()), 4096).getCode());
    JHttpChunkedStreamEncoder encoder;
    ASSERT_EQ(VrError::eNoError, encoder.init(body).getCode());
    ASSERT_EQ(VrError::eNoError, encoder.start(NULL, std::weak_ptr<IAsyncSourceReaderListener>()).getCode());
    // 4096 less the 16 reserved bytes per buffer: ff0 = 4080.
    std::string expected = "ff0\r\n" + std::string(4080, 'q') + "\r\nff0\r\n" + std::string(4080, 'q') +
                           "\r\n730\r\n" + std::string(1840, 'q') + "\r\n0\r\n\r\n";
    // After two full buffers 10000 - 2 * 4080 = 1840 bytes remain, which is 730 in hex.
    std::string got = vrtest::drainReader(encoder);
    // The sizes are compared on their own because the check below prints neither string when it
    // fails.
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got);
}

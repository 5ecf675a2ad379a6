/*
 * Tests the readers that serve a memory block or a chain of other readers, on the calling thread
 * and without a real scheduler. A consumer reserves a prefix, starts the reader, then reads
 * buffers until eEnd, giving each back with releaseBuffer(), or with unread() to get the same
 * bytes again. The composite follows the same protocol: it passes reads to its inner readers in
 * the order they were added and forwards their notifications to its own listener. Scripted readers
 * that count their starts, stops and rewinds show how it drives them.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "JAsyncBlockReader.h"
#include "JAsyncCompositeReader.h"
#include "JAsyncReaderTestUtil.h"

using namespace sockets::jscheduler;

namespace {

std::shared_ptr<JAsyncBlockReader> block(const std::string& bytes, size_t bufferSize = 4096) {
    auto r = std::make_shared<JAsyncBlockReader>();
    // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns one.
    EXPECT_EQ(VrError::eNoError, r->setData(VrMemBlock(bytes.data(), bytes.size()), bufferSize).getCode());
    return r;
}

// An empty weak_ptr yields no listener when locked. It suits these tests because their readers can
// answer at once and nobody has to be woken.
const std::weak_ptr<IAsyncSourceReaderListener> kNoListener;

}  // namespace

TEST(JAsyncBlockReader, BuffersKeepTheReservedPrefixFree) {
    std::string data(10000, 'd');
    auto r = block(data);
    ASSERT_EQ(VrError::eNoError, r->reservePrefix(10).getCode());
    ASSERT_EQ(VrError::eNoError, r->start(NULL, kNoListener).getCode());
    std::vector<size_t> sizes;
    JAsyncBufferPtr b;
    while (r->read(b).getCode() == VrError::eNoError) {
        sizes.push_back(b->getLength());
        EXPECT_EQ(10u, b->getReservedPrefix());
        r->releaseBuffer(b);
        EXPECT_FALSE(b);
    }
    // 4096 - 10 = 4086 bytes of payload per buffer: 4086 + 4086 + 1828 = 10000.
    EXPECT_EQ((std::vector<size_t>{4086, 4086, 1828}), sizes);
    // The loop above already met the end once; asking again gives the same answer.
    EXPECT_EQ(VrError::eEnd, r->read(b).getCode());
}

TEST(JAsyncBlockReader, EmptyUnreadRewindAndPrefixRules) {
    auto empty = block("");
    JAsyncBufferPtr b;
    // An empty block is at its end from the first read, even without start(), and no zero-length
    // buffer is handed out.
    EXPECT_EQ(VrError::eEnd, empty->read(b).getCode());

    // Three bytes per buffer split the data into "abc", "def" and "gh".
    auto r = block("abcdefgh", 3);
    char schedulerStandIn = 0;  // only compared with NULL, never called
    r->start(reinterpret_cast<IScheduler*>(&schedulerStandIn), kNoListener);
    ASSERT_EQ(VrError::eNoError, r->read(b).getCode());
    ASSERT_EQ(VrError::eNoError, r->read(b).getCode());
    // Only the second buffer is given back, so reading resumes at "def" and the "abc" before it
    // stays consumed.
    r->unread(b);
    EXPECT_FALSE(b);
    EXPECT_EQ("defgh", vrtest::drainReader(*r));
    EXPECT_EQ(VrError::eNoError, r->rewind().getCode());
    EXPECT_EQ("abcdefgh", vrtest::drainReader(*r));

    // The rewind above moved the position back to the start, but the reader still counts as
    // active, so the prefix can no longer be changed.
    VrResult res = r->reservePrefix(1);
    EXPECT_EQ(VrError::eBadState, res.getCode());
    EXPECT_STREQ("Reader already active", res.getMessage());
    r->stop();

    auto p = block("x");
    EXPECT_EQ(VrError::eNoError, p->reservePrefix(2000).getCode());
    EXPECT_EQ(VrError::eNoError, p->reservePrefix(2000).getCode());
    // The sum is what counts: 2000 + 2000 = 4000 fits in 4096, while a third 2000 would make 6000.
    res = p->reservePrefix(2000);
    EXPECT_EQ(VrError::eTooLong, res.getCode());
    EXPECT_STREQ("Attempted to reserve prefix larger than the buffer size", res.getMessage());
    // A prefix as large as the buffer would leave no room for payload, so equality is refused as
    // well.
    EXPECT_EQ(VrError::eTooLong, block("x", 16)->reservePrefix(16).getCode());

    vruint64 size = 0;
    EXPECT_EQ(VrError::eNoError, block("12345")->getSize(size).getCode());
    EXPECT_EQ(5u, size);
}

TEST(JAsyncReaderBase, PrefixData) {
    auto r = block("x");
    VrMemBlock out;
    EXPECT_EQ(VrError::eNotFound, r->getPrefixData(out).getCode());
    ASSERT_EQ(VrError::eNoError, r->setPrefixData(VrMemBlock("pre", 3)).getCode());
    ASSERT_EQ(VrError::eNoError, r->getPrefixData(out).getCode());
    EXPECT_EQ(VrMemBlock("pre", 3), out);
}

TEST(JAsyncCompositeReader, ServesReadersInOrder) {
    auto c = std::make_shared<JAsyncCompositeReader>();
    EXPECT_EQ(VrError::eNoError, c->addReader(block("12345")).getCode());
    // The empty reader in the middle adds 0 to the size, and its immediate eEnd must not be taken
    // for the end of the whole chain.
    EXPECT_EQ(VrError::eNoError, c->addReader(block("")).getCode());
    EXPECT_EQ(VrError::eNoError, c->addReader(block("678")).getCode());
    vruint64 size = 0;
    EXPECT_EQ(VrError::eNoError, c->getSize(size).getCode());
    EXPECT_EQ(8u, size);
    ASSERT_EQ(VrError::eNoError, c->start(NULL, kNoListener).getCode());
    JAsyncBufferPtr b;
    ASSERT_EQ(VrError::eNoError, c->read(b).getCode());
    EXPECT_EQ(5u, b->getLength());
    c->releaseBuffer(b);
    // Goes straight from "12345" to "678". A buffer never mixes bytes of two readers here: the
    // first has 5 bytes although far more would fit.
    ASSERT_EQ(VrError::eNoError, c->read(b).getCode());
    EXPECT_EQ(3u, b->getLength());
    c->releaseBuffer(b);
    EXPECT_EQ(VrError::eEnd, c->read(b).getCode());
    EXPECT_EQ(VrError::eNoError, c->rewind().getCode());
    EXPECT_EQ("12345678", vrtest::drainReader(*c));
}

TEST(JAsyncCompositeReader, EmptyAndUnknownSize) {
    auto c = std::make_shared<JAsyncCompositeReader>();
    // Starts at 9 so that the 0 expected below must have been written by getSize() and is not just
    // left over.
    vruint64 size = 9;
    EXPECT_EQ(VrError::eNoError, c->getSize(size).getCode());
    EXPECT_EQ(0u, size);
    EXPECT_EQ(VrError::eNoError, c->start(NULL, kNoListener).getCode());
    JAsyncBufferPtr b;
    EXPECT_EQ(VrError::eEnd, c->read(b).getCode());

    auto d = std::make_shared<JAsyncCompositeReader>();
    d->addReader(block("abc"));
    d->addReader(std::make_shared<vrtest::ScriptedReader>(std::deque<vrtest::ScriptedReader::Step>{}));
    // One inner reader without a size makes the total unknown. The composite reports the failure
    // instead of a partial sum of 3.
    VrResult r = d->getSize(size);
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
}

namespace {
struct CountingListener : IAsyncSourceReaderListener {
    int calls = 0;
    void onDataAvailable() override { ++calls; }
};
}  // namespace

TEST(JAsyncCompositeReader, InnerNotificationsReachTheListener) {
    auto c = std::make_shared<JAsyncCompositeReader>();
    c->addReader(block("a"));
    auto listener = std::make_shared<CountingListener>();
    ASSERT_EQ(VrError::eNoError, c->start(NULL, listener).getCode());
    // Called directly by the test, in the place of an inner reader that has new data.
    c->onDataAvailable();
    EXPECT_EQ(1, listener->calls);
    // Drops the last strong reference. The composite must not keep its listener alive, and has to
    // cope with one that is gone by the next notification.
    listener.reset();
    c->onDataAvailable();  // gone: nothing happens
}

TEST(JAsyncBlockReader, UnreadAfterFramingMovesBackBySourceBytesOnly) {
    auto r = block("abcdefghij", 8);
    ASSERT_EQ(VrError::eNoError, r->reservePrefix(4).getCode());
    ASSERT_EQ(VrError::eNoError, r->start(NULL, kNoListener).getCode());
    JAsyncBufferPtr b;
    ASSERT_EQ(VrError::eNoError, r->read(b).getCode());
    ASSERT_EQ(VrError::eNoError, r->read(b).getCode());
    EXPECT_EQ("efgh", std::string(reinterpret_cast<char*>(b->getData()), b->getLength()));
    // The buffers hold 8 - 4 = 4 payload bytes, so this one is "efgh", read from offsets 4 to 8.
    // Three framing bytes make its length 7. Moving back by 7 would resume at offset 1 with
    // "bcdefghij"; moving back by the 4 source bytes resumes at "efghij".
    ASSERT_EQ(VrError::eNoError, b->addPrefix("4\r\n", 3).getCode());
    b->commitPrefix();
    r->unread(b);
    EXPECT_EQ("efghij", vrtest::drainReader(*r));
}

TEST(JAsyncCompositeReader, RewindWhileActiveStartsTheFirstReaderAgain) {
    using Step = vrtest::ScriptedReader::Step;
    auto first = std::make_shared<vrtest::ScriptedReader>(std::deque<Step>{{"ab", VrError::eNoError}});
    auto second = std::make_shared<vrtest::ScriptedReader>(std::deque<Step>{{"cd", VrError::eNoError}});
    auto c = std::make_shared<JAsyncCompositeReader>();
    c->addReader(first);
    c->addReader(second);
    ASSERT_EQ(VrError::eNoError, c->start(NULL, kNoListener).getCode());
    EXPECT_EQ("abcd", vrtest::drainReader(*c));
    EXPECT_EQ(1, first->starts);
    // The composite stops a reader it has used up by itself; c->stop() has not been called yet.
    EXPECT_EQ(1, first->stops);
    ASSERT_EQ(VrError::eNoError, c->rewind().getCode());
    // Checked before the next read, so it is the rewind that starts the first reader and not the
    // read after it.
    EXPECT_EQ(2, first->starts);
    EXPECT_EQ(1, second->rewinds);
    EXPECT_EQ("abcd", vrtest::drainReader(*c));
    c->stop();
    // Two passes went through the second reader, and each ended with one stop.
    EXPECT_EQ(2, second->stops);
    // Rewound while stopped: nothing is started.
    ASSERT_EQ(VrError::eNoError, c->rewind().getCode());
    // Still 2 from the earlier rewind: stop() ended the active state, so this rewind only resets
    // positions and leaves starting to the caller.
    EXPECT_EQ(2, first->starts);
}

/*
 * Checks the layout arithmetic of a buffer that keeps room in front of its payload for prefixes
 * added later. The order is allocate, reserve, fill the payload, then add prefixes, which eat
 * backwards into the reserved room. An added prefix enters the length only once it is committed or
 * the buffer is compacted, while the source length goes on counting payload bytes alone. The last
 * scenario passes such a buffer to the dummy writer, which empties it.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "JAsyncBuffer.h"
#include "JAsyncBufferFile.h"

using namespace sockets::jscheduler;

TEST(JAsyncBuffer, PrefixesStackInFrontOfThePayload) {
    JAsyncBuffer b;
    ASSERT_EQ(VrError::eNoError, b.allocate(100).getCode());
    ASSERT_EQ(VrError::eNoError, b.reservePrefix(8).getCode());
    EXPECT_EQ(92u, b.getCapacity());
    memcpy(b.getData(), "payload", 7);
    b.setLength(7);
    // Each prefix goes directly in front of what is already there, so the one added last comes out
    // first. 3 + 5 bytes use up the reserved 8, and even one more byte is refused.
    EXPECT_EQ(VrError::eNoError, b.addPrefix("abc", 3).getCode());
    EXPECT_EQ(VrError::eNoError, b.addPrefix("12345", 5).getCode());
    VrResult r = b.addPrefix("x", 1);
    EXPECT_EQ(VrError::eTooLong, r.getCode());
    EXPECT_STREQ("Prefix data too big", r.getMessage());
    b.commitPrefix();
    EXPECT_EQ(15u, b.getLength());
    EXPECT_EQ("12345abcpayload", std::string(reinterpret_cast<char*>(b.getData()), b.getLength()));
    EXPECT_EQ(VrError::eNoError, b.consume(5).getCode());
    EXPECT_EQ("abcpayload", std::string(reinterpret_cast<char*>(b.getData()), b.getLength()));
    // The 5 bytes consumed were prefix, so all 7 payload bytes are still there behind the
    // remaining 3 of prefix.
    EXPECT_EQ(7u, b.getSourceLength());
    // Past the payload: refused, nothing dropped.
    EXPECT_EQ(VrError::eTooLong, b.consume(11).getCode());
    EXPECT_EQ(10u, b.getLength());
    EXPECT_EQ(VrError::eNoError, b.consume(10).getCode());
    EXPECT_EQ(0u, b.getLength());
}

TEST(JAsyncBuffer, DropPrefixLeavesTheSourceBytes) {
    JAsyncBuffer b;
    ASSERT_EQ(VrError::eNoError, b.allocate(32).getCode());
    ASSERT_EQ(VrError::eNoError, b.reservePrefix(6).getCode());
    memcpy(b.getData(), "body", 4);
    b.setLength(4);
    ASSERT_EQ(VrError::eNoError, b.addPrefix("4\r\n", 3).getCode());
    b.commitPrefix();
    ASSERT_EQ(VrError::eNoError, b.addPrefix("\r\n", 2).getCode());
    // Only the first prefix is committed, so the length is 4 + 3 = 7 and not 9.
    EXPECT_EQ(7u, b.getLength());
    EXPECT_EQ(4u, b.getSourceLength());
    // Drops the committed and the pending prefix alike and gives their room back: all 6 bytes are
    // reserved again and none is used.
    b.dropPrefix();
    EXPECT_EQ(4u, b.getLength());
    EXPECT_EQ(6u, b.getReservedPrefix());
    EXPECT_EQ(0u, b.getUsedPrefix());
    EXPECT_EQ("body", std::string(reinterpret_cast<char*>(b.getData()), 4));
    // A compacted buffer too.
    ASSERT_EQ(VrError::eNoError, b.addPrefix("xy", 2).getCode());
    // Compacting puts the prefix at the start of the block and ends the reservation, so the drop
    // that follows cannot rely on the reserved size to find the source bytes.
    VrMemBlock& block = b.compact();
    EXPECT_EQ("xybody", std::string(reinterpret_cast<char*>(block.getData()), 6));
    b.dropPrefix();
    EXPECT_EQ("body", std::string(reinterpret_cast<char*>(b.getData()), b.getLength()));
}

TEST(JAsyncBuffer, PrefixMustFitTheBlock) {
    JAsyncBuffer b;
    ASSERT_EQ(VrError::eNoError, b.allocate(16).getCode());
    EXPECT_EQ(VrError::eNoError, b.reservePrefix(10).getCode());
    // Reservations add up: 10 + 7 exceeds the 16 bytes and is refused without changing the 10, so
    // 6 more still fit exactly and leave no capacity.
    EXPECT_EQ(VrError::eTooLong, b.reservePrefix(7).getCode());
    EXPECT_EQ(VrError::eNoError, b.reservePrefix(6).getCode());
    EXPECT_EQ(0u, b.getCapacity());
}

TEST(JAsyncBuffer, ReservingNeedsAnEmptyBuffer) {
    JAsyncBuffer b;
    ASSERT_EQ(VrError::eNoError, b.allocate(10).getCode());
    b.setLength(1);
    // Reserving shifts where the payload starts, so it is refused once there is payload or a
    // prefix in use. A reset lifts both refusals.
    VrResult r = b.reservePrefix(2);
    EXPECT_EQ(VrError::eBadState, r.getCode());
    EXPECT_STREQ("Buffer already contains data", r.getMessage());
    b.reset();
    ASSERT_EQ(VrError::eNoError, b.reservePrefix(4).getCode());
    ASSERT_EQ(VrError::eNoError, b.addPrefix("z", 1).getCode());
    r = b.reservePrefix(1);
    EXPECT_EQ(VrError::eBadState, r.getCode());
    EXPECT_STREQ("Buffer already contains prefix data", r.getMessage());
    b.reset();
    // After the reset the refusal concerns size again: 11 bytes do not fit in 10.
    EXPECT_EQ(VrError::eTooLong, b.reservePrefix(11).getCode());
}

TEST(JAsyncBuffer, CompactMovesPrefixAndPayloadToTheStart) {
    JAsyncBuffer b;
    ASSERT_EQ(VrError::eNoError, b.allocate(40).getCode());
    ASSERT_EQ(VrError::eNoError, b.reservePrefix(8).getCode());
    memcpy(b.getData(), "0123456789", 10);
    b.setLength(10);
    ASSERT_EQ(VrError::eNoError, b.addPrefix("abc", 3).getCode());
    // Compacting takes in the uncommitted prefix by itself, 3 + 10 = 13 bytes, and closes the gap
    // of 5 unused reserved bytes.
    VrMemBlock& block = b.compact();
    EXPECT_EQ(13u, b.getLength());
    EXPECT_EQ("abc0123456789", std::string(reinterpret_cast<char*>(block.getData()), 13));
    EXPECT_EQ(0u, b.getReservedPrefix());
    EXPECT_EQ(0u, b.getUsedPrefix());
}

TEST(JAsyncBufferDummyWriter, SwallowsThePayload) {
    JAsyncBufferPtr b = std::make_shared<JAsyncBuffer>();
    ASSERT_EQ(VrError::eNoError, b->allocate(16).getCode());
    b->setLength(12);
    vruint64 written = 0;
    JAsyncBufferDummyWriter writer;
    EXPECT_EQ(VrError::eNoError, writer.write(b, written).getCode());
    // The count is the payload length, not the 16 bytes allocated.
    EXPECT_EQ(12u, written);
    EXPECT_EQ(0u, b->getLength());
}

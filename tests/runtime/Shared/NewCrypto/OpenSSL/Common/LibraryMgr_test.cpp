/*
 * Checks the life of the OpenSSL manager and the way OpenSSL's error queue is turned into result
 * messages. A manager goes from new to started to cleaned up and does not start again. On failure
 * the queued errors are appended to the result, oldest first, and removed; on success the queue is
 * left as it was.
 */
#include "LibraryMgr.h"
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <string>

using wexcrypto::openssl::LibraryMgr;
using wexcrypto::openssl::addOpenSslErrors;
using wexcrypto::openssl::checkOpenSslReturn;

namespace {

// Entries are joined by a line break and a tab, so the count is one more than the separators; an
// empty text has none.
size_t countLines(const std::string& text) {
    if (text.empty()) return 0;
    size_t lines = 1;
    for (size_t pos = text.find("\n\t"); pos != std::string::npos; pos = text.find("\n\t", pos + 2)) ++lines;
    return lines;
}

class LibraryMgrTest : public ::testing::Test {
protected:
    // The queue outlives a test, so leftovers would show up in the next one's messages.
    void SetUp() override { ERR_clear_error(); }
    void TearDown() override { ERR_clear_error(); }
};

TEST_F(LibraryMgrTest, SingletonIsStartedAndShared) {
    std::shared_ptr<LibraryMgr> a = LibraryMgr::getInstance();
    std::shared_ptr<LibraryMgr> b = LibraryMgr::getInstance();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_TRUE(a->isInitialized());
    // OpenSSL 3 locks by itself: no lock table.
    EXPECT_EQ(0u, a->lockCount());
}

TEST_F(LibraryMgrTest, StatesStartOnceAndNeverRestartAfterCleanup) {
    // An own object and not the shared instance, which would stay cleaned up for the rest of the
    // process.
    LibraryMgr mgr;
    EXPECT_FALSE(mgr.isInitialized());
    // Cleaning up a manager that never started changes nothing.
    EXPECT_EQ(VrError::eNoError, mgr._shutdownAndCleanup().getCode());
    EXPECT_EQ(VrError::eNoError, mgr._initializeAndStart().getCode());
    EXPECT_TRUE(mgr.isInitialized());
    EXPECT_EQ(VrError::eNoError, mgr._initializeAndStart().getCode());
    EXPECT_TRUE(mgr.isInitialized());
    EXPECT_EQ(VrError::eNoError, mgr._shutdownAndCleanup().getCode());
    EXPECT_FALSE(mgr.isInitialized());
    // Starting after cleanup reports eNoError but does nothing, so isInitialized is what tells
    // whether the manager runs.
    EXPECT_EQ(VrError::eNoError, mgr._initializeAndStart().getCode());
    EXPECT_FALSE(mgr.isInitialized());
    EXPECT_EQ(VrError::eNoError, mgr._shutdownAndCleanup().getCode());
}

TEST_F(LibraryMgrTest, SuccessLeavesTheQueueAlone) {
    // Any queued error will do; it must still be there after both calls.
    ERR_raise(ERR_LIB_USER, 101);
    VrResult r = checkOpenSslReturn(1);
    EXPECT_EQ(VrError::eNoError, r.getCode());
    EXPECT_STREQ("", r.getMessage());
    EXPECT_NE(0ul, ERR_peek_error());

    VrResult ok(VrError::eNoError, "kept");
    VrResult same = addOpenSslErrors(ok);
    EXPECT_EQ(VrError::eNoError, same.getCode());
    EXPECT_STREQ("kept", same.getMessage());
    EXPECT_NE(0ul, ERR_peek_error());
}

TEST_F(LibraryMgrTest, FailureDrainsTheQueueOldestFirst) {
    // One entry with text and one without, to get both forms of the line.
    ERR_raise_data(ERR_LIB_USER, 100, "%s", "first detail");
    ERR_raise(ERR_LIB_USER, 101);
    VrResult r = checkOpenSslReturn(0);
    EXPECT_EQ(VrError::eSomeError, r.getCode());
    std::string message = r.getMessage();
    EXPECT_EQ(2u, countLines(message)) << message;
    size_t first = message.find("Error data <first detail> : Message <");
    ASSERT_NE(std::string::npos, first) << message;
    EXPECT_EQ(0u, message.find("OpenSSL error code ")) << message;
    size_t second = message.find("\n\tOpenSSL error code ");
    ASSERT_NE(std::string::npos, second) << message;
    EXPECT_LT(first, second);
    // The second entry carries no text data: the short form.
    EXPECT_EQ(std::string::npos, message.find("Error data", second)) << message;
    EXPECT_EQ(0ul, ERR_peek_error());
}

TEST_F(LibraryMgrTest, OtherReturnValuesFail) {
    // Only 1 counts as success, so a positive value such as 2 fails too.
    for (vrint32 rc : {0, -1, 2}) {
        EXPECT_EQ(VrError::eSomeError, checkOpenSslReturn(rc).getCode()) << rc;
    }
}

TEST_F(LibraryMgrTest, FailureKeepsItsOwnMessageFirst) {
    ERR_raise(ERR_LIB_USER, 102);
    // The caller's code and text are kept, with the queued error on a new line after them.
    VrResult r = addOpenSslErrors(VrResult(VrError::eBadParameter, "own text"));
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    std::string message = r.getMessage();
    EXPECT_EQ(0u, message.find("own text\n\tOpenSSL error code ")) << message;
    EXPECT_EQ(0ul, ERR_peek_error());
}

}  // namespace

/*
 * Exercises ZelFileBodyReader alone, on one thread, with small files in temporary directories. A
 * reader opens and measures its file when it is built, then read hands out blocks until it answers
 * eEnd, while getProgress tells the percent delivered. The tests change, replace, shrink or
 * withhold the file around that moment to pin down which errors, sizes and bytes a caller gets.
 * The chunk size is 4096 throughout, so sizes such as 4097 and 5000 force a short last block.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "VrLogCaptureTestUtil.h"
#include "VrTestSupport.h"
#include "ZelFileBodyReader.h"

namespace {

// The alphabet does not divide the chunk size, so a repeated or skipped chunk shows up: 4096 % 26
// is 14, hence the second chunk begins with 'o' where the first began with 'a'.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Uses the block's own size, so bytes left over from an earlier, longer content would show in a
// comparison.
std::string bytesOf(const VrMemBlock& block) {
    return std::string(reinterpret_cast<const char*>(block.getData()), block.getSize());
}

// One file size and read limit with the blocks expected from them. A block is the smallest of
// maxBytes, the 4096 chunk and what is left: a limit of 1000 on 4097 bytes gives four blocks of
// 1000 and one of 97.
struct ReadCase {
    const char* name;
    size_t fileSize;
    vruint32 maxBytes;
    std::vector<size_t> pieces;  // sizes of the successful reads, then 2014
};

TEST(ZelFileBodyReaderTest, ReadsInChunksUpToTheEnd) {
    const ReadCase cases[] = {
        {"4097 bytes, maxBytes 4096", 4097, 4096, {4096, 1}},
        {"4097 bytes, maxBytes above the chunk", 4097, 100000, {4096, 1}},
        {"4097 bytes, maxBytes 1000", 4097, 1000, {1000, 1000, 1000, 1000, 97}},
        {"one byte", 1, 4096, {1}},
        {"empty", 0, 4096, {}},
        {"exactly one chunk", 4096, 4096, {4096}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        vrtest::TempDir dir;
        const std::string content = pattern(c.fileSize);
        writeFile(dir.file("f.zip"), content);
        auto reader = std::make_shared<ZelFileBodyReader>(VrString(dir.file("f.zip").c_str()), 4096);
        // Starts at a value no case has, so that the 0 of the empty file is seen to be written.
        vruint64 size = 12345;
        ASSERT_EQ(VrError::eNoError, reader->getSize(size).getCode());
        EXPECT_EQ(c.fileSize, size);
        EXPECT_EQ(0, reader->getProgress());
        std::string got;
        for (size_t piece : c.pieces) {
            VrMemBlock data;
            ASSERT_EQ(VrError::eNoError, reader->read(c.maxBytes, data).getCode());
            EXPECT_EQ(piece, data.getSize());
            got += bytesOf(data);
        }
        VrMemBlock data;
        EXPECT_EQ(VrError::eEnd, reader->read(c.maxBytes, data).getCode());
        // The end is a lasting state: asking again gives the same answer, not an error.
        EXPECT_EQ(VrError::eEnd, reader->read(c.maxBytes, data).getCode());
        EXPECT_EQ(content, got);
        // An empty file delivers nothing and stays at 0 even after its end was reported.
        EXPECT_EQ(c.fileSize == 0 ? 0 : 100, reader->getProgress());
        EXPECT_EQ(dir.file("f.zip"), std::string(reader->getPath().c_str()));
    }
}

TEST(ZelFileBodyReaderTest, ProgressIsThePercentDelivered) {
    vrtest::TempDir dir;
    writeFile(dir.file("f"), pattern(4097));
    ZelFileBodyReader reader(VrString(dir.file("f").c_str()), 4096);
    VrMemBlock data;
    ASSERT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    // The division drops the fraction, so 99.97 becomes 99, and 100 is not shown while a byte is
    // still due.
    EXPECT_EQ(99, reader.getProgress());  // 4096 * 100 / 4097
    ASSERT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    EXPECT_EQ(100, reader.getProgress());
}

TEST(ZelFileBodyReaderTest, ABlockThatHeldMoreGetsExactlyTheBytesRead) {
    vrtest::TempDir dir;
    writeFile(dir.file("f"), "xyz");
    ZelFileBodyReader reader(VrString(dir.file("f").c_str()), 4096);
    // The block comes in with 100 old bytes. The read must shrink it to 3, or the old tail would
    // be sent as part of the body.
    const std::string old(100, '#');
    VrMemBlock data(old.data(), old.size());
    ASSERT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    EXPECT_EQ("xyz", bytesOf(data));
}

// A cancel takes effect at the next read, although 5904 of the 10000 bytes are still unread, and
// it outlasts a rewind that itself succeeds.
TEST(ZelFileBodyReaderTest, CancelRefusesEveryLaterRead) {
    vrtest::TempDir dir;
    writeFile(dir.file("f"), pattern(10000));
    ZelFileBodyReader reader(VrString(dir.file("f").c_str()), 4096);
    VrMemBlock data;
    ASSERT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    reader.cancel();
    EXPECT_EQ(VrError::eUserCanceled, reader.read(4096, data).getCode());
    EXPECT_EQ(VrError::eUserCanceled, reader.read(4096, data).getCode());
    // A rewind does not bring a cancelled reader back.
    ASSERT_EQ(VrError::eNoError, reader.rewind().getCode());
    EXPECT_EQ(VrError::eUserCanceled, reader.read(4096, data).getCode());
}

TEST(ZelFileBodyReaderTest, AnUnopenableFileIsLoggedAndEndsAtOnce) {
    vrtest::TempDir dir;
    const std::string path = dir.file("missing.zip");
    vrtest::LogCapture log;
    ZelFileBodyReader reader(VrString(path.c_str()), 4096);
    // The constructor cannot return an error, so the log line is the first sign of the failed
    // open.
    EXPECT_TRUE(log.startsWith(
        3, "ZelFileBodyReader::ZelFileBodyReader(const VrString &, uint32): error opening " + path));
    vruint64 size = 7;
    EXPECT_EQ(VrError::eBadState, reader.getSize(size).getCode());
    // On failure the caller's variable keeps its value, so the result code has to be checked
    // before the size is used.
    EXPECT_EQ(7u, size);
    VrMemBlock data;
    // With no file open, a read looks like a normal end. Only getSize tells this case from a
    // finished body.
    EXPECT_EQ(VrError::eEnd, reader.read(4096, data).getCode());
    // Unlike the empty file, which stays at 0, an unopened one counts as finished after its first
    // read.
    EXPECT_EQ(100, reader.getProgress());
}

// An empty path gives the same results as a file that cannot be opened, but is not logged at level
// 3.
TEST(ZelFileBodyReaderTest, AnEmptyPathHasNoSize) {
    vrtest::LogCapture log;
    ZelFileBodyReader reader(VrString(""), 4096);
    vruint64 size = 0;
    EXPECT_EQ(VrError::eBadState, reader.getSize(size).getCode());
    VrMemBlock data;
    EXPECT_EQ(VrError::eEnd, reader.read(4096, data).getCode());
    EXPECT_TRUE(log.messages(3).empty());
}

TEST(ZelFileBodyReaderTest, RewindStartsOverFromTheFirstByte) {
    vrtest::TempDir dir;
    const std::string content = pattern(5000);
    writeFile(dir.file("f"), content);
    ZelFileBodyReader reader(VrString(dir.file("f").c_str()), 4096);
    VrMemBlock data;
    ASSERT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    ASSERT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    // Reading to the end first means the rewind has to clear the end state as well as move the
    // file position.
    ASSERT_EQ(VrError::eEnd, reader.read(4096, data).getCode());
    ASSERT_EQ(VrError::eNoError, reader.rewind().getCode());
    EXPECT_EQ(0, reader.getProgress());
    std::string again;
    while (reader.read(4096, data).getCode() == VrError::eNoError) again += bytesOf(data);
    EXPECT_EQ(content, again);
}

TEST(ZelFileBodyReaderTest, AFileThatGrowsStillGivesItsFirstSize) {
    vrtest::TempDir dir;
    const std::string content = pattern(4097);
    writeFile(dir.file("f"), content);
    ZelFileBodyReader reader(VrString(dir.file("f").c_str()), 4096);
    {
        // The inner scope closes the stream, so the extra bytes are in the file before the first
        // read.
        std::ofstream out(dir.file("f"), std::ios::binary | std::ios::app);
        out << std::string(9000, 'Z');
    }
    vruint64 size = 0;
    ASSERT_EQ(VrError::eNoError, reader.getSize(size).getCode());
    EXPECT_EQ(4097u, size);
    std::string got;
    VrMemBlock data;
    while (reader.read(100000, data).getCode() == VrError::eNoError) got += bytesOf(data);
    // The file now holds 13097 bytes. A reader that went on to the current end of file would have
    // added Z bytes here.
    EXPECT_EQ(content, got);
    EXPECT_EQ(100, reader.getProgress());
}

// A body cut short would leave the request short of its Content-Length: the read fails instead.
TEST(ZelFileBodyReaderTest, AFileThatShrinksFailsTheRead) {
    vrtest::TempDir dir;
    writeFile(dir.file("f"), pattern(10000));
    ZelFileBodyReader reader(VrString(dir.file("f").c_str()), 4096);
    // The reader has already measured 10000 bytes, so the cut to 5000 happens behind its back.
    ASSERT_EQ(0, truncate(dir.file("f").c_str(), 5000));
    VrMemBlock data;
    EXPECT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    EXPECT_EQ(VrError::eNoError, reader.read(4096, data).getCode());
    // What the file still has is delivered first: 5000 - 4096 = 904. Only the read after that
    // finds the promised bytes gone and fails.
    EXPECT_EQ(904u, data.getSize());
    EXPECT_EQ(VrError::eBadState, reader.read(4096, data).getCode());
}

// What the uploader compares the file at the path with before it removes it.
TEST(ZelFileBodyReaderTest, TheOpenedFileIsTheOneMeasured) {
    vrtest::TempDir dir;
    writeFile(dir.file("f"), pattern(3000));
    struct stat before;
    ASSERT_EQ(0, stat(dir.file("f").c_str(), &before));
    ZelFileBodyReader reader(VrString(dir.file("f").c_str()), 4096);
    // Replaced by a new version renamed over it: the reader keeps the first.
    writeFile(dir.file("g"), pattern(10));
    // The rename gives the path to another file. The first one lives on without a name as long as
    // the reader has it open.
    ASSERT_EQ(0, rename(dir.file("g").c_str(), dir.file("f").c_str()));
    struct stat opened;
    ASSERT_TRUE(reader.getOpenedFile(opened));
    // Inode and device together identify a file, so this match shows that the reader looks at its
    // open file and does not look the path up again.
    EXPECT_EQ(before.st_ino, opened.st_ino);
    EXPECT_EQ(before.st_dev, opened.st_dev);
    EXPECT_EQ(3000, opened.st_size);
    vruint64 size = 0;
    ASSERT_EQ(VrError::eNoError, reader.getSize(size).getCode());
    EXPECT_EQ(3000u, size);

    ZelFileBodyReader missing(VrString(dir.file("none").c_str()), 4096);
    EXPECT_FALSE(missing.getOpenedFile(opened));
}

}  // namespace

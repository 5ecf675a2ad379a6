/*
 * Exercises the file reader and the writers of asynchronous buffers, mostly against real files in
 * a temporary directory. A reader is opened and read repeatedly into one reused buffer until it
 * answers eEnd; a file writer is opened, fed buffers that it empties, then closed, discarded or
 * destroyed. The scenarios check contents, lengths and result codes, and also what is left at the
 * path afterwards. Several keep the writer in an inner block, because its destructor does the
 * flushing or removal that is checked after the block.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "JAsyncBufferFile.h"
#include "JAsyncStreamTestUtil.h"
#include "VrTestSupport.h"

using namespace sockets::jscheduler;

namespace {

// Returns the data it was given, so a caller can create the file and keep the expected contents in
// one statement. The "wb" mode empties a file that already exists.
std::string writeFile(const std::string& path, const std::string& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f) {
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    return data;
}

// The prefix is taken out of the size, not added to it: buffer(4096, 4) leaves 4092 bytes for
// payload. Keep the prefix no larger than the size, since a reservation that does not fit is
// refused with eTooLong.
JAsyncBufferPtr buffer(size_t size, size_t prefix = 0) {
    JAsyncBufferPtr b = std::make_shared<JAsyncBuffer>();
    b->allocate(size);
    b->reservePrefix(prefix);
    return b;
}

// Built from pointer and length, so zero bytes in the pattern are kept instead of ending the
// string.
std::string payload(const JAsyncBufferPtr& b) { return std::string(reinterpret_cast<char*>(b->getData()), b->getLength()); }

// Full buffers of the capacity, then what is left.
std::vector<size_t> fullBuffers(size_t fileSize, size_t capacity) {
    // 200000 bytes at a capacity of 4086 give 48 full buffers (196128 bytes) and a last one of
    // 3872. A file size that divides evenly gets no trailing zero entry, and an empty file gives
    // an empty list.
    std::vector<size_t> sizes(fileSize / capacity, capacity);
    if (fileSize % capacity != 0) sizes.push_back(fileSize % capacity);
    return sizes;
}

}  // namespace

TEST(JAsyncBufferFileReader, ReadsWholeBuffersThenEnds) {
    vrtest::TempDir dir;
    struct Case {
        size_t fileSize, bufferSize, prefix;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {4096, 4096, 0, {4096}},          // exactly one buffer: full buffer with 2000, then 2014
        {4092, 4096, 4, {4092}},          // exactly the capacity left by a prefix
        {10000, 4096, 0, {4096, 4096, 1808}},
        {0, 4096, 0, {}},
        // The file is read in larger blocks: buffers stay full across their edges, whatever
        // the capacity, and one larger than a block is filled as well.
        {65536, 4096, 0, fullBuffers(65536, 4096)},
        {200000, 4096, 10, fullBuffers(200000, 4086)},
        {150000, 100000, 0, {100000, 50000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        std::string path = dir.file("f" + std::to_string(c.fileSize));
        std::string data = writeFile(path, vrtest::patternBytes(c.fileSize));
        JAsyncBufferFileReader reader;
        ASSERT_EQ(VrError::eNoError, reader.open(VrString(path.c_str())).getCode());
        vruint64 size = 0;
        EXPECT_EQ(VrError::eNoError, reader.getSize(size).getCode());
        EXPECT_EQ(c.fileSize, size);
        std::vector<size_t> sizes;
        std::string got;
        // The same buffer serves every read of the case and is not reset in between, so each read
        // has to replace what the one before left in it.
        JAsyncBufferPtr b = buffer(c.bufferSize, c.prefix);
        VrResult r;
        while ((r = reader.read(b)).getCode() == VrError::eNoError) {
            sizes.push_back(b->getLength());
            got += payload(b);
        }
        // The last bytes come with eNoError even when they do not fill the buffer, as the 1808 of
        // the 10000 byte file; the end is a separate answer with an empty buffer, and asking again
        // repeats it.
        EXPECT_EQ(VrError::eEnd, r.getCode());
        EXPECT_EQ(0u, b->getLength());
        EXPECT_EQ(VrError::eEnd, reader.read(b).getCode());
        EXPECT_EQ(c.sizes, sizes);
        EXPECT_EQ(data, got);
        // Rewind starts again from the first byte.
        ASSERT_EQ(VrError::eNoError, reader.rewind().getCode());
        // An empty file has no first buffer to compare after the rewind.
        if (c.fileSize != 0) {
            ASSERT_EQ(VrError::eNoError, reader.read(b).getCode());
            EXPECT_EQ(data.substr(0, b->getLength()), payload(b));
        }
        EXPECT_EQ(VrError::eNoError, reader.close().getCode());
    }
}

// Without an open file, calls answer eUnexpected and not eEnd, so a caller cannot take this state
// for an empty file. A failed open leaves the reader in that same state.
TEST(JAsyncBufferFileReader, NotOpenAndMissingFile) {
    JAsyncBufferFileReader reader;
    vruint64 size = 0;
    JAsyncBufferPtr b = buffer(16);
    EXPECT_EQ(VrError::eUnexpected, reader.getSize(size).getCode());
    EXPECT_EQ(VrError::eUnexpected, reader.read(b).getCode());
    EXPECT_EQ(VrError::eUnexpected, reader.rewind().getCode());
    vrtest::TempDir dir;
    VrResult r = reader.open(VrString(dir.file("missing").c_str()));
    EXPECT_TRUE(r.isError());
    // Looks for a fragment only, which leaves the rest of the message free to vary.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned"));
    EXPECT_EQ(VrError::eUnexpected, reader.read(b).getCode());
}

TEST(JAsyncBufferFileReader, ChangeWithinTheSameSecondIsSeen) {
    vrtest::TempDir dir;
    std::string path = dir.file("up.bin");
    writeFile(path, vrtest::patternBytes(10000));
    JAsyncBufferFileReader reader;
    ASSERT_EQ(VrError::eNoError, reader.open(VrString(path.c_str())).getCode());
    JAsyncBufferPtr b = buffer(4096);
    // Takes 4096 of the 10000 bytes, so the next read would still have data to deliver and only
    // the change to the file can stop it.
    ASSERT_EQ(VrError::eNoError, reader.read(b).getCode());
    // Appending changes size and modification time, however soon it happens.
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(nullptr, f);
    fputc('x', f);
    // Closing flushes the byte, so the file has 10001 bytes before the reader looks again.
    fclose(f);
    VrResult r = reader.read(b);
    EXPECT_EQ(VrError::eInUse, r.getCode());
    EXPECT_STREQ("File modified while being uploaded", r.getMessage());
    // The buffer still held the first 4096 bytes; the refusal empties it, so they cannot be taken
    // for new data.
    EXPECT_EQ(0u, b->getLength());
}

TEST(JAsyncBufferFileWriter, WritesAndConsumes) {
    vrtest::TempDir dir;
    std::string path = dir.file("down.bin");
    {
        JAsyncBufferFileWriter writer;
        ASSERT_EQ(VrError::eNoError, writer.open(VrString(path.c_str())).getCode());
        std::string expected;
        // A full buffer, a short one, an empty one and a single byte: 4096 + 100 + 0 + 1 = 4197.
        // The empty write is a success that adds nothing.
        for (size_t n : {4096u, 100u, 0u, 1u}) {
            // The 8 extra bytes are reserved as prefix, leaving a capacity of 4096. No prefix is
            // added, so the reserved gap must not show up in the file.
            JAsyncBufferPtr b = buffer(4096 + 8, 8);
            std::string bytes = vrtest::patternBytes(n);
            memcpy(b->getData(), bytes.data(), n);
            b->setLength(n);
            // Starts at a value none of the writes can produce, so the empty write passes only if
            // it really sets the count to 0.
            vruint64 written = 99;
            ASSERT_EQ(VrError::eNoError, writer.write(b, written).getCode());
            EXPECT_EQ(n, written);
            EXPECT_EQ(0u, b->getLength());
            expected += bytes;
        }
        EXPECT_EQ(4197u, writer.getBytesWritten());
        EXPECT_EQ(VrError::eNoError, writer.close().getCode());
        // Compared after the close, since bytes may sit in the stream's buffer until then.
        EXPECT_EQ(expected, vrtest::readFile(path));
    }
    EXPECT_EQ(0, access(path.c_str(), F_OK));  // it got bytes: kept
}

TEST(JAsyncBufferFileWriter, WithoutAByteTheFileIsRemoved) {
    vrtest::TempDir dir;
    std::string path = dir.file("empty.bin");
    {
        JAsyncBufferFileWriter writer;
        ASSERT_EQ(VrError::eNoError, writer.open(VrString(path.c_str())).getCode());
        // The file exists from the open on, not from the first write; going out of scope without a
        // byte written takes it away again.
        EXPECT_EQ(0, access(path.c_str(), F_OK));
    }
    EXPECT_NE(0, access(path.c_str(), F_OK));
    // An existing file is truncated.
    writeFile(path, "old contents");
    {
        // This writer is never closed explicitly: its destructor has to bring the three bytes to
        // the file.
        JAsyncBufferFileWriter writer;
        ASSERT_EQ(VrError::eNoError, writer.open(VrString(path.c_str())).getCode());
        JAsyncBufferPtr b = buffer(16);
        memcpy(b->getData(), "new", 3);
        b->setLength(3);
        vruint64 written = 0;
        ASSERT_EQ(VrError::eNoError, writer.write(b, written).getCode());
    }
    EXPECT_EQ("new", vrtest::readFile(path));
}

TEST(JAsyncBufferFileWriter, AFullDiskIsReportedAtTheLatestByClose) {
    vrtest::TempDir dir;
    const std::string device = dir.file("full");
    if (!vrtest::makeFullDevice(device)) GTEST_SKIP() << "cannot make a device node here";
    JAsyncBufferFileWriter writer;
    ASSERT_EQ(VrError::eNoError, writer.open(VrString(device.c_str())).getCode());
    // Small writes stay in the stream's buffer and seem to succeed; the flush at close fails.
    JAsyncBufferPtr b = buffer(16);
    memcpy(b->getData(), "data", 4);
    b->setLength(4);
    vruint64 written = 0;
    VrResult w = writer.write(b, written);
    VrResult c = writer.close();
    // Whether the error shows at the write or at the close depends on buffering, so either is
    // accepted. If the close reports it, the code must be eDiskFull.
    EXPECT_TRUE(w.isError() || c.isError());
    if (c.isError()) {
        EXPECT_EQ(VrError::eDiskFull, c.getCode()) << c.getMessage();
    }
}

// Removing an unwritten file is limited to a path that still names the regular file the writer
// opened there. A device node, a symbolic link and a replaced file each break that condition in a
// different way.
TEST(JAsyncBufferFileWriter, OnlyTheRegularFileItMadeIsRemoved) {
    vrtest::TempDir dir;
    // A device that received no byte stays: unlinking it would take the node away.
    const std::string device = dir.file("full");
    if (vrtest::makeFullDevice(device)) {
        {
            JAsyncBufferFileWriter writer;
            ASSERT_EQ(VrError::eNoError, writer.open(VrString(device.c_str())).getCode());
        }
        struct stat st;
        // lstat examines the path itself and does not follow a link, so this sees what really
        // stands there.
        ASSERT_EQ(0, lstat(device.c_str(), &st));
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // A link to a file: the link and its target stay.
    const std::string target = dir.file("target"), link = dir.file("link");
    writeFile(target, "kept");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    {
        JAsyncBufferFileWriter writer;
        ASSERT_EQ(VrError::eNoError, writer.open(VrString(link.c_str())).getCode());
    }
    // access follows links, so this succeeds only while the link exists and leads to an existing
    // file.
    EXPECT_EQ(0, access(link.c_str(), F_OK));
    EXPECT_EQ(0, access(target.c_str(), F_OK));
    // A file put at the path after the open is not the writer's to remove.
    const std::string path = dir.file("replaced");
    {
        JAsyncBufferFileWriter writer;
        ASSERT_EQ(VrError::eNoError, writer.open(VrString(path.c_str())).getCode());
        // The writer still has the unlinked file open, so its inode cannot be reused and the new
        // file at the same path is distinguishable from it.
        ASSERT_EQ(0, unlink(path.c_str()));
        writeFile(path, "someone else's");
    }
    EXPECT_EQ("someone else's", vrtest::readFile(path));
}

// Bytes known to be wrong go with their file, written or not; a file put at the path since
// stays, as does a second discard's nothing.
TEST(JAsyncBufferFileWriter, DiscardRemovesTheFileItWrote) {
    vrtest::TempDir dir;
    const std::string path = dir.file("wrong.bin");
    writeFile(path, "old contents");
    {
        JAsyncBufferFileWriter writer;
        ASSERT_EQ(VrError::eNoError, writer.open(VrString(path.c_str())).getCode());
        JAsyncBufferPtr b = buffer(16);
        memcpy(b->getData(), "wrong", 5);
        b->setLength(5);
        vruint64 written = 0;
        ASSERT_EQ(VrError::eNoError, writer.write(b, written).getCode());
        // Unlike destruction, discard removes the file although it got bytes, and although a file
        // was at the path before the open.
        writer.discard();
        EXPECT_NE(0, access(path.c_str(), F_OK));
        writeFile(path, "someone else's");
        // The first discard ended the writer's claim to the path. Neither this call nor the
        // destructor at the end of the block may touch the new file.
        writer.discard();
    }
    EXPECT_EQ("someone else's", vrtest::readFile(path));
    const std::string replaced = dir.file("replaced.bin");
    JAsyncBufferFileWriter writer;
    ASSERT_EQ(VrError::eNoError, writer.open(VrString(replaced.c_str())).getCode());
    ASSERT_EQ(0, unlink(replaced.c_str()));
    writeFile(replaced, "someone else's");
    // Here the file is swapped before the first discard, so the claim is still open and only a
    // check of the file's identity can spare the new one.
    writer.discard();
    EXPECT_EQ("someone else's", vrtest::readFile(replaced));
}

TEST(JAsyncBufferDummyWriter, SwallowsEverything) {
    JAsyncBufferDummyWriter writer;
    JAsyncBufferPtr b = buffer(64, 4);
    b->setLength(50);
    ASSERT_EQ(VrError::eNoError, b->addPrefix("ab", 2).getCode());
    vruint64 written = 0;
    EXPECT_EQ(VrError::eNoError, writer.write(b, written).getCode());
    // The 2 prefix bytes are not committed by the test, yet the writer counts them with the
    // payload: 50 + 2. The 2 reserved bytes left unused are not counted.
    EXPECT_EQ(52u, written);
    EXPECT_EQ(0u, b->getLength());
}

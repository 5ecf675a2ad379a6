/*
 * Exercises VrFile on real files in a temporary folder and checks the result codes, some of the
 * messages and what is on disk afterwards. Content is prepared by writeText and existence is
 * checked by present, which use the standard library and lstat directly, so VrFile is not judged
 * by its own answers there. Tests of an open object follow the order open, optional setBufferSize,
 * then read, write or seek, then close, and they also check that calls outside that order are
 * refused. The last two tests cover the operations that take a path and need no open object.
 */
#include "VrFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "VrTestSupport.h"

namespace {

// The stream is flushed and closed by its destructor when the function returns, so the content is
// complete before a test opens the same path. Binary mode and trunc make the file hold exactly the
// given bytes, whatever was there before.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// lstat does not follow a symbolic link, so a link counts as present even when its target is
// missing.
bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Collects the rest of the file from the current position in pieces of up to 64 bytes. The caller
// must have opened the file with read access.
std::string readAll(VrFile& file) {
    std::string out;
    char buffer[64];
    for (;;) {
        bool eof = false;
        size_t n = 0;
        // A failed read ends the loop and what was gathered so far is returned, so a test sees an
        // error as content that is too short.
        if (file.read(buffer, sizeof(buffer), &eof, &n).isError()) break;
        out.append(buffer, n);
        // The bytes are appended before this check because the last piece can arrive together with
        // eof. The test for n == 0 stops the loop if a read succeeds without giving data or eof.
        if (eof || n == 0) break;
    }
    return out;
}

// access x disposition: whether the open succeeds on a missing file and on a file holding
// "old", and what the file holds afterwards.
struct OpenCase {
    vrint32 access;
    vrint32 disposition;
    // Where this is eNoError the test also expects the file to exist after the open; for another
    // code it must still be absent.
    VrResultCode onMissing;
    VrResultCode onExisting;
    const char* contentAfterExisting;  // NULL: not checked
};

TEST(VrFile, OpenModeTable) {
    // As the rows show, disposition 1 creates a file and refuses an existing one, 2 creates or
    // empties, 3 needs an existing file, and 4 opens or creates while keeping the content.
    // Creation and emptying do not depend on write access: eRead with 2 turns "old" into an empty
    // file, and so does access 0.
    const OpenCase cases[] = {
        {VrFile::eRead, 1, VrError::eNoError, VrError::eExists, "old"},
        {VrFile::eRead, 2, VrError::eNoError, VrError::eNoError, ""},
        {VrFile::eRead, 3, VrError::eNotFound, VrError::eNoError, "old"},
        {VrFile::eRead, 4, VrError::eNoError, VrError::eNoError, "old"},
        {0, 2, VrError::eNoError, VrError::eNoError, ""},
        {VrFile::eWrite, 1, VrError::eNoError, VrError::eExists, "old"},
        {VrFile::eWrite, 2, VrError::eNoError, VrError::eNoError, ""},
        {VrFile::eWrite, 3, VrError::eNotFound, VrError::eNoError, "old"},
        {VrFile::eWrite, 4, VrError::eNoError, VrError::eNoError, "old"},
        {VrFile::eReadWrite, 1, VrError::eNoError, VrError::eExists, "old"},
        {VrFile::eReadWrite, 2, VrError::eNoError, VrError::eNoError, ""},
        {VrFile::eReadWrite, 3, VrError::eNotFound, VrError::eNoError, "old"},
        {VrFile::eReadWrite, 4, VrError::eNoError, VrError::eNoError, "old"},
    };
    vrtest::TempDir dir;
    int i = 0;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "access " << c.access << " disposition " << c.disposition);
        std::string missing = dir.file("missing" + std::to_string(i));
        // The index is raised here, after both names are built, so the two files of a case share a
        // number and no case meets files left by an earlier one.
        std::string existing = dir.file("existing" + std::to_string(i++));
        writeText(existing, "old");
        {
            VrFile file;
            EXPECT_EQ(c.onMissing, file.open(missing.c_str(), c.access, c.disposition, 0).getCode());
            // Checked while the VrFile is still in scope: the open itself must create the file,
            // without waiting for a write or a close. A refused open must leave nothing behind.
            EXPECT_EQ(c.onMissing == VrError::eNoError, present(missing));
        }
        {
            VrFile file;
            VrResult r = file.open(existing.c_str(), c.access, c.disposition, 0);
            EXPECT_EQ(c.onExisting, r.getCode());
            if (c.onExisting == VrError::eExists) {
                EXPECT_STREQ("VrFile::open() - file already exists.", r.getMessage());
            }
            // Disposition 2 has emptied the file and 1 was refused, so "old" can be read back just
            // for 3 and 4, and then only with the read bit set in access.
            if (r.isSuccess() && (c.access & VrFile::eRead) != 0 && c.disposition >= 3) {
                EXPECT_EQ("old", readAll(file));
            }
        }
        // Compared after the block has ended, when the VrFile is gone. A refused open must have
        // left "old" intact.
        EXPECT_EQ(c.contentAfterExisting, vrtest::readFile(existing));
    }
}

TEST(VrFile, OpenFailures) {
    vrtest::TempDir dir;
    VrFile file;
    EXPECT_EQ(VrError::ePreconditionFailed, file.open("", VrFile::eRead, 4, 0).getCode());
    VrResult r = file.open(dir.file("none").c_str(), VrFile::eRead, 3, 0);
    // The same object is used for one failing open after another; a failure must not leave it in a
    // state that blocks the next try.
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    EXPECT_STREQ("VrFile::open() - file does not exist.", r.getMessage());
    EXPECT_FALSE(present(dir.file("none")));
    // fopen failures carry EIO whatever errno says.
    r = file.open(dir.file("no/such/folder").c_str(), VrFile::eWrite, 2, 0);
    EXPECT_EQ(VrError::eIOError, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Method \"fopen()\" returned CRT error [5]"));
    EXPECT_FALSE(file.isOpen());

    // After three failures the object still opens normally. The next line then tries a second path
    // while the first is open, which is refused instead of closing the first silently.
    ASSERT_EQ(VrError::eNoError, file.open(dir.file("x").c_str(), VrFile::eReadWrite, 2, 0).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, file.open(dir.file("y").c_str(), VrFile::eRead, 4, 0).getCode());
    EXPECT_EQ(VrError::eNoError, file.close().getCode());
    // Closing an object that is already closed succeeds, so callers can close without asking
    // isOpen first.
    EXPECT_EQ(VrError::eNoError, file.close().getCode());
}

TEST(VrFile, ClosedFileRefusesEveryOperation) {
    VrFile file;
    char b[4];
    vruint64 size = 7;
    VrString line;
    EXPECT_EQ(VrError::ePreconditionFailed, file.read(b, sizeof(b), NULL, NULL).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, file.write(b, sizeof(b), NULL).getCode());
    // Even a seek that would not move the position is refused without an open file.
    EXPECT_EQ(VrError::ePreconditionFailed, file.seek(0, 0).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, file.getSize(size).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, file.readLine(line).getCode());
}

TEST(VrFile, ReadWriteAppendAndSeek) {
    vrtest::TempDir dir;
    std::string path = dir.file("f");
    writeText(path, "0123456789");
    VrFile file;
    // Read and write on an existing file: reads start at 0, writes go to the end.
    ASSERT_EQ(VrError::eNoError, file.open(path.c_str(), VrFile::eReadWrite, 3, 0).getCode());
    char buffer[100];
    bool eof = false;
    size_t n = 0;
    // A length of zero is a wrong parameter, not an empty success, so a caller cannot confuse it
    // with the end of the file.
    EXPECT_EQ(VrError::eBadParameter, file.read(buffer, 0, &eof, &n).getCode());
    ASSERT_EQ(VrError::eNoError, file.read(buffer, 4, &eof, &n).getCode());
    EXPECT_EQ("0123", std::string(buffer, n));
    EXPECT_FALSE(eof);
    size_t written = 0;
    // Written straight after a read, with no seek between. The read stopped at offset 4, yet "ab"
    // lands behind the ten digits and overwrites nothing.
    ASSERT_EQ(VrError::eNoError, file.write("ab", 2, &written).getCode());
    EXPECT_EQ(2u, written);
    ASSERT_EQ(VrError::eNoError, file.seek(0, VrFile::eSeekStart).getCode());
    // Asking for more than is left is a success: 12 of the 100 bytes arrive and eof is set in the
    // same call. The earlier read of 4 from 10 left eof false.
    ASSERT_EQ(VrError::eNoError, file.read(buffer, 100, &eof, &n).getCode());
    EXPECT_EQ("0123456789ab", std::string(buffer, n));
    EXPECT_TRUE(eof);
    // Offsets from the end are negative to go back: 12 - 3 = 9, so reading starts at the digit 9.
    ASSERT_EQ(VrError::eNoError, file.seek(-3, VrFile::eSeekEnd).getCode());
    ASSERT_EQ(VrError::eNoError, file.read(buffer, 100, &eof, &n).getCode());
    EXPECT_EQ("9ab", std::string(buffer, n));
    vruint64 size = 0;
    ASSERT_EQ(VrError::eNoError, file.getSize(size).getCode());
    EXPECT_EQ(12u, size);
    // A position before the start of the file is reported as an I/O error, not as a bad parameter.
    EXPECT_EQ(VrError::eIOError, file.seek(-100, VrFile::eSeekStart).getCode());
}

TEST(VrFile, WriteThroughReachesTheFileAtOnce) {
    vrtest::TempDir dir;
    std::string through = dir.file("through"), buffered = dir.file("buffered");
    VrFile a, b;
    ASSERT_EQ(VrError::eNoError, a.open(through.c_str(), VrFile::eWrite, 2, VrFile::eWriteThrough).getCode());
    ASSERT_EQ(VrError::eNoError, b.open(buffered.c_str(), VrFile::eWrite, 2, 0).getCode());
    ASSERT_EQ(VrError::eNoError, a.write("hello", 5, NULL).getCode());
    ASSERT_EQ(VrError::eNoError, b.write("hello", 5, NULL).getCode());
    // Both files are still open here. The five bytes of the first can already be read through its
    // path, while those of the second wait in the buffer until close.
    EXPECT_EQ("hello", vrtest::readFile(through));
    EXPECT_EQ("", vrtest::readFile(buffered));
    ASSERT_EQ(VrError::eNoError, b.close().getCode());
    EXPECT_EQ("hello", vrtest::readFile(buffered));
}

// A larger buffer holds writes of more than a file system block until it is full or closed;
// it is given only to an open stream, and again after a reopen.
TEST(VrFile, LargerBufferHoldsWritesUntilFullOrClosed) {
    vrtest::TempDir dir;
    std::string path = dir.file("big");
    VrFile file;
    // The order of the refusals matters to callers: without an open stream even a valid size fails
    // with ePreconditionFailed, and eBadParameter for zero is seen once the file is open.
    EXPECT_EQ(VrError::ePreconditionFailed, file.setBufferSize(65536).getCode());
    ASSERT_EQ(VrError::eNoError, file.open(path.c_str(), VrFile::eWrite, 2, 0).getCode());
    EXPECT_EQ(VrError::eBadParameter, file.setBufferSize(0).getCode());
    ASSERT_EQ(VrError::eNoError, file.setBufferSize(65536).getCode());
    const std::string block(16384, 'b');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(VrError::eNoError, file.write(block.data(), block.size(), NULL).getCode());
    // Three blocks make 49152 bytes, less than the 65536 of the buffer, so nothing has reached the
    // file yet.
    EXPECT_EQ("", vrtest::readFile(path));
    ASSERT_EQ(VrError::eNoError, file.write(block.data(), block.size(), NULL).getCode());
    // The fourth block fills the buffer exactly and these four bytes no longer fit. Whichever of
    // the two writes triggers the flush, 65536 bytes are then in the file and "tail" is still held
    // back until close.
    ASSERT_EQ(VrError::eNoError, file.write("tail", 4, NULL).getCode());
    EXPECT_EQ(4 * block.size(), vrtest::readFile(path).size());
    ASSERT_EQ(VrError::eNoError, file.close().getCode());
    EXPECT_EQ(block + block + block + block + "tail", vrtest::readFile(path));

    ASSERT_EQ(VrError::eNoError, file.open(path.c_str(), VrFile::eReadWrite, 3, 0).getCode());
    // The buffer is set before the first read, as it was before the first write above. NULL for
    // eof in the read below shows that this output is optional.
    ASSERT_EQ(VrError::eNoError, file.setBufferSize(4096).getCode());
    char head[4] = {0};
    size_t n = 0;
    ASSERT_EQ(VrError::eNoError, file.read(head, sizeof(head), NULL, &n).getCode());
    EXPECT_EQ("bbbb", std::string(head, n));
}

TEST(VrFile, ReadLine) {
    vrtest::TempDir dir;
    std::string path = dir.file("lines");
    // The explicit length carries the zero byte after b into the file; built from the pointer
    // alone, the text would end there.
    writeText(path, std::string("a\r\n\nb\0c\nlast", 13));
    VrFile file;
    ASSERT_EQ(VrError::eNoError, file.open(path.c_str(), VrFile::eRead, 3, 0).getCode());
    // The line feed is removed but a carriage return stays. An empty line is a success with empty
    // text, so it differs from the end of the file. The third line holds a zero byte, and as a C
    // string it ends at "b". The last line needs no line feed.
    const char* expected[] = {"a\r", "", "b", "last"};
    VrString line;
    for (const char* e : expected) {
        ASSERT_EQ(VrError::eNoError, file.readLine(line).getCode());
        EXPECT_STREQ(e, line.c_str());
    }
    VrResult end = file.readLine(line);
    EXPECT_EQ(VrError::eEnd, end.getCode());
    EXPECT_STREQ("VrFile::readLine() - End of file reached", end.getMessage());
    // The end has its own code, and line is emptied, so a loop that ignores the code does not
    // handle "last" twice.
    EXPECT_STREQ("", line.c_str());
}

TEST(VrFile, StaticOperations) {
    vrtest::TempDir dir;
    std::string normal = dir.file("normal"), readOnly = dir.file("ro"), missing = dir.file("missing");
    writeText(normal, "12345");
    writeText(readOnly, "x");
    chmod(readOnly.c_str(), 0444);

    // exists gives its answer as a plain code that is yes, no or an error, so a caller that tests
    // for non-zero alone would mix them up. isReadOnly further down wraps its answer in a result
    // object.
    EXPECT_EQ(VrStatus::eYes, VrFile::exists(normal.c_str()));
    EXPECT_EQ(VrStatus::eNo, VrFile::exists(missing.c_str()));
    EXPECT_EQ(VrError::ePreconditionFailed, VrFile::exists(""));

    vruint64 size = 0;
    EXPECT_EQ(VrError::eNoError, VrFile::getFileSize(normal.c_str(), size).getCode());
    EXPECT_EQ(5u, size);
    VrResult r = VrFile::getFileSize(missing.c_str(), size);
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    // The message comes from open, which shows that the size is obtained by opening the file. That
    // open must not create the missing path, hence the check below.
    EXPECT_NE(nullptr, strstr(r.getMessage(), "VrFile::open() - file does not exist."));
    EXPECT_FALSE(present(missing));

    // Starts at a value that no call here yields, so the 1 must have been written by
    // getAttributes. The expected values are 1 for a normal file, 64 for a read-only one and 8 for
    // a folder.
    vruint32 attributes = 99;
    EXPECT_EQ(VrError::eNoError, VrFile::getAttributes(normal.c_str(), attributes).getCode());
    EXPECT_EQ(1u, attributes);
    EXPECT_EQ(VrError::eNoError, VrFile::getAttributes(readOnly.c_str(), attributes).getCode());
    EXPECT_EQ(64u, attributes);
    EXPECT_EQ(VrError::eNoError, VrFile::getAttributes(dir.path().c_str(), attributes).getCode());
    EXPECT_EQ(8u, attributes);
    r = VrFile::getAttributes(missing.c_str(), attributes);
    EXPECT_EQ(VrError::eNotFound, r.getCode());
    // The previous call left 8, so a failing call sets the output to 0 instead of leaving it
    // alone.
    EXPECT_EQ(0u, attributes);
    EXPECT_NE(nullptr, strstr(r.getMessage(), "\"_wstat()\""));

    EXPECT_EQ(VrStatus::eYes, VrFile::isReadOnly(readOnly.c_str()).getCode());
    EXPECT_EQ(VrStatus::eNo, VrFile::isReadOnly(normal.c_str()).getCode());

    // POSIX unlink asks for write permission on the folder, not on the file, so the system call
    // alone would delete this file. The refusal has to come from VrFile.
    EXPECT_EQ(VrError::eNoAccess, VrFile::remove(readOnly.c_str()).getCode());
    EXPECT_TRUE(present(readOnly));
    // A missing file gives eNoAccess here, whereas getFileSize and getAttributes report eNotFound
    // for the same path.
    EXPECT_EQ(VrError::eNoAccess, VrFile::remove(missing.c_str()).getCode());
    EXPECT_EQ(VrError::eNoError, VrFile::remove(normal.c_str()).getCode());
    EXPECT_FALSE(present(normal));
    EXPECT_EQ(VrError::ePreconditionFailed, VrFile::remove("").getCode());
}

TEST(VrFile, FileTimes) {
    vrtest::TempDir dir;
    std::string path = dir.file("t");
    writeText(path, "x");
    // utimensat takes the access time first and the modification time second. The two differ so
    // that swapped outputs would be noticed.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    VrTimeValue creation, access, write;
    ASSERT_EQ(VrError::eNoError, VrFile::getFileTimes(path.c_str(), &creation, &access, &write).getCode());
    EXPECT_EQ(1000000000, access.getSeconds());
    EXPECT_EQ(1200000000, write.getSeconds());
    EXPECT_GT(creation.getSeconds(), 1200000000);  // the status change of utimensat itself
    ASSERT_EQ(VrError::eNoError, VrFile::getFileTimes(path.c_str(), NULL, NULL, NULL).getCode());

    VrTimeValue untouched(42);
    EXPECT_EQ(VrError::eNotFound, VrFile::getFileTimes(dir.file("no").c_str(), &untouched, NULL, NULL).getCode());
    // Unlike getAttributes, a failing getFileTimes leaves the caller's value as it was.
    EXPECT_EQ(42, untouched.getSeconds());
}

}  // namespace

/*
 * Checks VrLogFile on real files in a temporary directory. Creating a file truncates it and writes
 * a UTF-8 byte order mark, while opening needs an existing file and appends without a second mark.
 * The files are read back while still open, so each write has to reach the file before it returns.
 * The parameterised Restart test covers openOrCreate, which picks between the two by the size of
 * the old log.
 */
#include "VrLogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "VrTestSupport.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// calling test carries on.
void writeBytes(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

TEST(LogFile, CreateWritesTheMarkThenLines)
{
    vrtest::TempDir dir;
    std::string path = dir.file("a.log");
    VrLogFile file;
    ASSERT_TRUE(file.create(path.c_str()));
    EXPECT_EQ(kBom, vrtest::readFile(path));
    EXPECT_EQ(3, file.getSize());
    EXPECT_TRUE(file.write("one", true));
    // The single-argument form ends the line too, as the text read back below shows.
    file.write("two");
    EXPECT_TRUE(file.write("three", false));
    EXPECT_EQ(kBom + "one\ntwo\nthree", vrtest::readFile(path));
    // 3 bytes of mark, then 4 + 4 + 5 for the two ended lines and the unended "three".
    EXPECT_EQ(static_cast<vrint64>(kBom.size() + 13), file.getSize());
    EXPECT_TRUE(file.close());
    // Closing a file that is already closed also succeeds.
    EXPECT_TRUE(file.close());
    EXPECT_EQ(0, file.getSize());
}

TEST(LogFile, CreateTruncatesAnExistingFile)
{
    vrtest::TempDir dir;
    std::string path = dir.file("a.log");
    writeBytes(path, "old content\n");
    VrLogFile file;
    ASSERT_TRUE(file.create(path.c_str()));
    EXPECT_TRUE(file.write("new", true));
    EXPECT_EQ(kBom + "new\n", vrtest::readFile(path));
}

TEST(LogFile, OpenAppendsWithoutAMark)
{
    vrtest::TempDir dir;
    std::string path = dir.file("a.log");
    {
        // The inner scope destroys the first object before the same path is opened again, as two
        // separate runs would.
        VrLogFile first;
        ASSERT_TRUE(first.create(path.c_str()));
        first.write("run one", true);
    }
    VrLogFile second;
    ASSERT_TRUE(second.open(path.c_str()));
    EXPECT_TRUE(second.write("run two", true));
    EXPECT_EQ(kBom + "run one\nrun two\n", vrtest::readFile(path));
}

TEST(LogFile, RefusalsLeaveNoFile)
{
    vrtest::TempDir dir;
    std::string missing = dir.file("missing.log");
    VrLogFile file;
    // Opening must not create the file; that is left to create().
    EXPECT_FALSE(file.open(missing.c_str()));
    EXPECT_FALSE(exists(missing));
    EXPECT_FALSE(file.open(NULL));
    EXPECT_FALSE(file.create(NULL));
    EXPECT_FALSE(file.create(dir.file("no/such/dir.log").c_str()));
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.write("text", true));
    EXPECT_EQ(0, file.getSize());

    ASSERT_TRUE(file.create(dir.file("b.log").c_str()));
    EXPECT_FALSE(file.write(NULL, true));
    // Empty text is refused outright, so not even the newline is written and the file keeps only
    // its mark.
    EXPECT_FALSE(file.write("", true));
    EXPECT_EQ(kBom, vrtest::readFile(dir.file("b.log")));
}

TEST(LogFile, WriteErrorAnswersFalse)
{
    vrtest::TempDir dir;
    const std::string device = dir.file("full");
    // Making a device node usually needs extra privileges, so the test is skipped where that
    // fails.
    if (!vrtest::makeFullDevice(device)) GTEST_SKIP() << "cannot make a device node here";
    VrLogFile file;
    // A full device accepts the open and fails every flush with ENOSPC.
    if (!file.open(device.c_str())) GTEST_SKIP() << "the device does not open";
    EXPECT_FALSE(file.write("line", true));
    EXPECT_FALSE(file.write("line", true));
}

struct RestartCase {
    const char* name;
    // When false, no file is prepared and size is not used.
    bool existing;
    off_t size;
    bool restarted;
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restart, StartsAfreshOnlyPast5MiB)
{
    const RestartCase& c = GetParam();
    vrtest::TempDir dir;
    std::string path = dir.file("zelupload.log");
    if (c.existing) {
        writeBytes(path, kBom + "old\n");
        // Sets the exact size without writing megabytes: growing the file pads it with zero bytes
        // after the old text. For the small case 7 is the length it already has, 3 for the mark
        // and 4 for "old\n".
        ASSERT_EQ(0, truncate(path.c_str(), c.size));
    }
    std::shared_ptr<VrLogFile> file = VrLogFile::openOrCreate(path.c_str());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new", true));
    std::string bytes = vrtest::readFile(path);
    if (c.restarted || !c.existing) {
        EXPECT_EQ(kBom + "new\n", bytes);
    } else {
        // An appended log grows by the four bytes of "new\n", with its old start intact and no new
        // mark.
        EXPECT_EQ(static_cast<size_t>(c.size) + 4, bytes.size());
        EXPECT_EQ(kBom + "old\n", bytes.substr(0, 7));
        EXPECT_EQ("new\n", bytes.substr(bytes.size() - 4));
    }
}

// 5 MiB is 5 * 1024 * 1024 = 5242880 bytes. That exact size is still appended to; one byte more
// starts the log afresh.
INSTANTIATE_TEST_SUITE_P(Sizes, Restart,
                         ::testing::Values(RestartCase{"missing", false, 0, false},
                                           RestartCase{"small", true, 7, false},
                                           RestartCase{"exactly_5MiB", true, 5242880, false},
                                           RestartCase{"one_byte_past", true, 5242881, true},
                                           RestartCase{"far_past", true, 6000000, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

TEST(LogFileRestart, NoFileWhenNothingCanBeCreated)
{
    vrtest::TempDir dir;
    EXPECT_FALSE(VrLogFile::openOrCreate(dir.file("no/such/dir.log").c_str()));
    EXPECT_FALSE(VrLogFile::openOrCreate(NULL));
}

}  // namespace

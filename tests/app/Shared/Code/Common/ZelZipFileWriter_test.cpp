// The zip writer: the exact bytes of a one-member archive, member offsets, streamed members equal
// to one-shot deflate, archives that unzip and python's zipfile accept, the limits of the format,
// and failures that keep what was written intact.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "VrFileSizeLimitTestUtil.h"
#include "VrTestSupport.h"
#include "ZelZipFileWriter.h"

namespace {

typedef ZelZipFileWriter::ZipBuffer ZipBuffer;

// An empty string gives a buffer of size 0 with nothing copied, which RefusalsWriteNothing uses as
// an empty member.
std::shared_ptr<ZipBuffer> bufferOf(const std::string& bytes) {
    std::shared_ptr<ZipBuffer> b = ZipBuffer::create(static_cast<vruint32>(bytes.size()));
    if (!bytes.empty()) memcpy(b->bytes(), bytes.data(), bytes.size());
    return b;
}

// Reads four little-endian bytes: 50 4b 03 04 gives 0x04034b50. Each char goes through vruint8
// first, as a signed char from 0x80 up would spread its sign over the higher bytes, and the upper
// two are widened before the shift so that it cannot overflow an int. The caller keeps at + 4
// within the string.
vruint32 le32(const std::string& s, size_t at) {
    return static_cast<vruint8>(s[at]) | static_cast<vruint8>(s[at + 1]) << 8 |
           static_cast<vruint32>(static_cast<vruint8>(s[at + 2])) << 16 |
           static_cast<vruint32>(static_cast<vruint8>(s[at + 3])) << 24;
}
// The two-byte form of le32: 14 00 gives 20.
vruint16 le16(const std::string& s, size_t at) {
    return static_cast<vruint16>(static_cast<vruint8>(s[at]) | static_cast<vruint8>(s[at + 1]) << 8);
}

// The raw deflate of the whole input in one call, as the one-shot form of the format does it.
std::string oneShotDeflate(const std::string& in) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    // Window bits of -15 ask for raw deflate without zlib's header and checksum, the form a zip
    // member holds. Level, memory level and strategy affect the output bytes, so they must agree
    // with the writer's for the byte comparisons to hold.
    EXPECT_EQ(Z_OK, deflateInit2(&z, -1, 8, -15, 8, 0));
    // Room for the worst case lets a single Z_FINISH call reach Z_STREAM_END, even for random
    // input that grows.
    std::string out(compressBound(static_cast<uLong>(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Compressible text from a fixed seed, so every run gets the same bytes and a shorter text is a
// prefix of a longer one. The last word is cut to give exactly n bytes.
std::string textBytes(size_t n) {
    std::string s;
    const char* words[] = {"upload ", "meeting ", "recording ", "json ", "\n", "archive ", "{\"a\": 1} "};
    std::mt19937 rng(7);
    while (s.size() < n) s += words[rng() % 7];
    s.resize(n);
    return s;
}

// Bytes that deflate can hardly shrink, repeatable for a given seed; each takes the low eight bits
// of one generator output.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Returns the wait status of system, not the bare exit code; only 0, meaning success, is compared.
int run(const std::string& command) { return system(command.c_str()); }

// Quotes one shell argument. The text must not contain a single quote itself, since none is
// escaped.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// unzip and python's zipfile both read the archive and find these members with these bytes.
void expectReadable(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& members,
                    const std::string& scratch) {
    // Testing mode checks each member's CRC without extracting. The helper needs unzip and python3
    // on the path.
    EXPECT_EQ(0, run("unzip -tqq " + quote(archive) + " >/dev/null")) << archive;
    std::string script = scratch + "/check.py";
    {
        // The inner block closes the stream, so the whole script is on disk before python runs it.
        std::ofstream py(script);
        // testzip gives None when every CRC matches; a failed assert makes python exit with an
        // error, which run then reports as non-zero.
        py << "import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "assert z.testzip() is None\n"
              "print('\\n'.join(i.filename for i in z.infolist()))\n";
    }
    std::string listing = scratch + "/names.txt";
    EXPECT_EQ(0, run("python3 " + quote(script) + " " + quote(archive) + " > " + quote(listing)));
    // The names are listed in central directory order, so this checks the members' order as well
    // as their names.
    std::string expectedNames;
    for (const auto& m : members) expectedNames += m.first + "\n";
    EXPECT_EQ(expectedNames, vrtest::readFile(listing));
    std::string out = scratch + "/out";
    // The output folder is made anew on each call, so files of an earlier archive cannot stand in
    // for missing ones.
    ASSERT_EQ(0, run("rm -rf " + quote(out) + " && mkdir " + quote(out) + " && unzip -qq " + quote(archive) +
                     " -d " + quote(out)));
    // Compared as a boolean so that a mismatch prints the member's name and not up to 20 MiB of
    // content.
    for (const auto& m : members) EXPECT_TRUE(vrtest::readFile(out + "/" + m.first) == m.second) << m.first;
}

class ZelZipFileWriterTest : public ::testing::Test {
protected:
    std::string folder() { return dir.path() + "/"; }
    vrtest::TempDir dir;
};

TEST_F(ZelZipFileWriterTest, AbcArchiveByteForByte) {
    ZelZipFileWriter writer(folder(), "a.zip", 8);
    ASSERT_EQ(VrError::eNoError, writer.addFile("a.txt", bufferOf("abc")).getCode());
    EXPECT_NE(0, access(dir.file("a.zip").c_str(), F_OK)) << "not before write";
    ASSERT_EQ(VrError::eNoError, writer.write().getCode());
    // A successful write leaves only the final name behind; the part file is gone.
    EXPECT_NE(0, access(dir.file("a.zip.part").c_str(), F_OK));

    std::string zip = vrtest::readFile(dir.file("a.zip"));
    std::string data = oneShotDeflate("abc");
    // Fixed bytes check the helper itself, on which the other comparisons rest.
    EXPECT_EQ(std::string("\x4b\x4c\x4a\x06\x00", 5), data);
    // Local header 30 + 5, data 5, central header 46 + 5 and end record 22 make 113 bytes, with no
    // room for extra fields or padding.
    ASSERT_EQ(35 + data.size() + 51 + 22, zip.size());
    // Local header.
    EXPECT_EQ(0x04034b50u, le32(zip, 0));
    // Deflate needs format version 2.0, written as 20. The zero flags mean a plain ASCII name and
    // sizes held in this header, not in a descriptor after the data.
    EXPECT_EQ(20, le16(zip, 4));
    EXPECT_EQ(0, le16(zip, 6));
    EXPECT_EQ(8, le16(zip, 8));
    // The CRC is taken over the uncompressed "abc". Bytes 10 to 13 before it are the clock's time
    // and date, so they are not compared here.
    EXPECT_EQ(0x352441C2u, le32(zip, 14));
    EXPECT_EQ(data.size(), le32(zip, 18));
    EXPECT_EQ(3u, le32(zip, 22));
    EXPECT_EQ(5, le16(zip, 26));
    EXPECT_EQ(0, le16(zip, 28));
    EXPECT_EQ("a.txt", zip.substr(30, 5));
    EXPECT_EQ(data, zip.substr(35, data.size()));
    // Central directory header.
    size_t c = 35 + data.size();
    EXPECT_EQ(0x02014b50u, le32(zip, c));
    EXPECT_EQ(10, static_cast<vruint8>(zip[c + 4]));
    EXPECT_EQ(0, static_cast<vruint8>(zip[c + 5]));
    // The central header has the extra "made by" field at offset 4, which shifts the shared 26
    // bytes from 4 in the local header to 6 here.
    EXPECT_EQ(zip.substr(4, 26), zip.substr(c + 6, 26)) << "the local header's fields";
    EXPECT_EQ(0, le16(zip, c + 32));
    EXPECT_EQ(0, le16(zip, c + 34));
    EXPECT_EQ(0, le16(zip, c + 36));
    EXPECT_EQ(0u, le32(zip, c + 38));
    // The offset of the member's local header; the first member starts the archive.
    EXPECT_EQ(0u, le32(zip, c + 42));
    EXPECT_EQ("a.txt", zip.substr(c + 46, 5));
    // End record.
    size_t e = c + 51;
    EXPECT_EQ(0x06054b50u, le32(zip, e));
    EXPECT_EQ(0, le16(zip, e + 4));
    EXPECT_EQ(0, le16(zip, e + 6));
    // The members on this disk and the members in total, equal because the archive is not split.
    EXPECT_EQ(1, le16(zip, e + 8));
    EXPECT_EQ(1, le16(zip, e + 10));
    // The directory is one header of 46 bytes plus the five of the name, and it starts right after
    // the data, at 35 + 5 = 40.
    EXPECT_EQ(51u, le32(zip, e + 12));
    EXPECT_EQ(35 + data.size(), le32(zip, e + 16));
    // With no archive comment the end record is exactly the last 22 bytes, which the other tests
    // rely on to find it.
    EXPECT_EQ(0, le16(zip, e + 20));
    expectReadable(dir.file("a.zip"), {{"a.txt", "abc"}}, dir.path());
}

TEST_F(ZelZipFileWriterTest, SecondOffsetStoredMethodAndNamesAsGiven) {
    ZelZipFileWriter writer(folder(), "b.zip", 8);
    ASSERT_EQ(VrError::eNoError, writer.addFile("one.json", bufferOf("{\"x\":1}")).getCode());
    ASSERT_EQ(VrError::eNoError, writer.addFile("two", bufferOf("second")).getCode());
    ASSERT_EQ(VrError::eNoError, writer.write().getCode());
    std::string zip = vrtest::readFile(dir.file("b.zip"));
    // The fixed header, the eight characters of "one.json" and the compressed size at offset 18
    // give the place where the second member must begin.
    vruint32 firstLength = 30 + 8 + le32(zip, 18);
    EXPECT_EQ(0x04034b50u, le32(zip, firstLength));
    EXPECT_EQ("two", zip.substr(firstLength + 30, 3));
    // Offset 16 of the end record holds the start of the central directory.
    size_t cd = le32(zip, zip.size() - 22 + 16);
    EXPECT_EQ(0u, le32(zip, cd + 42));
    // The next central header follows the first one's 46 bytes and its name, as there is no extra
    // field or comment.
    size_t second = cd + 46 + 8;
    EXPECT_EQ(firstLength, le32(zip, second + 42));

    // Method 0 keeps the bytes as they are and needs only version 1.0 (10). The data follows at
    // 31, after the header and a one-letter name.
    ZelZipFileWriter stored(folder(), "s.zip", 0);
    ASSERT_EQ(VrError::eNoError, stored.addFile("s", bufferOf("stored")).getCode());
    ASSERT_EQ(VrError::eNoError, stored.write().getCode());
    std::string s = vrtest::readFile(dir.file("s.zip"));
    EXPECT_EQ(10, le16(s, 4));
    EXPECT_EQ(0, le16(s, 8));
    EXPECT_EQ("stored", s.substr(31, 6));
    expectReadable(dir.file("s.zip"), {{"s", "stored"}}, dir.path());
}

// Bit 11 tells readers the name is UTF-8; without it they decode it as CP437. A Latin-1 name
// is no UTF-8: flagged, it would make strict readers refuse the whole archive.
TEST_F(ZelZipFileWriterTest, NonAsciiNamesCarryTheUtf8Flag) {
    const std::string cafe = "caf\xc3\xa9.json", kanji = "\xe6\x97\xa5\xe6\x9c\xac.txt", latin1 = "caf\xe9.txt";
    ZelZipFileWriter writer(folder(), "u.zip", 8);
    ASSERT_EQ(VrError::eNoError, writer.addFile(cafe, bufferOf("{}")).getCode());
    ASSERT_EQ(VrError::eNoError, writer.addFile("plain", bufferOf("ascii")).getCode());
    ASSERT_EQ(VrError::eNoError, writer.addFile(kanji, bufferOf("nihon")).getCode());
    ASSERT_EQ(VrError::eNoError, writer.addFile(latin1, bufferOf("latin")).getCode());
    ASSERT_EQ(VrError::eNoError, writer.write().getCode());
    std::string zip = vrtest::readFile(folder() + "u.zip");
    // Local headers, then central headers, in member order.
    std::vector<vruint16> local, central;
    // Looks for the signatures at every offset, which works because these names and contents are
    // tiny and do not hold them. The flags sit at 6 in a local header and at 8 in a central one.
    for (size_t at = 0; at + 4 <= zip.size(); ++at) {
        if (le32(zip, at) == 0x04034b50) local.push_back(le16(zip, at + 6));
        if (le32(zip, at) == 0x02014b50) central.push_back(le16(zip, at + 8));
    }
    // 0x0800 is bit 11. The accented and the Japanese name carry it; the ASCII name and the
    // Latin-1 name do not.
    EXPECT_EQ((std::vector<vruint16>{0x0800, 0, 0x0800, 0}), local);
    EXPECT_EQ((std::vector<vruint16>{0x0800, 0, 0x0800, 0}), central);
    // python's zipfile, which follows the format, gives the names back as written.
    std::string script = dir.path() + "/names.py", listing = dir.path() + "/names.txt";
    {
        std::ofstream py(script);
        // The names are written as UTF-8 bytes straight to the buffer, so the result does not
        // depend on the locale's encoding.
        py << "import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "assert z.testzip() is None\n"
              "sys.stdout.buffer.write(b''.join(i.filename.encode('utf-8') + b'=' + z.read(i) + b'\\n'"
              " for i in z.infolist()))\n";
    }
    ASSERT_EQ(0, run("python3 " + quote(script) + " " + quote(folder() + "u.zip") + " > " + quote(listing)));
    // The Latin-1 byte E9 read as CP437 is U+0398.
    EXPECT_EQ(cafe + "={}\nplain=ascii\n" + kanji + "=nihon\ncaf\xce\x98.txt=latin\n", vrtest::readFile(listing));
}

// The cases sit on both sides of each limit: ED 9F passes and ED A0 fails at the surrogates, F4 8F
// passes and F4 90 fails at U+10FFFF. Lead bytes alone do not decide; after E0, ED, F0 and F4 the
// second byte has a narrower range than usual.
TEST(ZelZipFileWriterUtf8Test, WellFormedAsRfc3629HasIt) {
    struct Case {
        const char* bytes;
        bool utf8;
    } cases[] = {
        {"", true},
        {"plain.json", true},
        {"caf\xc3\xa9", true},                 // U+00E9
        {"\xe6\x97\xa5", true},                 // U+65E5
        {"\xf0\x9f\x8e\xa4", true},             // U+1F3A4
        {"\xef\xbf\xbf", true},                 // U+FFFF
        {"\xf4\x8f\xbf\xbf", true},             // U+10FFFF
        {"\xed\x9f\xbf", true},                 // U+D7FF, below the surrogates
        {"\xee\x80\x80", true},                 // U+E000, above them
        {"caf\xe9.txt", false},                 // Latin-1
        {"\xc0\xaf", false},                    // overlong "/"
        {"\xc1\xbf", false},                    // overlong U+007F
        {"\xe0\x80\xaf", false},                // overlong in three bytes
        {"\xe0\x9f\xbf", false},                // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", false},            // overlong U+FFFF
        {"\xed\xa0\x80", false},                // U+D800, a surrogate
        {"\xed\xbf\xbf", false},                // U+DFFF
        {"\xf4\x90\x80\x80", false},            // U+110000
        {"\xf5\x80\x80\x80", false},            // lead byte past F4
        {"\xff", false},
        {"\x80", false},                        // a continuation byte alone
        {"\xc3", false},                        // cut short
        {"\xe6\x97", false},
        {"\xc3\x28", false},                    // no continuation byte
        {"\xf0\x9f\x8e", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.utf8, ZelZipFileWriter::isUtf8(c.bytes)) << testing::PrintToString(c.bytes);
}

TEST_F(ZelZipFileWriterTest, RefusalsWriteNothing) {
    ZelZipFileWriter writer(folder(), "r.zip", 8);
    // An archive without members is refused, not written empty.
    EXPECT_EQ(VrError::ePreconditionFailed, writer.write().getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, writer.addFile("", bufferOf("x")).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, writer.addFile("x", std::shared_ptr<ZipBuffer>()).getCode());
    EXPECT_EQ(VrError::ePreconditionFailed, writer.addFile("x", bufferOf("")).getCode());
    // An empty file given by descriptor is refused just like the empty buffer above.
    int empty = open(dir.file("empty").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(VrError::ePreconditionFailed, writer.addFile("x", empty).getCode());
    close(empty);
    // The name's length is a 16-bit field, so 65535 is the longest and this is one over.
    EXPECT_EQ(VrError::eTooLong, writer.addFile(std::string(65536, 'n'), bufferOf("x")).getCode());
    // The constructor takes any method; an unsupported one is reported only when a member is
    // added.
    ZelZipFileWriter bzip2(folder(), "r.zip", 12);
    EXPECT_EQ(VrError::eBadParameter, bzip2.addFile("x", bufferOf("x")).getCode());
    // None of the refused members counted, so there is still nothing to write.
    EXPECT_EQ(VrError::ePreconditionFailed, writer.write().getCode());
    EXPECT_NE(0, access(dir.file("r.zip").c_str(), F_OK));
    EXPECT_NE(0, access(dir.file("r.zip.part").c_str(), F_OK));
}

TEST_F(ZelZipFileWriterTest, StreamedMembersEqualOneShotDeflate) {
    // Lengths from a single byte to 20 MiB, with one just under and one just over 256 KiB, so that
    // a file read in pieces ends both on and off round boundaries.
    const size_t sizes[] = {1, 3, 1000, 65536, 256 * 1024 - 1, 256 * 1024 + 1, 1000003, 20u << 20};
    std::vector<std::pair<std::string, std::string>> members;
    ZelZipFileWriter streamed(folder(), "streamed.zip", 8);
    ZelZipFileWriter oneShot(folder(), "oneshot.zip", 8);
    unsigned seed = 1;
    for (size_t size : sizes) {
        for (int kind = 0; kind < 2; ++kind) {
            // Each random member gets a seed of its own, so no two share their bytes.
            std::string bytes = kind == 0 ? textBytes(size) : randomBytes(size, seed++);
            std::string name = (kind == 0 ? "text" : "random") + std::to_string(size);
            std::string path = dir.file("in-" + name);
            { std::ofstream(path, std::ios::binary) << bytes; }
            int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            // The descriptor stays the caller's. It is closed right after this call and long
            // before write, so addFile must have read the whole file by the time it returns.
            ASSERT_EQ(VrError::eNoError, streamed.addFile(name, fd).getCode()) << name;
            close(fd);
            ASSERT_EQ(VrError::eNoError, oneShot.addFile(name, bufferOf(bytes)).getCode()) << name;
            members.emplace_back(name, bytes);
        }
    }
    ASSERT_EQ(VrError::eNoError, streamed.write().getCode());
    ASSERT_EQ(VrError::eNoError, oneShot.write().getCode());
    std::string a = vrtest::readFile(dir.file("streamed.zip"));
    std::string b = vrtest::readFile(dir.file("oneshot.zip"));
    ASSERT_EQ(a.size(), b.size());
    // Member by member: the same header fields (but the clock's time and date) and data, and the
    // data is what one deflate call over the whole member gives.
    size_t at = 0;
    for (const auto& m : members) {
        ASSERT_EQ(0x04034b50u, le32(a, at));
        // The first ten bytes are signature, version, flags and method. The comparison resumes at
        // 14, past time and date, with the CRC, the sizes, the lengths and the name, because the
        // two archives may be written at different seconds.
        EXPECT_EQ(a.substr(at, 10), b.substr(at, 10));
        EXPECT_EQ(a.substr(at + 14, 16 + m.first.size()), b.substr(at + 14, 16 + m.first.size()));
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(m.second.data()), static_cast<uInt>(m.second.size())),
                  le32(a, at + 14));
        // The compressed size leads from one member to the next: the data starts after the header
        // and name, and the next local header follows it directly. A wrong size makes the
        // signature check at the top stop the walk.
        vruint32 compressed = le32(a, at + 18);
        size_t data = at + 30 + m.first.size();
        EXPECT_TRUE(a.compare(data, compressed, oneShotDeflate(m.second)) == 0) << m.first;
        EXPECT_TRUE(a.compare(data, compressed, b, data, compressed) == 0) << m.first;
        at = data + compressed;
    }
    expectReadable(dir.file("streamed.zip"), members, dir.path());
    expectReadable(dir.file("oneshot.zip"), members, dir.path());
}

TEST_F(ZelZipFileWriterTest, StaleArchiveAndPartAreReplacedWhole) {
    // Much longer than the new archive, so any old bytes left behind would show in the size check
    // below.
    std::string stale(100000, 'z');
    { std::ofstream(dir.file("c.zip")) << stale; }
    { std::ofstream(dir.file("c.zip.part")) << stale; }
    // A link in the part's place is replaced, never written through.
    { std::ofstream(dir.file("victim")) << "victim"; }
    ZelZipFileWriter writer(folder(), "c.zip", 8);
    ASSERT_EQ(VrError::eNoError, writer.addFile("m", bufferOf("member")).getCode());
    // Until write, the old archive is untouched.
    EXPECT_EQ(stale, vrtest::readFile(dir.file("c.zip")));
    ASSERT_EQ(VrError::eNoError, writer.write().getCode());
    // The new archive is little over 100 bytes; a part that was not emptied first would keep the
    // length of the stale one.
    EXPECT_LT(vrtest::readFile(dir.file("c.zip")).size(), 200u);
    expectReadable(dir.file("c.zip"), {{"m", "member"}}, dir.path());

    // The part's name now leads to another file. Opening it without removing the link first would
    // overwrite the victim.
    ASSERT_EQ(0, symlink(dir.file("victim").c_str(), dir.file("d.zip.part").c_str()));
    ZelZipFileWriter linked(folder(), "d.zip", 8);
    ASSERT_EQ(VrError::eNoError, linked.addFile("m", bufferOf("member")).getCode());
    ASSERT_EQ(VrError::eNoError, linked.write().getCode());
    EXPECT_EQ("victim", vrtest::readFile(dir.file("victim")));
    expectReadable(dir.file("d.zip"), {{"m", "member"}}, dir.path());
}

TEST_F(ZelZipFileWriterTest, UnfinishedPartIsRemovedAndLostPartFails) {
    {
        ZelZipFileWriter writer(folder(), "u.zip", 8);
        ASSERT_EQ(VrError::eNoError, writer.addFile("m", bufferOf("member")).getCode());
        // The part exists from the first added member; leaving the scope without write must delete
        // it.
        EXPECT_EQ(0, access(dir.file("u.zip.part").c_str(), F_OK));
    }
    EXPECT_NE(0, access(dir.file("u.zip.part").c_str(), F_OK));

    // Members written before the part vanished are not silently dropped.
    ZelZipFileWriter writer(folder(), "v.zip", 8);
    ASSERT_EQ(VrError::eNoError, writer.addFile("m", bufferOf("member")).getCode());
    // Takes the part away behind the writer's back. Starting a fresh one for the next member would
    // give a valid archive that lacks "m", so both calls must fail instead.
    ASSERT_EQ(0, unlink(dir.file("v.zip.part").c_str()));
    EXPECT_EQ(VrError::eIOError, writer.addFile("n", bufferOf("next")).getCode());
    EXPECT_EQ(VrError::eIOError, writer.write().getCode());
    EXPECT_NE(0, access(dir.file("v.zip").c_str(), F_OK));
}

TEST_F(ZelZipFileWriterTest, MemberThatCannotBeWrittenIsOverwrittenAndCutOff) {
    // Random bytes, because text would shrink below the file size limit and the member would fit.
    std::string big = randomBytes(300000, 99);
    ZelZipFileWriter writer(folder(), "f.zip", 8);
    ASSERT_EQ(VrError::eNoError, writer.addFile("first", bufferOf("first member")).getCode());

    VrResultCode code = 0;
    // The limit stops the file partway through the member, after some of its bytes are already in
    // the part.
    ASSERT_TRUE(vrtest::withFileSizeLimit(200000, [&] { code = writer.addFile("big", bufferOf(big)).getCode(); }));
    EXPECT_EQ(VrError::eIOError, code);
    // The failed member is not counted, so the directory will not list it.
    EXPECT_EQ(1u, writer.memberCount());

    // With the limit lifted, the writer goes on from the end of "first", over the remains of the
    // failed member.
    ASSERT_EQ(VrError::eNoError, writer.addFile("third", bufferOf("third member")).getCode());
    ASSERT_EQ(VrError::eNoError, writer.write().getCode());
    EXPECT_LT(vrtest::readFile(dir.file("f.zip")).size(), 1000u) << "the failed member's bytes are cut off";
    expectReadable(dir.file("f.zip"), {{"first", "first member"}, {"third", "third member"}}, dir.path());
}

TEST_F(ZelZipFileWriterTest, FormatLimits) {
    ZelZipFileWriter writer(folder(), "l.zip", 0);
    // A low limit makes the size and offset checks reachable without gigabytes of data. Method 0
    // keeps the sizes exact.
    writer.setOffsetLimitForTesting(100);
    // A member larger than the limit, then offsets past it.
    EXPECT_EQ(VrError::eTooLong, writer.addFile("c", bufferOf(std::string(101, 'c'))).getCode());
    // 30 + 1 + 60 = 91 bytes from offset 0, so the refused member before it took no space.
    ASSERT_EQ(VrError::eNoError, writer.addFile("a", bufferOf(std::string(60, 'a'))).getCode());   // 0 to 91
    // Only the start of a member counts against the limit: 91 is below 100, though the member ends
    // at 91 + 30 + 1 + 9 = 131.
    ASSERT_EQ(VrError::eNoError, writer.addFile("b", bufferOf(std::string(9, 'b'))).getCode());    // 91 to 131
    // This one would start at 131, past the limit.
    EXPECT_EQ(VrError::eTooLong, writer.addFile("c", bufferOf("c")).getCode());
    // The central directory would start at 131 too, and its offset has to fit the same limit.
    EXPECT_EQ(VrError::eTooLong, writer.write().getCode());

    ZelZipFileWriter many(folder(), "m.zip", 0);
    for (vruint32 i = 0; i < ZelZipFileWriter::kMaxMembers; ++i)
        ASSERT_EQ(VrError::eNoError, many.addFile(std::to_string(i), bufferOf("x")).getCode()) << i;
    // The refused member does not spoil the archive; the ones already added can still be written.
    EXPECT_EQ(VrError::eTooMany, many.addFile("one too many", bufferOf("x")).getCode());
    ASSERT_EQ(VrError::eNoError, many.write().getCode());
    std::string zip = vrtest::readFile(dir.file("m.zip"));
    // The total in the end record is a 16-bit field, and this is its largest value.
    EXPECT_EQ(65535, le16(zip, zip.size() - 22 + 10));
    EXPECT_EQ(0, run("unzip -tqq " + quote(dir.file("m.zip")) + " >/dev/null"));
}

// A date packs as (year - 1980) * 512 + month * 32 + day, so 1980-01-01 is 0 + 32 + 1 = 33. Years
// outside 1980 to 2107 move the whole date to the nearest end: 1979-12-31 becomes 1980-01-01, not
// the last day of 1980.
TEST(ZelZipRecordsTest, DosDateAndTimeClamp) {
    ZelZipFileWriter::LocalFileHeader h;
    struct Case {
        vruint32 year, month, day;
        vruint16 date;
    } cases[] = {
        {1980, 1, 1, 33},
        {2026, 12, 17, static_cast<vruint16>(46 * 512 + 12 * 32 + 17)},
        {2107, 12, 31, static_cast<vruint16>(127 * 512 + 12 * 32 + 31)},
        {1979, 12, 31, 33},
        {1970, 1, 1, 33},
        {2108, 1, 1, static_cast<vruint16>(127 * 512 + 12 * 32 + 31)},
    };
    for (const Case& c : cases) {
        h.setLastModDate(c.year, c.month, c.day);
        EXPECT_EQ(c.date, h.date) << c.year;
    }
    // Seconds are stored halved, so 59 becomes 29 and the format resolves two seconds.
    h.setLastModTime(23, 59, 59);
    EXPECT_EQ(23 * 2048 + 59 * 32 + 29, h.time);
    h.setCompressionMethod(0);
    EXPECT_EQ(10, h.versionNeeded);
    h.setCompressionMethod(12);
    EXPECT_EQ(10, h.versionNeeded);
    EXPECT_EQ(12, h.method);
    h.setFileName("abc");
    h.setExtraField("xy");
    // The fixed 30 bytes plus three for the name and two for the extra field.
    EXPECT_EQ(35u, h.getSize());
    ZelZipFileWriter::CentralDirectoryHeader c;
    c.setFileName("abc");
    c.comment = "note";
    EXPECT_EQ(46u + 3 + 4, c.getSize());
    // The computed size must match the serialized bytes, or the directory size and offsets based
    // on it would be wrong.
    EXPECT_EQ(c.getSize(), c.serialize()->size);
    ZelZipFileWriter::CentralDirectoryEnd e;
    EXPECT_EQ(22u, e.getSize());
}

}  // namespace

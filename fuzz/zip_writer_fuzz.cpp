// Members taken from the input are written with the zip writer (from memory and streamed from a
// file) and read back: end record, central directory, local headers and inflated data must give
// every member unchanged.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZelZipFileWriter.h"

namespace {

struct Member {
    std::string name;
    std::string data;
    bool streamed;
};

uint32_t le32(const std::string& s, size_t at) {
    if (at + 4 > s.size()) abort();
    // The upper bytes are widened to unsigned before the shift; as a plain int, a byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t at) {
    if (at + 2 > s.size()) abort();
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

std::string inflateRaw(const std::string& in, size_t expected) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    // Negative window bits select raw deflate, without the zlib header and trailer, which is how
    // zip members are stored.
    if (inflateInit2(&z, -15) != Z_OK) abort();
    // The spare byte lets output that is one byte too long show up as a mismatch in the caller;
    // anything longer cannot reach Z_STREAM_END.
    std::string out(expected + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    // Leftover input means the recorded compressed size is larger than the deflate stream.
    if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.avail_in != 0) abort();
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Made once per process and shared by all runs, which write the same a.zip in it. The closing
// slash matters because the file name is simply appended.
const std::string& scratch() {
    static std::string dir = [] {
        char pattern[] = "/tmp/zip_writer_fuzz.XXXXXX";
        if (mkdtemp(pattern) == NULL) abort();
        return std::string(pattern) + "/";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Member> members;
    size_t at = 0;
    uint32_t method = size > 0 && (data[0] & 1) ? 0 : 8;
    if (size > 0) ++at;
    while (at + 3 <= size && members.size() < 16) {
        // One byte gives both name length and source: 0x85 is 133, so the name has 133 % 24 + 1 =
        // 14 bytes and the set top bit means streamed.
        size_t nameLength = 1 + data[at] % 24;
        bool streamed = data[at] & 0x80;
        size_t dataLength = 1 + (data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (at + nameLength > size) break;
        Member m;
        m.name.assign(reinterpret_cast<const char*>(data + at), nameLength);
        at += nameLength;
        // With 4 bytes "abcd" left and a dataLength of 10, the member becomes "abcdabcdab".
        size_t take = dataLength < size - at ? dataLength : size - at;
        // Short inputs repeat what they have, so long and compressible members occur too.
        std::string chunk(reinterpret_cast<const char*>(data + at), take);
        at += take;
        // An empty chunk would keep the filling loop below from ever ending.
        if (chunk.empty()) chunk = "x";
        while (m.data.size() < dataLength) m.data += chunk;
        m.data.resize(dataLength);
        m.streamed = streamed;
        members.push_back(m);
    }
    if (members.empty()) return 0;

    ZelZipFileWriter writer(scratch(), "a.zip", method);
    for (const Member& m : members) {
        VrResult r;
        if (m.streamed) {
            int fd = memfd_create("member", MFD_CLOEXEC);
            if (fd < 0 || write(fd, m.data.data(), m.data.size()) != static_cast<ssize_t>(m.data.size())) abort();
            r = writer.addFile(m.name, fd);
            // Closed before writer.write() runs, so the writer cannot count on this descriptor
            // staying open after addFile. It was also handed over with its offset at the end of
            // the data.
            close(fd);
        } else {
            auto buffer = ZelZipFileWriter::ZipBuffer::create(static_cast<vruint32>(m.data.size()));
            memcpy(buffer->bytes(), m.data.data(), m.data.size());
            r = writer.addFile(m.name, buffer);
        }
        if (r.isError()) abort();
    }
    if (writer.write().isError()) abort();

    std::ifstream in(scratch() + "a.zip", std::ios::binary);
    std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (zip.size() < 22) abort();
    // Assumes an end record without a comment, so it must be exactly the last 22 bytes.
    size_t end = zip.size() - 22;
    if (le32(zip, end) != 0x06054b50u || le16(zip, end + 8) != members.size() || le16(zip, end + 10) != members.size())
        abort();
    size_t cd = le32(zip, end + 16);
    // The central directory must touch the end record, with no gap or overlap.
    if (cd + le32(zip, end + 12) != end) abort();
    for (const Member& m : members) {
        if (le32(zip, cd) != 0x02014b50u) abort();
        uint16_t nameLength = le16(zip, cd + 28);
        if (zip.compare(cd + 46, nameLength, m.name) != 0 || nameLength != m.name.size()) abort();
        size_t local = le32(zip, cd + 42);
        // The 26 bytes from version needed to extra length are laid out alike in both headers, but
        // start two bytes later in the central one. Comparing them in one go demands that streamed
        // members, too, carry their real CRC and sizes in the local header.
        if (le32(zip, local) != 0x04034b50u || zip.compare(local + 4, 26, zip, cd + 6, 26) != 0) abort();
        if (zip.compare(local + 30, nameLength, m.name) != 0) abort();
        uint16_t memberMethod = le16(zip, cd + 10);
        uint32_t crc = le32(zip, cd + 16), compressed = le32(zip, cd + 20), plain = le32(zip, cd + 24);
        if (plain != m.data.size() || memberMethod != method) abort();
        // Data is taken from right behind the name, so an extra field in the local header would
        // break the comparison.
        std::string stored = zip.substr(local + 30 + nameLength, compressed);
        std::string out = memberMethod == 8 ? inflateRaw(stored, plain) : stored;
        if (out != m.data) abort();
        if (crc != crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()))) abort();
        cd += 46 + nameLength;
    }
    // Each step skips only the fixed 46 bytes and the name, so extra fields, comments or surplus
    // entries would leave cd off the end record.
    if (cd != end) abort();
    return 0;
}

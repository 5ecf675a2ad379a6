/*
 * Writes a zip archive member by member into a part file and gives it its final name at the end.
 * addFile wraps a memory block or a descriptor in a Source, and addMember writes the member's data
 * first and its local header afterwards into the gap left before it, when CRC and sizes are known.
 * Each success adds a central header to _members and moves _end; a failed member changes neither,
 * so the next one overwrites its bytes. write() must come last: it puts the central directory and
 * end record at _end, then renames the part file.
 */
#include "ZelZipFileWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <new>

#include "VrTime.h"

namespace {

const size_t kChunk = 256 * 1024;

// Zip numbers are little-endian; writing byte by byte makes this independent of the host. The
// returned pointer is the place for the next field, so calls chain.
vruint8* put16(vruint8* p, vruint16 v) {
    p[0] = static_cast<vruint8>(v);
    p[1] = static_cast<vruint8>(v >> 8);
    return p + 2;
}

// The signature 0x04034b50 comes out as the bytes 50 4B 03 04.
vruint8* put32(vruint8* p, vruint32 v) {
    p[0] = static_cast<vruint8>(v);
    p[1] = static_cast<vruint8>(v >> 8);
    p[2] = static_cast<vruint8>(v >> 16);
    p[3] = static_cast<vruint8>(v >> 24);
    return p + 4;
}

vruint8* putBytes(vruint8* p, const std::string& s) {
    if (!s.empty()) memcpy(p, s.data(), s.size());
    return p + s.size();
}

// Writes at a given offset without using the descriptor's own position, which lets addMember write
// data before the header. A partial write goes on where it stopped: after 60 of 100 bytes, the
// other 40 go to offset + 60. A write of 0 bytes counts as failure, as the loop would otherwise
// never end.
bool writeAll(int fd, const void* data, size_t size, vruint64 offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<vruint64>(n);
    }
    return true;
}

// The caller passes errno straight after the failing call, before a close or another call can
// change it.
VrResult ioError(const char* what, const std::string& path, int errnum) {
    return VrResult(VrError::eIOError, "%s %s: %s", what, path.c_str(), strerror(errnum));
}

}  // namespace

// ---- member sources

class ZelZipFileWriter::Source {
public:
    virtual ~Source() {}
    // The next bytes (size 0 at the end); false when reading failed (errno set).
    virtual bool next(const vruint8*& data, size_t& size) = 0;
    // Back to the first byte, so that a member whose compression failed can be read again and
    // stored.
    virtual bool rewind() = 0;
};

// Hands out the whole block as one piece, then size 0. The bytes are not copied and must outlive
// the source.
class ZelZipFileWriter::MemorySource : public Source {
public:
    MemorySource(const vruint8* data, size_t size) : _data(data), _size(size), _done(false) {}
    bool next(const vruint8*& data, size_t& size) override {
        data = _data;
        size = _done ? 0 : _size;
        _done = true;
        return true;
    }
    bool rewind() override {
        _done = false;
        return true;
    }

private:
    const vruint8* _data;
    size_t _size;
    bool _done;
};

// Reads a file in pieces of at most 256 KiB. pread leaves the descriptor's position alone, and the
// descriptor stays the caller's to close.
class ZelZipFileWriter::FileSource : public Source {
public:
    FileSource(int fd, vruint64 size)
        : _fd(fd), _size(size), _offset(0), _short(false), _buffer(new (std::nothrow) vruint8[kChunk]) {}
    // To be asked before next, which reads into the buffer without testing it.
    bool ok() const { return _buffer != nullptr; }
    // The file ended before its size: it shrank while it was read.
    bool cameShort() const { return _short; }
    bool next(const vruint8*& data, size_t& size) override {
        data = _buffer.get();
        size = 0;
        // Exactly the size taken at open: bytes written since are no part of this member.
        if (_offset >= _size) return true;
        vruint64 left = _size - _offset;
        // A size of 600000 is asked for as 262144, 262144 and 75712 bytes.
        size_t want = left < kChunk ? static_cast<size_t>(left) : kChunk;
        for (;;) {
            ssize_t n = pread(_fd, _buffer.get(), want, static_cast<off_t>(_offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            // The file ended although bytes are still due. pread sets no errno for this, so
            // ENODATA gives the error message a reason, and _short lets addFile return eIncomplete
            // instead.
            if (n == 0) {
                _short = true;
                errno = ENODATA;
                return false;
            }
            // A short read is passed on as it is; the next call continues at the new offset.
            size = static_cast<size_t>(n);
            _offset += static_cast<vruint64>(n);
            return true;
        }
    }
    bool rewind() override {
        _offset = 0;
        return true;
    }

private:
    int _fd;
    vruint64 _size;
    vruint64 _offset;
    bool _short;
    std::unique_ptr<vruint8[]> _buffer;
};

// ---- buffers and records

std::shared_ptr<ZelZipFileWriter::ZipBuffer> ZelZipFileWriter::ZipBuffer::create(vruint32 size) {
    std::shared_ptr<ZipBuffer> buffer(new (std::nothrow) ZipBuffer());
    if (!buffer) return buffer;
    buffer->size = size;
    vruint8* bytes = new (std::nothrow) vruint8[size ? size : 1];
    if (bytes == NULL) return std::shared_ptr<ZipBuffer>();
    // The memory is an array, so the shared pointer needs a deleter that uses delete[].
    buffer->data.reset(bytes, std::default_delete<vruint8[]>());
    return buffer;
}

// fixedSize counts the fixed fields after the signature: seven of 2 bytes and three of 4 bytes
// make 26. getSize adds the signature's 4.
ZelZipFileWriter::LocalFileHeader::LocalFileHeader()
    : signature(0x04034b50), versionNeeded(20), flags(0), method(8), time(0), date(0), crc32(0), compressedSize(0),
      uncompressedSize(0), fixedSize(26) {}

ZelZipFileWriter::LocalFileHeader::~LocalFileHeader() {}

void ZelZipFileWriter::LocalFileHeader::setCrc32(vruint32 crc) { crc32 = crc; }
void ZelZipFileWriter::LocalFileHeader::setCompressedSize(vruint32 size) { compressedSize = size; }
void ZelZipFileWriter::LocalFileHeader::setUncompressedSize(vruint32 size) { uncompressedSize = size; }
void ZelZipFileWriter::LocalFileHeader::setFileName(const ByteString& name) { fileName = name; }
void ZelZipFileWriter::LocalFileHeader::setExtraField(const ByteString& extra) { extraField = extra; }

// Keeps the version needed in step with the method: 10 for stored, 20 for deflated. Another method
// leaves the version as it was.
void ZelZipFileWriter::LocalFileHeader::setCompressionMethod(vrint32 m) {
    method = static_cast<vruint16>(m);
    if (m == 0) versionNeeded = 10;
    else if (m == 8) versionNeeded = 20;
}

void ZelZipFileWriter::LocalFileHeader::setLastModTime(vruint16 raw) { time = raw; }

// Packs 5 bits of hours, 6 of minutes and 5 of two-second units: 13:45:30 gives 13 * 2048 + 45 *
// 32 + 15 = 28079. An odd second is rounded down.
void ZelZipFileWriter::LocalFileHeader::setLastModTime(vruint32 hour, vruint32 minute, vruint32 second) {
    time = static_cast<vruint16>(hour * 2048 + minute * 32 + second / 2);
}

void ZelZipFileWriter::LocalFileHeader::setLastModDate(vruint16 raw) { date = raw; }

void ZelZipFileWriter::LocalFileHeader::setLastModDate(vruint32 year, vruint32 month, vruint32 day) {
    // The field counts 7 bits of years from 1980: (year - 1980) * 512 wraps outside that span.
    if (year < 1980) {
        year = 1980, month = 1, day = 1;
    } else if (year > 2107) {
        year = 2107, month = 12, day = 31;
    }
    // 17 May 2024 gives 44 * 512 + 5 * 32 + 17 = 22705.
    date = static_cast<vruint16>((year - 1980) * 512 + month * 32 + day);
}

// A 9-byte name without an extra field gives 26 + 4 + 9 = 39 bytes.
vruint32 ZelZipFileWriter::LocalFileHeader::getSize() const {
    return fixedSize + 4 + static_cast<vruint32>(fileName.size() + extraField.size());
}

// The 26 bytes that both header kinds share, in file order. The lengths are cut to 16 bits, which
// is why addMember refuses longer names.
vruint8* ZelZipFileWriter::LocalFileHeader::putCommon(vruint8* p) const {
    p = put16(p, versionNeeded);
    p = put16(p, flags);
    p = put16(p, method);
    p = put16(p, time);
    p = put16(p, date);
    p = put32(p, crc32);
    p = put32(p, compressedSize);
    p = put32(p, uncompressedSize);
    p = put16(p, static_cast<vruint16>(fileName.size()));
    return put16(p, static_cast<vruint16>(extraField.size()));
}

// The buffer has exactly getSize() bytes and the put functions check no bounds, so a field added
// here or in putCommon must also be counted in fixedSize.
std::shared_ptr<ZelZipFileWriter::ZipBuffer> ZelZipFileWriter::LocalFileHeader::serialize() const {
    std::shared_ptr<ZipBuffer> out = ZipBuffer::create(getSize());
    if (!out) return out;
    vruint8* p = put32(out->bytes(), signature);
    p = putCommon(p);
    p = putBytes(p, fileName);
    putBytes(p, extraField);
    return out;
}

ZelZipFileWriter::CentralDirectoryHeader::CentralDirectoryHeader()
    : versionMadeBySpec(10), versionMadeByHost(0), diskNumberStart(0), internalAttributes(0), externalAttributes(0),
      localHeaderOffset(0) {
    signature = 0x02014b50;
    // The shared 26 bytes, 2 for the version made by, and 14 for the comment length, disk number,
    // attributes and local header offset.
    fixedSize = 42;
}

// The base method already works with this class's fixedSize of 42, so only the comment is added.
vruint32 ZelZipFileWriter::CentralDirectoryHeader::getSize() const {
    return LocalFileHeader::getSize() + static_cast<vruint32>(comment.size());
}

void ZelZipFileWriter::CentralDirectoryHeader::setLocalHeaderOffset(vruint32 offset) { localHeaderOffset = offset; }

// Calls putCommon after the two version bytes that the local header lacks; the order of the calls
// is the record's layout.
std::shared_ptr<ZelZipFileWriter::ZipBuffer> ZelZipFileWriter::CentralDirectoryHeader::serialize() const {
    std::shared_ptr<ZipBuffer> out = ZipBuffer::create(getSize());
    if (!out) return out;
    vruint8* p = put32(out->bytes(), signature);
    *p++ = versionMadeBySpec;
    *p++ = versionMadeByHost;
    p = putCommon(p);
    p = put16(p, static_cast<vruint16>(comment.size()));
    p = put16(p, diskNumberStart);
    p = put16(p, internalAttributes);
    p = put32(p, externalAttributes);
    p = put32(p, localHeaderOffset);
    p = putBytes(p, fileName);
    p = putBytes(p, extraField);
    putBytes(p, comment);
    return out;
}

// The 18 bytes after the signature are five fields of 2 bytes and two of 4.
ZelZipFileWriter::CentralDirectoryEnd::CentralDirectoryEnd()
    : signature(0x06054b50), diskNumber(0), centralDirectoryDisk(0), entriesOnDisk(0), entriesTotal(0),
      centralDirectorySize(0), centralDirectoryOffset(0), fixedSize(18) {}

ZelZipFileWriter::CentralDirectoryEnd::~CentralDirectoryEnd() {}

vruint32 ZelZipFileWriter::CentralDirectoryEnd::getSize() const {
    return fixedSize + 4 + static_cast<vruint32>(comment.size());
}

std::shared_ptr<ZelZipFileWriter::ZipBuffer> ZelZipFileWriter::CentralDirectoryEnd::serialize() const {
    std::shared_ptr<ZipBuffer> out = ZipBuffer::create(getSize());
    if (!out) return out;
    vruint8* p = put32(out->bytes(), signature);
    p = put16(p, diskNumber);
    p = put16(p, centralDirectoryDisk);
    p = put16(p, entriesOnDisk);
    p = put16(p, entriesTotal);
    p = put32(p, centralDirectorySize);
    p = put32(p, centralDirectoryOffset);
    p = put16(p, static_cast<vruint16>(comment.size()));
    putBytes(p, comment);
    return out;
}

// ---- the writer

ZelZipFileWriter::ZelZipFileWriter(const ByteString& folder, const ByteString& fileName, vruint32 method)
    : _folder(folder), _fileName(fileName), _method(method), _end(0), _limit(kMaxOffset), _partMade(false),
      _finished(false) {}

// Removes the part file only if this object created it and write() has not renamed it.
ZelZipFileWriter::~ZelZipFileWriter() {
    if (_partMade && !_finished) unlink(partPath().c_str());
}

// Empty data is refused, not stored as an empty member. The shared pointer keeps the block alive
// while the source reads it.
VrResult ZelZipFileWriter::addFile(const ByteString& name, const std::shared_ptr<ZipBuffer>& data) {
    if (name.empty() || !data || data->size == 0 || !data->data) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    MemorySource source(data->bytes(), data->size);
    return addMember(name, source);
}

// Takes the size as it is now; the overload with a size then reads exactly that many bytes, and
// refuses 0.
VrResult ZelZipFileWriter::addFile(const ByteString& name, int fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    return addFile(name, fd, static_cast<vruint64>(st.st_size));
}

VrResult ZelZipFileWriter::addFile(const ByteString& name, int fd, vruint64 size) {
    if (name.empty() || fd < 0 || size == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    FileSource source(fd, size);
    if (!source.ok()) return VR_RESULT_NEW(VrError::eNoMemory);
    VrResult r = addMember(name, source);
    // The read error that came up through addMember is replaced, so that a caller can tell a
    // shrunken file from a failing disk.
    if (r.isError() && source.cameShort())
        return VrResult(VrError::eIncomplete, "File %s ended before its %llu bytes", name.c_str(),
                        static_cast<unsigned long long>(size));
    return r;
}

// Gives a descriptor that the caller must close. Until a member has succeeded, each call starts a
// new part file; after that, the existing one is reopened.
VrResult ZelZipFileWriter::openArchive(int& fd) {
    std::string part = partPath();
    if (!_members.empty()) {
        // Members already written live only in this file: without it the archive is lost, and
        // starting afresh would drop them silently.
        fd = open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return ioError("open", part, errno);
        return VrResult(VrError::eNoError);
    }
    _end = 0;
    // A fresh file of our own: never truncate whatever a stale name (or a link) points at.
    if (unlink(part.c_str()) != 0 && errno != ENOENT) return ioError("unlink", part, errno);
    // O_EXCL makes this fail if the name has come back since the unlink, so the descriptor belongs
    // to a newly made file.
    fd = open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return ioError("create", part, errno);
    // From here on the destructor is responsible for the part file.
    _partMade = true;
    return VrResult(VrError::eNoError);
}

// Decodes each sequence in full. The lead byte sets the length, its own payload bits and the
// smallest code point that needs this length. E2 82 AC starts with 2, becomes 130 and then 8364
// (0x20AC), which is above 0x800 and accepted. Empty text is valid.
bool ZelZipFileWriter::isUtf8(const ByteString& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        vruint32 cp, least;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, cp = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, cp = lead & 0x07, least = 0x10000;
        } else {
            return false;  // a continuation byte, C0/C1 (overlong) or F5 and above
        }
        // The text ends inside the sequence.
        if (n - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned next = p[i + k];
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Refuses overlong forms (E0 80 AF decodes to 0x2F, below 0x800), values past the last
        // code point (F4 90 80 80 gives 0x110000) and surrogates.
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The limits are checked before the part file is touched. Data goes first, then the local header,
// and only when both are written and the file is closed do _end and _members change.
VrResult ZelZipFileWriter::addMember(const ByteString& name, Source& source) {
    if (_method != 0 && _method != 8) return VrResult(VrError::eBadParameter, "Compression method %u", _method);
    if (name.size() > 0xFFFF) return VrResult(VrError::eTooLong, "Member name of %zu bytes", name.size());
    if (_members.size() >= kMaxMembers) return VrResult(VrError::eTooMany, "More than %u members", kMaxMembers);
    if (_end > _limit) return VrResult(VrError::eTooLong, "Member offset %llu past the zip limit",
                                       static_cast<unsigned long long>(_end));
    int fd = -1;
    VrResult r = openArchive(fd);
    if (r.isError()) return r;

    CentralDirectoryHeader header;
    header.setCompressionMethod(static_cast<vrint32>(_method));
    header.setFileName(name);
    // Without bit 11 readers decode a name as CP437; an ASCII name keeps the flags 0. A name
    // flagged UTF-8 that is not makes strict readers refuse the whole archive.
    bool ascii = true;
    for (unsigned char c : name)
        if (c >= 0x80) ascii = false;
    if (!ascii && isUtf8(name)) header.flags |= kUtf8NameFlag;
    header.setLocalHeaderOffset(static_cast<vruint32>(_end));
    time_t now = ::time(NULL);
    vruint32 year, month, day, hour, minute, second;
    // setLastModDate clamps the date by itself, so the time has to be clamped here to match it.
    if (VrTimeValue(static_cast<vrint64>(now)).getLocalTime(year, month, day, hour, minute, second).isSuccess()) {
        // A clock outside the field's years gives its first or last moment.
        if (year < 1980) hour = minute = second = 0;
        else if (year > 2107) hour = 23, minute = 59, second = 58;
        header.setLastModTime(hour, minute, second);
        header.setLastModDate(year, month, day);
    } else {
        header.setLastModDate(1980, 1, 1);
    }

    LocalFileHeader local;
    // The data's place is fixed before the header is written, so this sum must equal the size that
    // local.serialize() gives later. With _end 0 and a 9-byte name the data starts at 39. An extra
    // field on the local header would have to be added here.
    vruint64 dataOffset = _end + (local.fixedSize + 4 + name.size());
    vruint64 written = 0;
    r = writeData(fd, dataOffset, source, header, written);
    if (r.isSuccess()) {
        // The local header repeats the central one's fields, now that they are known.
        local.setCompressionMethod(header.method);
        local.flags = header.flags;
        local.time = header.time;
        local.date = header.date;
        local.crc32 = header.crc32;
        local.compressedSize = header.compressedSize;
        local.uncompressedSize = header.uncompressedSize;
        local.fileName = name;
        std::shared_ptr<ZipBuffer> bytes = local.serialize();
        if (!bytes) r = VR_RESULT_NEW(VrError::eNoMemory);
        else if (!writeAll(fd, bytes->bytes(), bytes->size, _end)) r = ioError("write", partPath(), errno);
    }
    // Closing can still report a failed write. An earlier error is kept, as it names the first
    // cause.
    if (close(fd) != 0 && r.isSuccess()) r = ioError("close", partPath(), errno);
    if (r.isError()) return r;
    // The next member's local header starts right after this one's data.
    _end = dataOffset + written;
    _members.push_back(header);
    return VrResult(VrError::eNoError);
}

// Compresses if asked to and falls back to storing when deflateFailed is set, whatever result came
// with it. The stored bytes start at the same offset and overwrite the compressed ones.
VrResult ZelZipFileWriter::writeData(int fd, vruint64 offset, Source& source, LocalFileHeader& header,
                                     vruint64& written) {
    if (header.method == 8) {
        bool deflateFailed = false;
        VrResult r = deflateData(fd, offset, source, header, written, deflateFailed);
        if (!deflateFailed) return r;
        if (!source.rewind()) return VR_RESULT_NEW(VrError::eIOError);
        // Also lowers the version needed to 10, and addMember copies both into the local header.
        header.setCompressionMethod(0);
    }
    return storeData(fd, offset, source, header, written);
}

// Compresses the source piece by piece to offset and onwards. deflateFailed asks writeData to
// store the member instead. The header gets its CRC and sizes only after the stream was completed,
// so a failed attempt leaves those fields alone.
VrResult ZelZipFileWriter::deflateData(int fd, vruint64 offset, Source& source, LocalFileHeader& header,
                                       vruint64& written, bool& deflateFailed) {
    z_stream z;
    memset(&z, 0, sizeof(z));
    // Negative window bits give a raw deflate stream without zlib's own header and checksum, which
    // is the form a zip member holds.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        deflateFailed = true;
        return VrResult(VrError::eNoError);
    }
    std::unique_ptr<vruint8[]> out(new (std::nothrow) vruint8[kChunk]);
    if (!out) {
        deflateEnd(&z);
        deflateFailed = true;
        return VrResult(VrError::eNoError);
    }
    vruint32 crc = static_cast<vruint32>(::crc32(0L, Z_NULL, 0));
    vruint64 in = 0;
    written = 0;
    VrResult result(VrError::eNoError);
    bool end = false;
    while (!end && result.isSuccess()) {
        const vruint8* data = NULL;
        size_t size = 0;
        if (!source.next(data, size)) {
            result = ioError("read member", header.fileName, errno);
            break;
        }
        in += size;
        // Checked before the piece is compressed, and before the total is cast to the header's
        // 32-bit field.
        if (in > _limit) {
            result = VrResult(VrError::eTooLong, "Member %s larger than the zip limit", header.fileName.c_str());
            break;
        }
        // The CRC covers the uncompressed bytes; the last, empty piece leaves it unchanged.
        crc = static_cast<vruint32>(::crc32_z(crc, data, size));
        // An empty piece means the source is at its end, so deflate is told to flush what it still
        // holds and close the stream.
        int flush = size == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(size);
        int rc;
        // One piece of input can give more than one buffer of output. A completely filled buffer
        // means there may be more, so deflate is called again; when finishing, the loop goes on
        // until the stream's end is reported.
        do {
            z.next_out = out.get();
            z.avail_out = static_cast<uInt>(kChunk);
            rc = deflate(&z, flush);
            // Z_BUF_ERROR is no failure here: deflate returns it when it has nothing left to do,
            // as after a round that filled the buffer exactly.
            if (rc == Z_STREAM_ERROR || (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)) {
                deflateFailed = true;
                break;
            }
            size_t produced = kChunk - z.avail_out;
            if (written + produced > _limit) {
                result = VrResult(VrError::eTooLong, "Member %s compressed past the zip limit",
                                  header.fileName.c_str());
                break;
            }
            if (produced > 0 && !writeAll(fd, out.get(), produced, offset + written)) {
                result = ioError("write", partPath(), errno);
                break;
            }
            written += produced;
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (deflateFailed) break;
        end = rc == Z_STREAM_END;
        // Without its end marker the stream is incomplete, so the member is not kept in compressed
        // form.
        if (flush == Z_FINISH && !end) deflateFailed = true;
    }
    deflateEnd(&z);
    if (deflateFailed || result.isError()) return result;
    header.setCrc32(crc);
    header.setUncompressedSize(static_cast<vruint32>(in));
    header.setCompressedSize(static_cast<vruint32>(written));
    return result;
}

// Copies the source unchanged, so both sizes in the header are the same. written starts again at
// 0, which discards the count of a failed compression.
VrResult ZelZipFileWriter::storeData(int fd, vruint64 offset, Source& source, LocalFileHeader& header,
                                     vruint64& written) {
    vruint32 crc = static_cast<vruint32>(::crc32(0L, Z_NULL, 0));
    written = 0;
    for (;;) {
        const vruint8* data = NULL;
        size_t size = 0;
        if (!source.next(data, size)) return ioError("read member", header.fileName, errno);
        if (size == 0) break;
        // Tested before the write, so that no bytes past the limit reach the file.
        if (written + size > _limit)
            return VrResult(VrError::eTooLong, "Member %s larger than the zip limit", header.fileName.c_str());
        if (!writeAll(fd, data, size, offset + written)) return ioError("write", partPath(), errno);
        crc = static_cast<vruint32>(::crc32_z(crc, data, size));
        written += size;
    }
    header.setCrc32(crc);
    header.setUncompressedSize(static_cast<vruint32>(written));
    header.setCompressedSize(static_cast<vruint32>(written));
    return VrResult(VrError::eNoError);
}

// Appends the central directory and the end record, then puts the archive in place. A failure up
// to and including the rename leaves _members, _end and the part file's members as they were, so a
// later call starts again at the same offset.
VrResult ZelZipFileWriter::write() {
    if (_members.empty()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    std::string part = partPath();
    // addMember tests only where a member starts, so the last one's data may have carried _end
    // past the limit.
    if (_end > _limit)
        return VrResult(VrError::eTooLong, "Central directory offset %llu past the zip limit",
                        static_cast<unsigned long long>(_end));
    // Opened without O_CREAT: a part file that has disappeared is an error, since the members were
    // in it.
    int fd = open(part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ioError("open", part, errno);

    VrResult r(VrError::eNoError);
    vruint64 position = _end;
    vruint64 directorySize = 0;
    // The entries follow the order in which the members were added.
    for (const CentralDirectoryHeader& member : _members) {
        std::shared_ptr<ZipBuffer> bytes = member.serialize();
        if (!bytes) {
            r = VR_RESULT_NEW(VrError::eNoMemory);
            break;
        }
        if (!writeAll(fd, bytes->bytes(), bytes->size, position)) {
            r = ioError("write", part, errno);
            break;
        }
        position += bytes->size;
        directorySize += bytes->size;
    }
    if (r.isSuccess() && directorySize > _limit)
        r = VrResult(VrError::eTooLong, "Central directory of %llu bytes past the zip limit",
                     static_cast<unsigned long long>(directorySize));
    if (r.isSuccess()) {
        CentralDirectoryEnd record;
        // The archive is a single disk, so both counts are the same; addMember's limit on members
        // bounds them.
        record.entriesOnDisk = record.entriesTotal = static_cast<vruint16>(_members.size());
        record.centralDirectorySize = static_cast<vruint32>(directorySize);
        record.centralDirectoryOffset = static_cast<vruint32>(_end);
        std::shared_ptr<ZipBuffer> bytes = record.serialize();
        if (!bytes) r = VR_RESULT_NEW(VrError::eNoMemory);
        else if (!writeAll(fd, bytes->bytes(), bytes->size, position)) r = ioError("write", part, errno);
        else position += bytes->size;
    }
    // Bytes of a member that failed after the last good one end here.
    if (r.isSuccess() && ftruncate(fd, static_cast<off_t>(position)) != 0) r = ioError("truncate", part, errno);
    // The content must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (r.isSuccess() && fsync(fd) != 0) r = ioError("fsync", part, errno);
    if (close(fd) != 0 && r.isSuccess()) r = ioError("close", part, errno);
    if (r.isError()) return r;

    std::string path = archivePath();
    // Replaces an existing archive in one step: whoever opens the path gets the old file or the
    // complete new one.
    if (rename(part.c_str(), path.c_str()) != 0) return ioError("rename", path, errno);
    // Keeps the destructor from unlinking the part path, which no longer holds this object's file.
    _finished = true;
    // Syncing the folder makes the rename itself last through a crash. Errors are ignored here
    // because the archive is already in place.
    int dir = open(_folder.empty() ? "." : _folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return VrResult(VrError::eNoError);
}

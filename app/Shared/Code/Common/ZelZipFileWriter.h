#pragma once
// A write-only PKZIP archive: members are appended one at a time (raw deflate, or stored), then
// the central directory and end record. No Zip64, no encryption, no data descriptor: sizes and
// CRC-32 go into each local header, filled in once the member's data is written.
//
// The archive is built as "<path>.part" and renamed over "<path>" only by a successful write, so
// a reader of "<path>" (a queued upload of an earlier archive) never sees a half-built one.
#include <memory>
#include <string>
#include <vector>

#include "VrResult.h"
#include "VrTypes.h"

class ZelZipFileWriter {
public:
    typedef std::string ByteString;

    // Bytes shared by shared pointers.
    struct ZipBuffer {
        vruint32 size;
        std::shared_ptr<vruint8> data;

        // NULL when the bytes cannot be allocated.
        static std::shared_ptr<ZipBuffer> create(vruint32 size);
        vruint8* bytes() const { return data.get(); }
    };

    class LocalFileHeader {
    public:
        LocalFileHeader();
        virtual ~LocalFileHeader();

        virtual void setCrc32(vruint32 crc);
        virtual void setCompressedSize(vruint32 size);
        virtual void setUncompressedSize(vruint32 size);
        virtual void setFileName(const ByteString& name);
        virtual void setExtraField(const ByteString& extra);
        // Methods 0 and 8 also set the version needed (10, 20).
        virtual void setCompressionMethod(vrint32 method);
        virtual void setLastModTime(vruint16 raw);
        virtual void setLastModTime(vruint32 hour, vruint32 minute, vruint32 second);
        virtual void setLastModDate(vruint16 raw);
        // Years outside what the field holds (1980 to 2107) clamp to its first or last day.
        virtual void setLastModDate(vruint32 year, vruint32 month, vruint32 day);
        virtual vruint32 getSize() const;
        virtual std::shared_ptr<ZipBuffer> serialize() const;

        vruint32 signature;
        vruint16 versionNeeded;
        vruint16 flags;
        vruint16 method;
        vruint16 time;
        vruint16 date;
        vruint32 crc32;
        vruint32 compressedSize;
        vruint32 uncompressedSize;
        ByteString fileName;
        ByteString extraField;
        vruint32 fixedSize;

    protected:
        // The fields shared with the central directory header, from offset 4 (after the
        // signature and, in the central header, the version made by).
        vruint8* putCommon(vruint8* p) const;
    };

    class CentralDirectoryHeader : public LocalFileHeader {
    public:
        CentralDirectoryHeader();
        vruint32 getSize() const override;
        std::shared_ptr<ZipBuffer> serialize() const override;
        virtual void setLocalHeaderOffset(vruint32 offset);

        vruint8 versionMadeBySpec;
        vruint8 versionMadeByHost;
        vruint16 diskNumberStart;
        vruint16 internalAttributes;
        vruint32 externalAttributes;
        vruint32 localHeaderOffset;
        ByteString comment;
    };

    class CentralDirectoryEnd {
    public:
        CentralDirectoryEnd();
        virtual ~CentralDirectoryEnd();
        virtual vruint32 getSize() const;
        virtual std::shared_ptr<ZipBuffer> serialize() const;

        vruint32 signature;
        vruint16 diskNumber;
        vruint16 centralDirectoryDisk;
        vruint16 entriesOnDisk;
        vruint16 entriesTotal;
        vruint32 centralDirectorySize;
        vruint32 centralDirectoryOffset;
        ByteString comment;
        vruint32 fixedSize;
    };

    // Largest member count, size and offset the format holds without Zip64.
    static const vruint32 kMaxMembers = 65535;
    static const vruint64 kMaxOffset = 0xFFFFFFFFull;
    // General purpose flag bit 11: the name is UTF-8 (APPNOTE 6.3, appendix D).
    static const vruint16 kUtf8NameFlag = 0x0800;
    // Well-formed UTF-8 as RFC 3629 has it: shortest forms only, no surrogates, nothing above
    // U+10FFFF. Only such a name gets bit 11; readers decode other bytes as CP437.
    static bool isUtf8(const ByteString& text);

    // folder ends with "/"; the archive is folder + fileName.
    ZelZipFileWriter(const ByteString& folder, const ByteString& fileName, vruint32 method);
    // Removes an unfinished "<path>.part".
    virtual ~ZelZipFileWriter();
    ZelZipFileWriter(const ZelZipFileWriter&) = delete;
    ZelZipFileWriter& operator=(const ZelZipFileWriter&) = delete;

    // One member from bytes in memory. 2021 for an empty name or no data, 2005 for a method other
    // than 0 (stored) and 8 (deflate), 2033 for a name, size
    // or offset the format cannot hold, 2011 past 65,535 members, 2010 when the archive cannot be
    // written (the member is then not recorded and the next one takes its place).
    VrResult addFile(const ByteString& name, const std::shared_ptr<ZipBuffer>& data);
    // One member streamed from an open file: its first size bytes (the size taken when it was
    // opened; bytes written since are left out), the same bytes as the form above in flat
    // memory. 2021 for size 0; 2013 when the file ends before size (it shrank: the member is not
    // recorded); 2010 also when it cannot be read.
    VrResult addFile(const ByteString& name, int fd, vruint64 size);
    // The same with the file's size now.
    VrResult addFile(const ByteString& name, int fd);
    // Central directory and end record after the last member, then "<path>.part" is made durable
    // and renamed over "<path>". 2021 without members, 2010 on I/O failure.
    VrResult write();

    ByteString archivePath() const { return _folder + _fileName; }
    ByteString partPath() const { return archivePath() + ".part"; }
    size_t memberCount() const { return _members.size(); }
    // Tests reach the 4 GiB limit without writing 4 GiB.
    void setOffsetLimitForTesting(vruint64 limit) { _limit = limit; }

private:
    class Source;
    class MemorySource;
    class FileSource;

    VrResult addMember(const ByteString& name, Source& source);
    VrResult openArchive(int& fd);
    // Writes the member's data at offset; sizes and CRC-32 into header. A deflate that fails
    // leaves the member stored.
    VrResult writeData(int fd, vruint64 offset, Source& source, LocalFileHeader& header, vruint64& written);
    VrResult deflateData(int fd, vruint64 offset, Source& source, LocalFileHeader& header, vruint64& written,
                         bool& deflateFailed);
    VrResult storeData(int fd, vruint64 offset, Source& source, LocalFileHeader& header, vruint64& written);

    ByteString _folder;
    ByteString _fileName;
    vruint32 _method;
    std::vector<CentralDirectoryHeader> _members;
    vruint64 _end;
    vruint64 _limit;
    bool _partMade;
    bool _finished;
};

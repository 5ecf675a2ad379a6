#pragma once
// Blocking file ends of the asynchronous buffers: the upload file's reader, which refuses to go on
// once the file has changed under it, and the download file's writer.
#include <sys/types.h>
#include "JAsyncBuffer.h"
#include "VrFile.h"
#include "VrMemBlock.h"
#include "VrString.h"
#include "VrTime.h"
#include "VrUTF8String.h"

namespace sockets {
namespace jscheduler {

class JAsyncBufferFileReader : public IAsyncBufferReader {
public:
    JAsyncBufferFileReader();
    ~JAsyncBufferFileReader() override;

    VrResult open(const VrString& path);

    // 2020 when not open.
    VrResult getSize(vruint64& size) override;
    // 2029 "File modified while being uploaded" once the file changed since open; the last bytes
    // come with 2000 and the read after them gives 2014.
    VrResult read(JAsyncBufferPtr& buffer) override;
    VrResult rewind() override;
    VrResult close() override;

private:
    JAsyncBufferFileReader(const JAsyncBufferFileReader&) = delete;
    JAsyncBufferFileReader& operator=(const JAsyncBufferFileReader&) = delete;

    // What tells us that the file changed: the modification time to the nanosecond and the size,
    // since a change within the second of the open would pass a check of whole seconds.
    struct Stamp {
        vrint64 seconds = 0;
        vrint64 nanoseconds = 0;
        vrint64 size = 0;
        bool operator!=(const Stamp& other) const {
            return seconds != other.seconds || nanoseconds != other.nanoseconds || size != other.size;
        }
    };
    VrResult _takeStamp(VrTimeValue& modified, Stamp& stamp);
    void _dropReadAhead() { _aheadPosition = _aheadLength = 0; _aheadEnd = false; }

    VrString _path;
    VrUTF8String _systemPath;
    VrFile _file;
    VrTimeValue _modificationTime;
    Stamp _stamp;
    bool _isOpen;
    bool _atEnd;
    // The file is read in blocks larger than a buffer, so that a buffer costs one system call
    // (the change check) rather than two. Empty when it could not be allocated: then each buffer
    // is read from the file directly.
    VrMemBlock _ahead;
    size_t _aheadPosition;
    size_t _aheadLength;
    // The read that filled the block met the end of the file.
    bool _aheadEnd;
};

class JAsyncBufferFileWriter : public IAsyncBufferWriter {
public:
    JAsyncBufferFileWriter();
    // Closes the file (a failure is logged: call close to learn of it); a file that never got a
    // byte is removed, but only the regular file this writer created or truncated: a device,
    // a link or a file put there since is left alone.
    ~JAsyncBufferFileWriter() override;

    // Creates the file, or truncates an existing one.
    VrResult open(const VrString& path);
    // 2015 "File write failed to write entire chunk" when bytes stay in the buffer.
    VrResult write(JAsyncBufferPtr& buffer, vruint64& written) override;
    // Flushes and closes: the bytes still buffered reach the file here, so a full disk can show
    // up only now. Idempotent; the file stays where it is.
    VrResult close() override;
    vruint64 getBytesWritten() const { return _bytesWritten; }
    // Closes and removes the file whatever it holds: its bytes are known to be wrong. Only the
    // regular file this writer created or truncated goes, as in the destructor.
    void discard();

private:
    JAsyncBufferFileWriter(const JAsyncBufferFileWriter&) = delete;
    JAsyncBufferFileWriter& operator=(const JAsyncBufferFileWriter&) = delete;

    VrString _path;
    VrFile _file;
    vruint64 _bytesWritten;
    // The regular file opened at the path (lstat after the open); nothing to remove otherwise.
    VrUTF8String _systemPath;
    bool _removable;
    dev_t _device;
    ino_t _inode;

    void _removeOwnFile();
};

// Swallows everything.
class JAsyncBufferDummyWriter : public IAsyncBufferWriter {
public:
    VrResult write(JAsyncBufferPtr& buffer, vruint64& written) override;
    VrResult close() override { return VrResult(VrError::eNoError); }
};

}  // namespace jscheduler
}  // namespace sockets

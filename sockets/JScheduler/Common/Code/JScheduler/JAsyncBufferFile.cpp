#include "JAsyncBufferFile.h"
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include "VrLog.h"
#include "VrUTF8String.h"

namespace sockets {
namespace jscheduler {

namespace {
const size_t kReadAheadSize = 64 * 1024;
// A download arrives in buffers of up to 64 KiB, often less (what one read of the connection
// gave): stdio's own buffer (one file system block) would pass each short one to the file with a
// write of its own.
const size_t kWriteBufferSize = 64 * 1024;
}  // namespace

JAsyncBufferFileReader::JAsyncBufferFileReader()
    : _isOpen(false), _atEnd(false), _aheadPosition(0), _aheadLength(0), _aheadEnd(false) {}

JAsyncBufferFileReader::~JAsyncBufferFileReader() { close(); }

VrResult JAsyncBufferFileReader::_takeStamp(VrTimeValue& modified, Stamp& stamp) {
    // One stat per read: the modification time of whole seconds is the one the file layer
    // reports, the rest sharpens it.
    struct stat st;
    if (::stat(_systemPath.c_str(), &st) != 0) return VR_RESULT_WRAP(VrResult("stat()", errno));
    modified.setSeconds(st.st_mtim.tv_sec);
    stamp.seconds = st.st_mtim.tv_sec;
    stamp.nanoseconds = st.st_mtim.tv_nsec;
    stamp.size = st.st_size;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileReader::open(const VrString& path) {
    close();
    VrResult r = _path.assign(path);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = VrFile::getFileTimes(_path, NULL, NULL, &_modificationTime);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = VrFile::toSystemPath(_path, _systemPath);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = _takeStamp(_modificationTime, _stamp);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = _file.open(_path, VrFile::eRead, VrFile::eOpenExisting, 0);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _isOpen = true;
    _atEnd = false;
    _dropReadAhead();
    // Without the block every buffer is simply read from the file.
    if (_ahead.getSize() != kReadAheadSize && VR_FAILED(_ahead.resize(kReadAheadSize))) _ahead.resize(0);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileReader::getSize(vruint64& size) {
    if (!_isOpen) return VrResult(VrError::eUnexpected);
    return _file.getSize(size);
}

VrResult JAsyncBufferFileReader::read(JAsyncBufferPtr& buffer) {
    if (!_isOpen || !buffer) return VrResult(VrError::eUnexpected);
    buffer->setLength(0);
    if (_atEnd) return VrResult(VrError::eEnd);

    VrTimeValue modified;
    Stamp stamp;
    VrResult r = _takeStamp(modified, stamp);
    if (r.isError()) return VR_RESULT_WRAP(r);
    if (modified != _modificationTime || stamp != _stamp)
        return VrResult(VrError::eInUse, "File modified while being uploaded");

    uint8_t* out = buffer->getData();
    const size_t capacity = buffer->getCapacity();
    size_t n = 0;
    bool end = false;
    if (capacity == 0 || _ahead.getSize() == 0) {
        r = _file.read(out, capacity, &end, &n);
        if (r.isError()) return VR_RESULT_WRAP(r);
    } else {
        // Filled up to its capacity like a direct read: only the file's last buffer is short.
        while (n < capacity) {
            if (_aheadPosition == _aheadLength) {
                if (_aheadEnd) break;
                if (capacity - n >= _ahead.getSize()) {
                    size_t got = 0;
                    r = _file.read(out + n, capacity - n, &_aheadEnd, &got);
                    if (r.isError()) return VR_RESULT_WRAP(r);
                    n += got;
                    break;
                }
                _aheadPosition = 0;
                r = _file.read(_ahead.getData(), _ahead.getSize(), &_aheadEnd, &_aheadLength);
                if (r.isError()) {
                    _dropReadAhead();
                    return VR_RESULT_WRAP(r);
                }
                continue;
            }
            const size_t take = std::min(capacity - n, _aheadLength - _aheadPosition);
            memcpy(out + n, _ahead.getData() + _aheadPosition, take);
            _aheadPosition += take;
            n += take;
        }
        // As with a direct read, a full buffer never reports the end: the next read checks the
        // file once more and then gives 2014.
        end = _aheadEnd && _aheadPosition == _aheadLength && n < capacity;
    }
    _atEnd = end;
    buffer->setLength(n);
    if (n == 0 && end) return VrResult(VrError::eEnd);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileReader::rewind() {
    if (!_isOpen) return VrResult(VrError::eUnexpected);
    _dropReadAhead();
    VrResult r = _file.seek(0, VrFile::eSeekStart);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _atEnd = false;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileReader::close() {
    _file.close();  // a reader has nothing to lose when closing fails
    _isOpen = false;
    _dropReadAhead();
    return VrResult(VrError::eNoError);
}

JAsyncBufferFileWriter::JAsyncBufferFileWriter() : _bytesWritten(0), _removable(false), _device(0), _inode(0) {}

JAsyncBufferFileWriter::~JAsyncBufferFileWriter() {
    VrResult closed = close();
    if (closed.isError()) closed.log(2, "Download file not closed cleanly: ");
    if (_bytesWritten == 0) _removeOwnFile();
}

void JAsyncBufferFileWriter::discard() {
    VrResult closed = close();
    if (closed.isError()) closed.log(0, "Discarded download file not closed cleanly: ");
    _removeOwnFile();
}

void JAsyncBufferFileWriter::_removeOwnFile() {
    if (!_removable) return;
    _removable = false;
    // Run as root, unlinking whatever the path names now could take a device node with it.
    struct stat st;
    if (::lstat(_systemPath.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_dev == _device && st.st_ino == _inode) VrFile::remove(_path);
}

VrResult JAsyncBufferFileWriter::open(const VrString& path) {
    VrResult r = _file.open(path, VrFile::eWrite, VrFile::eCreateAlways, 1);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Without it the file is written through stdio's buffer: slower, not wrong.
    VrResult buffered = _file.setBufferSize(kWriteBufferSize);
    if (buffered.isError()) buffered.log(3, "Download file keeps the default stream buffer: ");
    r = _path.assign(path);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _removable = false;
    struct stat st;
    if (VrFile::toSystemPath(_path, _systemPath).isSuccess() && ::lstat(_systemPath.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        _removable = true;
        _device = st.st_dev;
        _inode = st.st_ino;
    }
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileWriter::write(JAsyncBufferPtr& buffer, vruint64& written) {
    written = 0;
    if (!buffer) return VrResult(VrError::eNullPointer);
    // Prefix bytes a producer added are content too; consume would commit them anyway.
    buffer->commitPrefix();
    size_t n = 0;
    VrResult r = _file.write(buffer->getData(), buffer->getLength(), &n);
    buffer->consume(n);
    if (r.isError()) return VR_RESULT_WRAP(r);
    written = n;
    if (buffer->getLength() != 0) return VrResult(VrError::eDiskFull, "File write failed to write entire chunk");
    _bytesWritten += n;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileWriter::close() {
    VrResult r = _file.close();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferDummyWriter::write(JAsyncBufferPtr& buffer, vruint64& written) {
    written = 0;
    if (!buffer) return VrResult(VrError::eNullPointer);
    buffer->commitPrefix();
    written = buffer->getLength();
    buffer->consume(buffer->getLength());
    return VrResult(VrError::eNoError);
}

}  // namespace jscheduler
}  // namespace sockets

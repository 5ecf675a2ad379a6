#include "JAsyncBufferFile.h"
#include <sys/stat.h>
#include <cerrno>
#include "VrLog.h"
#include "VrUTF8String.h"

namespace sockets {
namespace jscheduler {

JAsyncBufferFileReader::JAsyncBufferFileReader() : _isOpen(false), _atEnd(false) {}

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

    size_t n = 0;
    bool end = false;
    r = _file.read(buffer->getData(), buffer->getCapacity(), &end, &n);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _atEnd = end;
    buffer->setLength(n);
    if (n == 0 && end) return VrResult(VrError::eEnd);
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileReader::rewind() {
    if (!_isOpen) return VrResult(VrError::eUnexpected);
    VrResult r = _file.seek(0, VrFile::eSeekStart);
    if (r.isError()) return VR_RESULT_WRAP(r);
    _atEnd = false;
    return VrResult(VrError::eNoError);
}

VrResult JAsyncBufferFileReader::close() {
    _file.close();  // a reader has nothing to lose when closing fails
    _isOpen = false;
    return VrResult(VrError::eNoError);
}

JAsyncBufferFileWriter::JAsyncBufferFileWriter() : _bytesWritten(0) {}

JAsyncBufferFileWriter::~JAsyncBufferFileWriter() {
    VrResult closed = close();
    if (closed.isError()) closed.log(2, "Download file not closed cleanly: ");
    if (_bytesWritten == 0 && _path.length() != 0) VrFile::remove(_path);
}

VrResult JAsyncBufferFileWriter::open(const VrString& path) {
    VrResult r = _file.open(path, VrFile::eWrite, VrFile::eCreateAlways, 1);
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = _path.assign(path);
    if (r.isError()) return VR_RESULT_WRAP(r);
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

/*
 * Serves a file as a request body in bounded pieces. The constructor opens and measures the file
 * and shows trouble to later calls only as a size of -1, which they test. read moves a position
 * towards that fixed size, and rewind sets it back to zero so the body can be sent again. One
 * mutex serialises read, rewind and cancel, while progress is taken without it from the atomic
 * position.
 */
#include "ZelFileBodyReader.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "VrDirectory.h"

namespace {
const char kConstructorText[] = "ZelFileBodyReader::ZelFileBodyReader(const VrString &, uint32)";
const char kRewindText[] = "virtual VrResult ZelFileBodyReader::rewind()";
}  // namespace

ZelFileBodyReader::ZelFileBodyReader(const VrString& path, vruint32 chunkSize)
    : _cancelled(false), _size(-1), _position(0), _chunkSize(chunkSize), _mutex("ZelFileBodyReader::_mutex") {
    memset(&_opened, 0, sizeof(_opened));
    if (path.length() == 0) return;
    _path = path;
    VrResult r = _file.open(path, VrFile::eRead, VrFile::eOpenExisting, 0);
    if (r.isError()) {
        r.logError("%s: error opening %s", kConstructorText, VrDirectory::abbreviateHomePath(path).c_str());
        return;
    }
    // Size and identity from one look at the open file: what is sent is what was measured.
    const int fd = _file.getDescriptor();
    if (fd < 0 || fstat(fd, &_opened) != 0 || _opened.st_size < 0) {
        // r still holds the successful open here, so it is given an error before it is logged.
        if (r.isSuccess()) r = VrResult(VrError::eIOError, "fstat: %s", strerror(errno));
        r.logError("%s: error getting size of %s", kConstructorText, VrDirectory::abbreviateHomePath(path).c_str());
    } else {
        _size = static_cast<vrint64>(_opened.st_size);
    }
    // A failed allocation leaves the pointer null, which read reports as eNoMemory.
    if (_chunkSize > 0) _buffer.reset(new (std::nothrow) uint8_t[_chunkSize]);
}

ZelFileBodyReader::~ZelFileBodyReader() {
    if (!_file.isOpen()) return;
    VrResult r = _file.close();
    if (r.isError()) r.logError("%s: error closing %s", "ZelFileBodyReader::~ZelFileBodyReader()",
                                VrDirectory::abbreviateHomePath(_path).c_str());
}

VrResult ZelFileBodyReader::getSize(vruint64& size) {
    if (_size < 0) return VrResult(VrError::eBadState);
    size = static_cast<vruint64>(_size);
    return VrResult(VrError::eNoError);
}

VrResult ZelFileBodyReader::read(vruint32 maxBytes, VrMemBlock& data) {
    // Held through the disk read, so cancel and rewind wait until the piece under way is done.
    VrScopedLock hold(_mutex);
    if (_cancelled) return VrResult(VrError::eUserCanceled);
    const vruint64 position = _position;
    if (_size < 0 || position >= static_cast<vruint64>(_size)) return VrResult(VrError::eEnd);
    vruint64 amount = _chunkSize < maxBytes ? _chunkSize : maxBytes;
    // Never past the size announced: bytes the file gained since would overrun the body.
    const vruint64 left = static_cast<vruint64>(_size) - position;
    // A 10,000-byte file with 4,096-byte chunks and a larger maxBytes gives 4,096, 4,096 and 1,808
    // bytes, then eEnd.
    if (amount > left) amount = left;
    // Something is left to send at this point, so a zero amount means that the chunk size or
    // maxBytes was zero.
    if (amount == 0) return VR_RESULT_NEW(VrError::eBadParameter);
    if (!_buffer) return VR_RESULT_NEW(VrError::eNoMemory);

    size_t total = 0;
    // One file read may give less than asked, so it is repeated until the piece is full or the
    // file ends. A partly filled piece is still delivered; if the file has shrunk, the next call
    // gets nothing and fails below.
    while (total < amount) {
        bool atEnd = false;
        size_t got = 0;
        VrResult r = _file.read(_buffer.get() + total, static_cast<size_t>(amount - total), &atEnd, &got);
        if (r.isError()) return VR_RESULT_WRAP(r);
        total += got;
        _position += got;
        if (atEnd || got == 0) break;
    }
    // Short of the size announced: the body would stop before its Content-Length.
    if (total == 0)
        return VrResult(VrError::eBadState, "File '%s' became shorter during its upload",
                        VrDirectory::abbreviateHomePath(_path).c_str());
    // Exactly the bytes read, whatever the block held before.
    VrResult r = data.assign(_buffer.get(), total);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult ZelFileBodyReader::rewind() {
    VrScopedLock hold(_mutex);
    VrResult r = _file.seek(0, VrFile::eSeekStart);
    if (r.isError()) {
        r.logError("%s", kRewindText);
        // After a failed seek the file offset may not match _position, so reads are shut off for
        // good; nothing clears this flag.
        _cancelled = true;
        return r;
    }
    _position = 0;
    return VrResult(VrError::eNoError);
}

void ZelFileBodyReader::cancel() {
    VrScopedLock hold(_mutex);
    _cancelled = true;
}

bool ZelFileBodyReader::getOpenedFile(struct stat& out) const {
    if (_size < 0) return false;
    out = _opened;
    return true;
}

vruint8 ZelFileBodyReader::getProgress() {
    const vruint64 position = _position;
    if (_size < 0 || position > static_cast<vruint64>(_size)) return 100;
    if (position == 0) return 0;
    // The position is between 1 and _size here, so the divisor is not zero, and 128 bits keep the
    // product from overflowing. 4,096 of 10,000 bytes gives 40.
    return static_cast<vruint8>(static_cast<unsigned __int128>(position) * 100 / static_cast<vruint64>(_size));
}

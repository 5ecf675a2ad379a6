#pragma once
// The bytes of a file as a request body, pulled chunk by chunk by the HTTP library's reader
// thread. The size is taken once, when the file is opened: a file that grows during the upload
// still yields exactly that many bytes, so the body never runs past its Content-Length; one that
// shrinks fails the read. The file's identity at open tells its uploader whether the file at the
// path is still the one sent.
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "ICancellableFileBodyReader.h"
#include "VrFile.h"
#include "VrMutex.h"

class ZelFileBodyReader : public ICancellableFileBodyReader {
public:
    ZelFileBodyReader(const VrString& path, vruint32 chunkSize);
    ~ZelFileBodyReader() override;
    ZelFileBodyReader(const ZelFileBodyReader&) = delete;
    ZelFileBodyReader& operator=(const ZelFileBodyReader&) = delete;

    // 2035 when the file could not be opened or measured.
    VrResult getSize(vruint64& size) override;
    // At most the smaller of maxBytes, the chunk size and what is left of the size; 2014 at the
    // end, 2028 after cancel.
    VrResult read(vruint32 maxBytes, VrMemBlock& data) override;
    // Back to the first byte; a failure leaves the reader refusing every read.
    VrResult rewind() override;

    void cancel() override;
    const VrString& getPath() const override { return _path; }
    vruint8 getProgress() override;
    // The opened file's status (device, inode, size, modification time) taken with its size;
    // false when it could not be opened or measured.
    bool getOpenedFile(struct stat& out) const;

private:
    std::atomic<bool> _cancelled;
    vrint64 _size;  // -1 while unknown
    struct stat _opened;
    std::atomic<vruint64> _position;
    VrString _path;
    vruint32 _chunkSize;
    VrMutex _mutex;
    VrFile _file;
    std::unique_ptr<uint8_t[]> _buffer;
};

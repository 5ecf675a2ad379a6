#pragma once
// The runtime's file handle: stdio streams opened by access and disposition, byte-range reads and
// writes, text lines, and static path operations. One thread at a time per object.
#include <cstdio>
#include <memory>

#include "VrResult.h"
#include "VrString.h"
#include "VrTime.h"
#include "VrUTF8String.h"

class VrFile {
public:
    // Access bits.
    enum : vrint32 { eRead = 1, eWrite = 2, eReadWrite = 3 };
    // Dispositions.
    enum : vrint32 { eCreateNew = 1, eCreateAlways = 2, eOpenExisting = 3, eOpenAlways = 4 };
    // Flags.
    enum : vruint32 { eWriteThrough = 0x800 };
    // Attribute bits.
    enum : vruint32 { eAttrNormal = 1, eAttrDirectory = 8, eAttrReadOnly = 64 };
    // Seek origins.
    enum : vrint32 { eSeekStart = 0, eSeekCurrent = 1, eSeekEnd = 2 };

    VrFile();
    ~VrFile();
    VrFile(const VrFile&) = delete;
    VrFile& operator=(const VrFile&) = delete;

    VrResult open(const VrString& path, vrint32 access, vrint32 disposition, vruint32 flags);
    VrResult close();
    VrResult seek(vrint64 offset, vrint32 origin);
    VrResult read(void* buffer, size_t size, bool* endOfFile, size_t* bytesRead);
    // One line without its newline (a carriage return before it stays); 2014 at the end.
    VrResult readLine(VrString& line);
    VrResult write(const void* buffer, size_t size, size_t* written);
    VrResult getSize(vruint64& size);
    // Gives the open stream a buffer of size bytes in place of stdio's (one block of the file
    // system), so that a stream of small writes costs a system call per size bytes. Only right
    // after open, before the first read or write.
    VrResult setBufferSize(size_t size);
    bool isOpen() const { return _stream != NULL; }
    // The open file's descriptor, -1 when none is open.
    int getDescriptor() const;

    static VrResultCode exists(const VrString& path);
    static VrResult getFileSize(const VrString& path, vruint64& size);
    static VrResult getAttributes(const VrString& path, vruint32& attributes);
    static VrResult isReadOnly(const VrString& path);
    static VrResult remove(const VrString& path);
    static VrResult getFileTimes(const VrString& path, VrTimeValue* creation, VrTimeValue* lastAccess,
                                 VrTimeValue* lastWrite);

    // The path as the system takes it (UTF-8); a conversion failure is returned wrapped.
    static VrResult toSystemPath(const VrString& path, VrUTF8String& out);
    // The attribute bits of a status mode.
    static vruint32 attributesFromMode(vruint32 mode);

private:
    FILE* _stream;
    bool _writeThrough;
    // The stream's own buffer when setBufferSize gave it one; freed only after the stream.
    std::unique_ptr<char[]> _buffer;
};

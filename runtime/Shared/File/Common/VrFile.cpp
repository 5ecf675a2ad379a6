/*
 * Wraps one stdio stream per object and adds path operations that need no object. open() turns
 * access and disposition into an fopen mode and sets the stream that the other members test first;
 * without it they refuse with ePreconditionFailed, apart from close, which succeeds, and
 * getDescriptor, which gives -1. A buffer from setBufferSize belongs to the object and must
 * outlive the stream, so close and the destructor end the stream first. The static operations open
 * or stat the path themselves and report through the same result type.
 */
#include "VrFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>

#include "VrLog.h"

namespace {

// Stream errors carry EIO whatever errno says; the caller only learns that I/O failed.
const vrint32 kStreamErrno = EIO;

// fopen mode for access and disposition. Creating a new file is an exclusive create, so a file
// that appears between a check and the open is never truncated. Every stream is close-on-exec so
// that children we spawn do not inherit it.
const char* modeFor(vrint32 access, vrint32 disposition) {
    const bool truncating = disposition == VrFile::eCreateNew || disposition == VrFile::eCreateAlways;
    const bool exclusive = disposition == VrFile::eCreateNew;
    // Mode "r" can neither create nor truncate, so for read-only access open() has already done
    // that with preparingModeFor.
    if ((access & VrFile::eWrite) == 0) return "re";
    // Examples: eReadWrite with eCreateNew gives "w+xe", eReadWrite with eOpenAlways "a+e". The
    // append modes create a missing file and keep the content of an existing one, but each write
    // lands at the end of the file, wherever seek has put the position.
    if ((access & VrFile::eRead) != 0) return truncating ? (exclusive ? "w+xe" : "w+e") : "a+e";
    return truncating ? (exclusive ? "wxe" : "we") : "ae";
}

// For read-only access, the writable open that creates or truncates the file first.
const char* preparingModeFor(vrint32 disposition) {
    if (disposition == VrFile::eCreateNew) return "wxe";
    if (disposition == VrFile::eCreateAlways) return "we";
    // Append creates a missing file and leaves an existing one as it is.
    return "ae";
}

VrResult alreadyExists() { return VrResult(VrError::eExists, "VrFile::open() - file already exists."); }

}  // namespace

VrFile::VrFile() : _stream(NULL), _writeThrough(false) {}

// Fallback for a file that was not closed. fclose writes out what is still buffered, so it can
// fail here, and the log is the only place left to tell; call close() when the outcome matters.
VrFile::~VrFile() {
    if (_stream == NULL) return;
    FILE* stream = _stream;
    _stream = NULL;
    if (fclose(stream) != 0) {
        VrResult failed("fclose()", errno);
        vrLog(3, "VrFile::~VrFile()", NULL, "%s", failed.getMessage());
    }
    // Only now, as fclose may still have been writing from this buffer.
    _buffer.reset();
}

VrResult VrFile::toSystemPath(const VrString& path, VrUTF8String& out) {
    VrResult r = out.assign(path);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// Looks at the owner's bits alone, whoever runs the process: 0644 gives eAttrNormal (1), 0444
// gives eAttrReadOnly (64), a folder of mode 0555 gives 8 + 64 = 72. eAttrNormal stands in when no
// other bit is set, so the value is never 0.
vruint32 VrFile::attributesFromMode(vruint32 mode) {
    vruint32 attributes = 0;
    if ((mode & S_IFMT) == S_IFDIR) attributes |= eAttrDirectory;
    if ((mode & S_IRUSR) != 0 && (mode & S_IWUSR) == 0) attributes |= eAttrReadOnly;
    if (attributes == 0) attributes = eAttrNormal;
    return attributes;
}

// The object must not have a file open already. Read-only access takes two opens, one that creates
// or truncates and one that reads; with write access a single fopen does both.
VrResult VrFile::open(const VrString& path, vrint32 access, vrint32 disposition, vruint32 flags) {
    if (path.length() == 0 || _stream != NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(toSystemPath(path, systemPath));

    // The append modes would create the missing file, so its absence has to be found before any
    // open.
    if (disposition == eOpenExisting && exists(path) != VrStatus::eYes)
        return VrResult(VrError::eNotFound, "VrFile::open() - file does not exist.");

    const bool readOnly = (access & eWrite) == 0;
    if (readOnly) {
        // A failure here is passed over unless eCreateNew met an existing file: a file without
        // write permission can still be opened for reading below. If there is nothing to read, the
        // second fopen reports it.
        FILE* prepared = fopen(systemPath.c_str(), preparingModeFor(disposition));
        if (prepared != NULL) {
            fclose(prepared);
        } else if (disposition == eCreateNew && errno == EEXIST) {
            return alreadyExists();
        }
    }
    if ((flags & eWriteThrough) != 0) _writeThrough = true;

    FILE* stream = fopen(systemPath.c_str(), modeFor(access, disposition));
    if (stream == NULL) {
        // For read-only access the exclusive create has already been handled above; here it is the
        // main open that can meet an existing file.
        if (!readOnly && disposition == eCreateNew && errno == EEXIST) return alreadyExists();
        return VR_RESULT_WRAP(VrResult("fopen()", kStreamErrno));
    }
    _stream = stream;
    // The starting position of an append stream is not the same on all platforms, so reading is
    // set to begin at the first byte.
    if (disposition != eCreateNew && disposition != eCreateAlways) fseeko(_stream, 0, SEEK_SET);
    return VrResult(VrError::eNoError);
}

// Closing twice is harmless: the second call finds no stream and succeeds. errno is saved before
// the buffer is released, which might change it.
VrResult VrFile::close() {
    if (_stream == NULL) return VrResult(VrError::eNoError);
    FILE* stream = _stream;
    _stream = NULL;  // gone even when fclose fails
    const int closed = fclose(stream);
    const int error = errno;
    _buffer.reset();
    if (closed != 0) return VR_RESULT_WRAP(VrResult("fclose()", error));
    return VrResult(VrError::eNoError);
}

VrResult VrFile::setBufferSize(size_t size) {
    if (_stream == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (size == 0) return VR_RESULT_NEW(VrError::eBadParameter);
    // The nothrow form turns a lack of memory into a result. If setvbuf refuses, this new block is
    // freed on return and the stream keeps the buffer it had.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) return VR_RESULT_NEW(VrError::eNoMemory);
    if (setvbuf(_stream, buffer.get(), _IOFBF, size) != 0) return VR_RESULT_WRAP(VrResult("setvbuf()", errno));
    // The old buffer (if any) is no longer the stream's.
    _buffer = std::move(buffer);
    return VrResult(VrError::eNoError);
}

VrResult VrFile::seek(vrint64 offset, vrint32 origin) {
    if (_stream == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // An origin other than eSeekCurrent and eSeekEnd counts as the start of the file.
    int whence = origin == eSeekCurrent ? SEEK_CUR : origin == eSeekEnd ? SEEK_END : SEEK_SET;
    if (fseeko(_stream, static_cast<off_t>(offset), whence) != 0)
        return VR_RESULT_WRAP(VrResult("fseek()", kStreamErrno));
    return VrResult(VrError::eNoError);
}

// A short read is a success. Asking for 10 bytes of a 4-byte file gives n = 4 and endOfFile true;
// asking for exactly 4 gives false, and the next call returns 0 bytes with true. On failure
// neither output is written.
VrResult VrFile::read(void* buffer, size_t size, bool* endOfFile, size_t* bytesRead) {
    if (_stream == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (size == 0) return VR_RESULT_NEW(VrError::eBadParameter);
    if (buffer == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    size_t n = fread(buffer, 1, size, _stream);
    if (ferror(_stream)) {
        // The error flag of a stream stays set until cleared; left alone, it would make the next
        // read or write report this old error.
        clearerr(_stream);
        return VR_RESULT_WRAP(VrResult("fread()", kStreamErrno));
    }
    if (bytesRead != NULL) *bytesRead = n;
    if (endOfFile != NULL) *endOfFile = n < size && feof(_stream);
    return VrResult(VrError::eNoError);
}

// For "a\n\nb" the calls give "a", an empty line, "b" and then eEnd. An empty line differs from
// the end by its newline, and a last line without one still counts.
VrResult VrFile::readLine(VrString& line) {
    line.clear();
    if (_stream == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    std::string collected;
    bool sawNewline = false;
    // An int, so that the byte 0xFF stays distinct from EOF.
    int c;
    while ((c = getc(_stream)) != EOF) {
        if (c == '\n') {
            sawNewline = true;
            break;
        }
        collected.push_back(static_cast<char>(c));
    }
    // getc returns EOF for an error as well; without the end-of-file flag it was an error, and the
    // part collected so far is dropped.
    if (c == EOF && !feof(_stream)) {
        clearerr(_stream);
        return VR_RESULT_WRAP(VrResult("fgetc()", kStreamErrno));
    }
    if (!sawNewline && collected.empty())
        return VrResult(VrError::eEnd, "VrFile::readLine() - End of file reached");
    // Text stops at a NUL byte, as the string type keeps NUL-terminated text.
    VrResult r = line.assign(collected.c_str());
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

VrResult VrFile::write(const void* buffer, size_t size, size_t* written) {
    if (_stream == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (buffer == NULL && size > 0) return VR_RESULT_NEW(VrError::eNullPointer);
    // Zero bytes succeed even with a NULL buffer, since fwrite is then skipped.
    size_t n = size > 0 ? fwrite(buffer, 1, size, _stream) : 0;
    if (ferror(_stream)) {
        clearerr(_stream);
        return VR_RESULT_WRAP(VrResult("fwrite()", kStreamErrno));
    }
    if (n != size) return VR_RESULT_NEW(VrError::eIOError);
    // Hands the bytes to the system after each write; it does not wait for the disk. Without
    // write-through, a failure may first show in a later write or in close().
    if (_writeThrough && fflush(_stream) != 0) {
        clearerr(_stream);
        return VR_RESULT_WRAP(VrResult("fwrite()", kStreamErrno));
    }
    if (written != NULL) *written = size;
    return VrResult(VrError::eNoError);
}

// The descriptor still belongs to the stream, so the caller must not close it, and bytes waiting
// in the stream's buffer are not yet visible through it.
int VrFile::getDescriptor() const { return _stream == NULL ? -1 : fileno(_stream); }

// Asks the system, so bytes still in the stream's buffer are not counted.
VrResult VrFile::getSize(vruint64& size) {
    if (_stream == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    struct stat st;
    if (fstat(fileno(_stream), &st) != 0) {
        size = 0;
        return VR_RESULT_WRAP(VrResult("fstat()", errno));
    }
    size = static_cast<vruint64>(st.st_size);
    if (size == ~static_cast<vruint64>(0)) return VR_RESULT_NEW(VrError::eUnexpected);
    return VrResult(VrError::eNoError);
}

// Tests by opening for reading, so a file that is there but cannot be opened counts as eNo.
VrResultCode VrFile::exists(const VrString& path) {
    if (path.length() == 0) return VrError::ePreconditionFailed;
    VrUTF8String systemPath;
    if (toSystemPath(path, systemPath).isError()) return VrStatus::eNo;
    FILE* stream = fopen(systemPath.c_str(), "re");
    if (stream == NULL) return VrStatus::eNo;
    fclose(stream);
    return VrStatus::eYes;
}

VrResult VrFile::getFileSize(const VrString& path, vruint64& size) {
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrFile file;
    // Access 0 lacks the eWrite bit, so open() treats it as read-only. If the open fails, size is
    // left as it was.
    VR_RETURN_IF_FAILED(file.open(path, 0, eOpenExisting, 1));
    VrResult r = file.getSize(size);
    file.close();
    if (r.isError()) return VR_RESULT_WRAP(r);
    return r;
}

VrResult VrFile::getAttributes(const VrString& path, vruint32& attributes) {
    attributes = 0;
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(toSystemPath(path, systemPath));
    struct stat st;
    if (stat(systemPath.c_str(), &st) != 0) return VR_RESULT_WRAP(VrResult("_wstat()", errno));
    attributes = attributesFromMode(st.st_mode);
    return VrResult(VrError::eNoError);
}

VrResult VrFile::isReadOnly(const VrString& path) {
    vruint32 attributes = 0;
    VR_RETURN_IF_FAILED(getAttributes(path, attributes));
    // The answer is the code of the result, so compare getCode() with eYes or eNo; a failed lookup
    // arrives as its own error.
    return VrResult((attributes & eAttrReadOnly) != 0 ? VrStatus::eYes : VrStatus::eNo);
}

VrResult VrFile::remove(const VrString& path) {
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    // Anything but a clear eNo stops the removal, a failed lookup included, so a missing file
    // gives eNoAccess here.
    if (isReadOnly(path).getCode() != VrStatus::eNo)
        return VrResult(VrError::eNoAccess, "VrFile::remove() - read-only or not accessible");
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(toSystemPath(path, systemPath));
    if (::remove(systemPath.c_str()) != 0) return VR_RESULT_WRAP(VrResult("unlink()", errno));
    return VrResult(VrError::eNoError);
}

// Each pointer may be NULL when that time is not wanted. The values are whole seconds, and a
// failing stat leaves them untouched.
VrResult VrFile::getFileTimes(const VrString& path, VrTimeValue* creation, VrTimeValue* lastAccess,
                              VrTimeValue* lastWrite) {
    if (path.length() == 0) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    VrUTF8String systemPath;
    VR_RETURN_IF_FAILED(toSystemPath(path, systemPath));
    struct stat st;
    if (stat(systemPath.c_str(), &st) != 0) return VR_RESULT_WRAP(VrResult("_wstat()", errno));
    if (creation != NULL) creation->setSeconds(st.st_ctime);
    if (lastAccess != NULL) lastAccess->setSeconds(st.st_atime);
    if (lastWrite != NULL) lastWrite->setSeconds(st.st_mtime);
    return VrResult(VrError::eNoError);
}

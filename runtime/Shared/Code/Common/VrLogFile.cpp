/*
 * Writes log lines to a stdio stream, flushing after each one. The public methods take the mutex
 * themselves, and it is not recursive, so code that already holds it must use closeLocked instead
 * of close. openOrCreate decides at the start of a run whether to go on with the old file or start
 * a new one.
 */
#include "VrLogFile.h"

#include <sys/stat.h>

#include <cstring>

namespace {
const unsigned char kByteOrderMark[3] = {0xEF, 0xBB, 0xBF};
}

VrLogFile::VrLogFile() : _file(NULL) {}

VrLogFile::~VrLogFile()
{
    std::lock_guard<std::mutex> lock(_mutex);
    closeLocked();
}

bool VrLogFile::create(const char* path)
{
    if (!path) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    closeLocked();
    _file = fopen(path, "w+");
    if (!_file) return false;
    // The flush brings out a write error, such as a full disk, now and not at the first log line.
    if (fwrite(kByteOrderMark, 1, sizeof(kByteOrderMark), _file) != sizeof(kByteOrderMark) || fflush(_file) != 0 ||
        ferror(_file)) {
        closeLocked();
        return false;
    }
    return true;
}

bool VrLogFile::open(const char* path)
{
    if (!path) return false;
    // Only an existing file is appended to; "a+" alone would create a missing one.
    FILE* probe = fopen(path, "r");
    if (!probe) return false;
    fclose(probe);
    std::lock_guard<std::mutex> lock(_mutex);
    closeLocked();
    _file = fopen(path, "a+");
    return _file != NULL;
}

bool VrLogFile::write(const char* text, bool newline)
{
    if (!text || text[0] == '\0') return false;
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_file) return false;
    size_t length = strlen(text);
    bool ok = fwrite(text, 1, length, _file) == length;
    if (ok && newline) ok = fputc('\n', _file) != EOF;
    // Hands the line to the system at once, so it survives a crash of the process.
    if (fflush(_file) != 0) ok = false;
    if (ferror(_file)) {
        // The line is lost; the next write tries again.
        clearerr(_file);
        ok = false;
    }
    return ok;
}

vrint64 VrLogFile::getSize()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_file) return 0;
    struct stat st;
    if (fstat(fileno(_file), &st) != 0) return 0;
    return static_cast<vrint64>(st.st_size);
}

bool VrLogFile::close()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return closeLocked();
}

bool VrLogFile::isOpen()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _file != NULL;
}

bool VrLogFile::closeLocked()
{
    if (!_file) return true;
    int rc = fclose(_file);
    // Cleared even when fclose reports an error, since the stream may not be used again either
    // way.
    _file = NULL;
    return rc == 0;
}

std::shared_ptr<VrLogFile> VrLogFile::openOrCreate(const char* path, vrint64 restartSize)
{
    if (!path) return std::shared_ptr<VrLogFile>();
    std::shared_ptr<VrLogFile> file = std::make_shared<VrLogFile>();
    if (file->open(path)) {
        // With the default limit a file of 5242880 bytes is continued; one byte more and create
        // truncates it under the same path.
        if (file->getSize() < restartSize) return file;
        file->close();
    }
    if (file->create(path)) return file;
    return std::shared_ptr<VrLogFile>();
}

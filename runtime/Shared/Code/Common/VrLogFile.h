#pragma once
// The log file target: UTF-8 with a byte-order mark when created, appended to when opened.
#include <cstdio>
#include <memory>
#include <mutex>
#include "VrLogInterfaces.h"
#include "VrNoncopyable.h"

class VrLogFile : public ILogTarget, private VrNoncopyable {
public:
    // A file of this size or more is started afresh by openOrCreate (past 5 MiB).
    static const vrint64 kRestartSize = 5242881;

    VrLogFile();
    ~VrLogFile() override;

    // Creates or truncates path and writes EF BB BF.
    bool create(const char* path);
    // Appends to an existing file; a missing file is not created.
    bool open(const char* path);
    // Writes text (and "\n" when asked) and flushes; false for NULL or "", no file or a stream error.
    bool write(const char* text, bool newline);
    void write(const char* line) override { write(line, true); }
    vrint64 getSize();
    bool close();
    bool isOpen();

    // The log file of a run: the existing file appended to, unless it has reached restartSize, in
    // which case (or when there is none) a new one is created. NULL when neither works.
    static std::shared_ptr<VrLogFile> openOrCreate(const char* path, vrint64 restartSize = kRestartSize);

private:
    bool closeLocked();

    std::mutex _mutex;
    FILE* _file;
};

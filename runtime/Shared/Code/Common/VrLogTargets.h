#pragma once
// Log targets on the standard streams.
#include "VrLogInterfaces.h"

// Standard error, flushed after every line.
class VrLogTargetConsole : public ILogTarget {
public:
    void write(const char* line) override;
};

// Standard output through puts.
class VrLogTargetStdOut : public ILogTarget {
public:
    void write(const char* line) override;
};

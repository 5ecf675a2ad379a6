#pragma once
// One log record, and the last record of a thread as the collapser keeps it.
#include "VrResult.h"

class VrLogData {
public:
    // Empty record at level -1.
    VrLogData();
    // A NULL text, or one longer than 65534 characters, gives an empty field.
    VrLogData(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
              const char* function, const char* component, const char* message);
    VrLogData(const VrLogData& other);
    VrLogData& operator=(const VrLogData& other);

    // Fills application name, thread text and a fresh time stamp from the logger.
    void fillCurrent();

    vrint32 level;
    VrBoundedString timeStamp;
    VrBoundedString appName;
    VrBoundedString threadText;
    VrBoundedString function;
    VrBoundedString component;
    VrBoundedString message;
};

class VrLogCollapserData : public VrLogData {
public:
    VrLogCollapserData() : repeatCount(0) {}
    virtual ~VrLogCollapserData() {}

    vrint32 repeatCount;
};

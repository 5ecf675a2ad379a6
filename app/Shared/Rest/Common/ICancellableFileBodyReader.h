#pragma once
// A request body read from a file that another thread can stop and that reports how far it got.
#include "IHttpBodyReader.h"
#include "VrString.h"

class ICancellableFileBodyReader : public comm::http::IHttpBodyReader {
public:
    // Every later read answers 2028.
    virtual void cancel() = 0;
    virtual const VrString& getPath() const = 0;
    // Percent of the file delivered so far.
    virtual vruint8 getProgress() = 0;
};

/*
 * Drains an asynchronous reader into a string, and plays a fixed list of buffers and result codes
 * as such a reader. Reads take steps off a working queue until it is empty and then answer eEnd,
 * which ends a drain; rewinding refills the queue. Everything happens inside the calls: the
 * scheduler and listener given at start are ignored, so no data notification ever comes.
 */
#pragma once
// Draining and feeding asynchronous source readers in tests.
#include <cstring>
#include <deque>
#include <string>
#include "IAsyncSourceReader.h"

namespace vrtest {

// Every byte a started reader hands out until 2014; the result of the last read in last.
inline std::string drainReader(sockets::jscheduler::IAsyncSourceReader& reader, VrResult* last = NULL,
                               size_t maxReads = 100000) {
    std::string out;
    VrResult r;
    // Any code but eNoError ends the loop, a time-out included. If maxReads runs out first, last
    // holds eNoError.
    for (size_t i = 0; i < maxReads; ++i) {
        sockets::jscheduler::JAsyncBufferPtr buffer;
        r = reader.read(buffer);
        if (r.getCode() != VrError::eNoError) break;
        out.append(reinterpret_cast<const char*>(buffer->getData()), buffer->getLength());
        reader.releaseBuffer(buffer);
    }
    if (last) *last = r;
    return out;
}

// A body source of unknown size, scripted: each step is a buffer of bytes or a result code.
class ScriptedReader : public sockets::jscheduler::IAsyncSourceReader {
public:
    struct Step {
        std::string bytes;
        VrResultCode code;  // 2000: hand out bytes
    };
    explicit ScriptedReader(std::deque<Step> steps) : _script(steps), _steps(steps) {}

    VrResult getSize(vruint64& size) override {
        size = 0;
        return VrResult(VrError::eNotFound);
    }
    VrResult reservePrefix(size_t bytes) override {
        // Calls add up: reserving 8 and then 16 puts 24 bytes before the data of each later
        // buffer.
        prefix += bytes;
        return VrResult(VrError::eNoError);
    }
    VrResult start(sockets::jscheduler::IScheduler*,
                   const std::weak_ptr<sockets::jscheduler::IAsyncSourceReaderListener>&) override {
        ++starts;
        return VrResult(VrError::eNoError);
    }
    void stop() override { ++stops; }
    VrResult read(sockets::jscheduler::JAsyncBufferPtr& out) override {
        if (_steps.empty()) return VrResult(VrError::eEnd);
        Step s = _steps.front();
        // Taken off before its code is looked at, so a scripted failure is reported once and the
        // next read moves on.
        _steps.pop_front();
        if (s.code != VrError::eNoError) return VrResult(s.code, "scripted");
        out.reset(new sockets::jscheduler::JAsyncBuffer());
        // With a prefix of 24 and 5 bytes this allocates 29, and the length set below is 5. An
        // empty step still succeeds, with length 0.
        out->allocate(prefix + s.bytes.size());
        out->reservePrefix(prefix);
        if (!s.bytes.empty()) memcpy(out->getData(), s.bytes.data(), s.bytes.size());
        out->setLength(s.bytes.size());
        return VrResult(VrError::eNoError);
    }
    // The bytes are dropped, not queued again, and released does not count them.
    void unread(sockets::jscheduler::JAsyncBufferPtr& buffer) override { buffer.reset(); }
    void releaseBuffer(sockets::jscheduler::JAsyncBufferPtr& buffer) override {
        ++released;
        buffer.reset();
    }
    VrResult rewind() override {
        // Restores the steps only; the prefix and the counters carry on.
        _steps = _script;
        ++rewinds;
        return VrResult(VrError::eNoError);
    }
    VrResult getPrefixData(VrMemBlock&) override { return VrResult(VrError::eNotFound); }
    VrResult setPrefixData(const VrMemBlock&) override { return VrResult(VrError::eNoError); }

    size_t prefix = 0;
    int starts = 0, stops = 0, released = 0, rewinds = 0;

private:
    std::deque<Step> _script;
    std::deque<Step> _steps;
};

}  // namespace vrtest

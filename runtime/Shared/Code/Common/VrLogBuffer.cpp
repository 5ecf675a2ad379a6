/*
 * Collects copies of early log records under a mutex and later hands them, oldest first, to a
 * listener or, formatted, to a target. Both replays call out with the mutex held, so the receiver
 * must not call back into a method that locks this buffer. Dropping the records also ends the
 * collecting until setEnabled turns it on again.
 */
#include "VrLogBuffer.h"

VrLogBuffer::VrLogBuffer() : _enabled(true) {}

VrLogBuffer::~VrLogBuffer()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _records.clear();
    _enabled = false;
}

void VrLogBuffer::onLog(vrint32 level, const char* timeStamp, const char* appName, const char* threadText,
                        const char* function, const char* component, const char* message)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Tested under the lock, so no record slips in behind a clear that has just finished.
    if (!_enabled || _records.size() >= kMaxRecords) return;
    _records.emplace_back(level, timeStamp, appName, threadText, function, component, message);
}

void VrLogBuffer::setEnabled(bool enabled)
{
    // Changes only the atomic flag; records already held stay and can still be replayed.
    _enabled = enabled;
}

void VrLogBuffer::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _records.clear();
    _enabled = false;
}

void VrLogBuffer::replay(const std::shared_ptr<ILogListener>& listener, bool drop)
{
    if (!listener) return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_records.empty()) return;
    for (const VrLogData& r : _records)
        listener->onLog(r.level, r.timeStamp.c_str(), r.appName.c_str(), r.threadText.c_str(), r.function.c_str(),
                        r.component.c_str(), r.message.c_str());
    if (drop) {
        _records.clear();
        _enabled = false;
    }
}

void VrLogBuffer::replay(const std::shared_ptr<ILogTarget>& target, const std::shared_ptr<ILogFormatter>& formatter,
                         bool drop)
{
    if (!target || !formatter) return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_records.empty()) return;
    VrBoundedString line;
    for (const VrLogData& r : _records) {
        // Formatted with the settings of now, so debug records appear when debug was switched on since.
        if (formatter->formatRecord(r, line) <= VrError::eNoError) target->write(line.c_str());
    }
    // Records the formatter refused go as well, such as debug records while debug is off.
    if (drop) {
        _records.clear();
        _enabled = false;
    }
}

size_t VrLogBuffer::getCount() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _records.size();
}

#pragma once
// Per-thread suppression of a message repeated in a row.
#include <atomic>
#include <pthread.h>
#include "VrLogData.h"
#include "VrLogInterfaces.h"

class VrLogCollapser : public ILogCollapser {
public:
    VrLogCollapser();
    // Deletes the slot; threads still running keep their data until they end.
    ~VrLogCollapser() override;

    // Writes the calling thread's pending repeat notice and forgets its last record.
    VrResultCode flushThread() override;
    VrResultCode collapse(vrint32 level, const char* appName, const char* threadText, const char* function,
                          const char* component, const char* message) override;
    // Count 2: the stored record once more; 3 or more: "The last log message ... repeated N time(s)".
    VrResultCode emitRepeatNotice(VrLogCollapserData* data) override;

    void setEnabled(bool enabled) { _enabled = enabled; }

private:
    std::atomic<bool> _enabled;
    pthread_key_t _slot;
    bool _slotCreated;
};

/*
 * Swallows a record that equals the calling thread's previous one and counts it instead. When a
 * different record comes, or the thread is flushed, the count is first turned into a repeat
 * notice. Records and notices leave through VrLogger's dispatch. The last record lives in a
 * thread-specific slot, so threads never compare with each other's records and the data needs no
 * lock.
 */
#include "VrLogCollapser.h"

#include <cstdio>
#include <new>
#include <string>

#include "VrLog.h"
#include "VrLogger.h"

namespace {

void deleteCollapserData(void* p)
{
    // Thread exit: free only; a pending notice is not written from here.
    delete static_cast<VrLogCollapserData*>(p);
}

bool sameText(const VrBoundedString& stored, const char* text)
{
    return stored.equals(text);
}

}  // namespace

VrLogCollapser::VrLogCollapser() : _enabled(true), _slot(), _slotCreated(false)
{
    _slotCreated = vrTlsAlloc(&_slot, deleteCollapserData) == VrError::eNoError;
}

VrLogCollapser::~VrLogCollapser()
{
    if (_slotCreated) vrTlsFree(_slot);
}

VrResultCode VrLogCollapser::collapse(vrint32 level, const char* appName, const char* threadText,
                                      const char* function, const char* component, const char* message)
{
    if (!_enabled) return VrError::eBadStatus;
    if (!_slotCreated) return VrError::eNotInitialized;

    void* value = NULL;
    VrLogCollapserData* data = NULL;
    if (vrTlsGetValue(_slot, value) == VrError::eNoError) {
        data = static_cast<VrLogCollapserData*>(value);
    } else {
        data = new (std::nothrow) VrLogCollapserData();
        if (!data) return VrError::eNoMemory;
        // Until the slot holds the pointer nothing else owns the data, so a failure must delete it
        // here.
        if (vrTlsSetValue(_slot, data) != VrError::eNoError) {
            delete data;
            return VrError::eNoMemory;
        }
    }

    // A count of 0 means nothing stored yet: the empty start record must not swallow a first record.
    if (data->repeatCount > 0 && data->level == level && sameText(data->message, message) &&
        sameText(data->appName, appName) && sameText(data->threadText, threadText) &&
        sameText(data->function, function) && sameText(data->component, component)) {
        ++data->repeatCount;
        return VrError::eNoError;
    }

    // Must come before the fields are overwritten, because the notice is built from the old
    // record. A count of 1 has nothing pending: that record was dispatched when it arrived.
    if (data->repeatCount >= 2) emitRepeatNotice(data);

    data->level = level;
    data->appName = VrBoundedString(appName);
    data->threadText = VrBoundedString(threadText);
    data->function = VrBoundedString(function);
    data->component = VrBoundedString(component);
    data->message = VrBoundedString(message);
    data->repeatCount = 1;

    // Sends the caller's own texts, not the stored copies, so a message too long to be stored
    // still goes out as given.
    VrLogger::getInstance().dispatch(level, appName, threadText, function, component, message);
    return VrError::eNoError;
}

VrResultCode VrLogCollapser::emitRepeatNotice(VrLogCollapserData* data)
{
    if (!data) return VrError::eBadParameter;
    if (!_enabled) return VrError::eBadStatus;
    if (data->repeatCount < 2) return VrError::eNoError;

    VrLogger& logger = VrLogger::getInstance();
    // For A A B the second A is simply written late, as a notice would be no shorter. For A A A A
    // B the count is 4 and the first A is already out, so the notice says 3.
    if (data->repeatCount == 2) {
        logger.dispatch(data->level, data->appName.c_str(), data->threadText.c_str(), data->function.c_str(),
                        data->component.c_str(), data->message.c_str());
        return VrError::eNoError;
    }

    char count[16];
    snprintf(count, sizeof(count), "%d", data->repeatCount - 1);
    std::string notice("The last log message in this thread was repeated ");
    notice += count;
    notice += " time(s)\n\t\"";
    notice += data->message.c_str();
    notice += "\"";
    // A long message loses its end and the closing quote, so that the notice keeps within the
    // bounded string's limit.
    if (notice.size() > VrBoundedString::kMaxLength - 1) notice.resize(VrBoundedString::kMaxLength - 1);
    logger.dispatch(data->level, data->appName.c_str(), data->threadText.c_str(), data->function.c_str(),
                    data->component.c_str(), notice.c_str());
    return VrError::eNoError;
}

VrResultCode VrLogCollapser::flushThread()
{
    if (!_slotCreated) return VrError::eNotInitialized;
    void* value = NULL;
    // The data is deleted below, so the slot must give it up here; a pointer left behind would be
    // freed again at thread exit.
    VrResultCode rc = vrTlsTakeValue(_slot, value);
    if (rc != VrError::eNoError) return rc;
    VrLogCollapserData* data = static_cast<VrLogCollapserData*>(value);
    // The data is deleted whatever this answers; when collapsing is disabled the pending count is
    // lost without a notice.
    rc = emitRepeatNotice(data);
    delete data;
    return rc;
}

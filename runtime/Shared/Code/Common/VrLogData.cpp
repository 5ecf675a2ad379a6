/*
 * Builds log records as copies of the caller's texts, so a record can outlive the call that logged
 * it, and fills in the parts that the logger knows itself.
 */
#include "VrLogData.h"

#include "VrLog.h"
#include "VrLogInterfaces.h"
#include "VrLogger.h"

VrLogData::VrLogData() : level(-1) {}

VrLogData::VrLogData(vrint32 level_, const char* timeStamp_, const char* appName_, const char* threadText_,
                     const char* function_, const char* component_, const char* message_)
    : level(level_),
      timeStamp(timeStamp_),
      appName(appName_),
      threadText(threadText_),
      function(function_),
      component(component_),
      message(message_)
{
}

VrLogData::VrLogData(const VrLogData& other) = default;
VrLogData& VrLogData::operator=(const VrLogData& other) = default;

void VrLogData::fillCurrent()
{
    // A copy taken under the logger's lock: the name may be replaced while we read it.
    VrLogger::getInstance().copyAppName(appName);
    vrLogGetThreadText(threadText);
    std::shared_ptr<ILogFormatter> formatter;
    // Without a formatter the time stamp keeps its earlier text, while name and thread text are
    // already new.
    if (vrLogGetFormatter(formatter) == VrError::eNoError) formatter->getTimeStamp(timeStamp);
}

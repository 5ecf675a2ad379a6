/*
 * Gives the shared id counter its start value and answers process-id queries.
 */
#include "VrObjectId.h"
#include <unistd.h>

std::atomic<vrint32> VrObjectId<void>::_count(-1);

vrint32 VrObjectId<void>::getProcessId() const { return static_cast<vrint32>(getpid()); }

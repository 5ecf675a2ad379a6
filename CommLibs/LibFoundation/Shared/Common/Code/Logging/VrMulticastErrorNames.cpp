/*
 * Finds the printable name of a multicast result code by its distance from the first code in a
 * fixed table.
 */
#include "VrMulticastErrorNames.h"

namespace {

// The position is the code's offset, so the order must follow the codes without gaps: 19 names for
// 6000 to 6018. Code 6005 gives index 5, eNotFound. A new code needs its name at the matching
// place.
const char* const kNames[] = {
    "VrMulticastError::eSessionDoesNotExist",   "VrMulticastError::eBadVersion",
    "VrMulticastError::eInternalError",         "VrMulticastError::eInvalidVrXMLStatement",
    "VrMulticastError::eInvalidType",           "VrMulticastError::eNotFound",
    "VrMulticastError::eNoAuthor",              "VrMulticastError::eNoSuchPacket",
    "VrMulticastError::eNotActive",             "VrMulticastError::eParticipantIsGone",
    "VrMulticastError::eReceive",               "VrMulticastError::eSessionIsFull",
    "VrMulticastError::eSubscribe",             "VrMulticastError::eUnknownVrXMLTag",
    "VrMulticastError::eWrongMode",             "VrMulticastError::eDroppedEpoch",
    "VrMulticastError::eParticipantIsDismissed", "VrMulticastError::eMCSIsDead",
    "VrMulticastError::eSessionHasEnded"};

}  // namespace

const char* vrMulticastErrorName(VrResultCode code) {
    if (code < VrMulticastError::eFirst || code > VrMulticastError::eLast) return NULL;
    return kNames[code - VrMulticastError::eFirst];
}

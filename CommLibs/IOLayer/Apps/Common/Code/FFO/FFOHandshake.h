#pragma once
// The "ffo" handshake of a fast fail-over connection: the request the client sends and the
// server's one-line JEDI answer "JEDI response=..&wait=..&cookie=.. HTTP/1.0".
#include <cstddef>

#include "VrResult.h"
#include "VrTypes.h"

namespace comm {
namespace io {
namespace ffo {

// The request line followed by an empty line (38 bytes).
extern const char kFFOHandshakeRequest[];
const size_t kFFOHandshakeRequestLength = 38;

// Parses the answer line. The fields are split as every JEDI line is; the second is a list of
// items joined by runs of "&", each split at its first "=" (no URL decoding; an item without
// "=" is a name with an empty value), the later of two equal names counting. cookie and wait are
// the leading decimal numbers of their values, cut to 32 bits, else 0 (wait is read only for a
// busy answer).
// 2000 accepted; 2012 "Server busy" (wait 0 or more); 2014 "JEDI handshake rejected" (negative
// wait); 2025 "Malformed JEDI response" (fields, or a missing or empty response) or
// "Unrecognized JEDI response".
VrResult parseFFOHandshakeAnswer(const char* line, vrint32& cookie, vrint32& wait);

}  // namespace ffo
}  // namespace io
}  // namespace comm

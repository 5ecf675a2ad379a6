#pragma once
// The JEDI message: one text line "JEDI <query> HTTP/1.0", fields separated by runs of blanks
// or tabs, the query made of URL-encoded key=value pairs joined by "&". Text after the third
// field is ignored.
#include "VrQueryString.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

// The fixed ping: the line followed by an empty line (39 bytes).
extern const char kJediPingRequest[];

// The three fields of a JEDI line: a first and a second field each followed by a run of blanks or
// tabs, then a third up to the next blank, tab or the end (what follows is ignored). false when
// the line has fewer fields; the words themselves are not checked here.
bool splitJediMessage(const VrString& text, VrString& first, VrString& second, VrString& third);

// 2000, or 2025 "Malformed JEDI message". The pairs are added to out (existing keys overwritten).
VrResult parseJediMessage(VrQueryString& out, const VrString& text);
// The bytes taken as Latin-1, then parseJediMessage.
VrResult parseJediMessageText(VrQueryString& out, const char* text);
// The value of key (a missing key is added empty); true when the value is not empty.
bool getJediMessageValue(VrQueryString& query, const char* key, VrString& value);

}  // namespace jinet
}  // namespace sockets

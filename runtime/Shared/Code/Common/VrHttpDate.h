#pragma once
// HTTP dates (RFC 1123, RFC 850 and asctime forms, any letter case, weekday optional) as
// seconds since 1970 UTC.
#include "VrTime.h"
#include "VrResult.h"

class VrString;

namespace VrTime {
// 2000 with seconds set; years up to 1969 give 0. On failure (2017 with the field's text,
// 2033 for a text of 65 characters or more) seconds is left as it was.
VrResult parseHttpDate(const VrString& text, vruint64& seconds);
}  // namespace VrTime

#pragma once
// Recursive-descent reader of JSON text over a byte range that need not end with a zero byte.
#include <string>
#include "JsonValue.h"

namespace foundation {
namespace json {

// The whole document: an optional UTF-8 byte-order mark, one value, white space to the end.
bool parseJson(const char* text, size_t length, JsonValue& out);

// One value; on success out holds it and cursor points after it, on failure both are unchanged.
bool parseJsonValue(const char*& cursor, const char* end, JsonValue& out);

// One string literal, with the same contract.
bool parseJsonString(const char*& cursor, const char* end, std::string& out);

}  // namespace json
}  // namespace foundation

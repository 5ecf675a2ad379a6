#include "JsonParser.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <utility>

namespace foundation {
namespace json {

namespace {

inline bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Stops at the end of the range and at anything that is not white space (a zero byte included).
inline const char* skipSpace(const char* p, const char* end) {
    while (p < end && isJsonSpace(*p)) ++p;
    return p;
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p (the caller has checked that they lie inside the range).
inline bool readHex4(const char* p, vruint32& out) {
    vruint32 v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hexValue(p[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<vruint32>(h);
    }
    out = v;
    return true;
}

void appendUtf8(std::string& out, vruint32 cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Length of the UTF-8 sequence that a lead byte announces; 0 for a byte that cannot lead.
inline size_t utf8SequenceLength(unsigned char c) {
    if (c < 0x80) return 1;
    if (c < 0xC0) return 0;  // continuation byte
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    if (c < 0xF8) return 4;
    if (c < 0xFC) return 5;
    if (c < 0xFE) return 6;
    return 0;  // 0xFE, 0xFF
}

const vruint32 kReplacementCharacter = 0xFFFD;

// The escape at p (the byte after the backslash). Answers the bytes consumed after the
// backslash, 0 for a bad or cut-off escape.
size_t parseEscape(const char* p, const char* end, std::string& out) {
    switch (*p) {
    case '"': out.push_back('"'); return 1;
    case '/': out.push_back('/'); return 1;
    case '\\': out.push_back('\\'); return 1;
    case 'b': out.push_back('\b'); return 1;
    case 'f': out.push_back('\f'); return 1;
    case 'n': out.push_back('\n'); return 1;
    case 'r': out.push_back('\r'); return 1;
    case 't': out.push_back('\t'); return 1;
    case 'u': break;
    default: return 0;
    }
    vruint32 unit;
    if (end - p < 5 || !readHex4(p + 1, unit)) return 0;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate pairs with an immediately following low-surrogate escape into one
        // four-byte character; alone it cannot be encoded and becomes U+FFFD.
        vruint32 low;
        if (end - p >= 11 && p[5] == '\\' && p[6] == 'u' && readHex4(p + 7, low) && low >= 0xDC00 &&
            low <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            return 11;
        }
        appendUtf8(out, kReplacementCharacter);
        return 5;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        appendUtf8(out, kReplacementCharacter);
        return 5;
    }
    appendUtf8(out, unit);
    return 5;
}

bool parseStringAt(const char*& cursor, const char* end, std::string& out) {
    const char* p = skipSpace(cursor, end);
    if (end - p < 2 || *p != '"') return false;
    ++p;
    std::string text;
    for (;;) {
        if (p >= end) return false;
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            ++p;
            break;
        }
        if (c == '\\') {
            if (end - p < 2) return false;
            size_t used = parseEscape(p + 1, end, text);
            if (used == 0) return false;
            p += 1 + used;
            continue;
        }
        if (c == 0) return false;
        if (c < 0x80) {
            // A run of plain ASCII bytes goes in at once.
            const char* run = p;
            do {
                ++p;
            } while (p < end && static_cast<unsigned char>(*p) < 0x80 && *p != '"' && *p != '\\' && *p != 0);
            text.append(run, p - run);
            continue;
        }
        size_t n = utf8SequenceLength(c);
        if (n == 0 || static_cast<size_t>(end - p) < n) return false;
        for (size_t i = 1; i < n; ++i) {
            if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80) return false;
        }
        text.append(p, n);
        p += n;
    }
    out.swap(text);
    cursor = p;
    return true;
}

// The C locale, whatever the process's locale is, so "." is always the decimal point.
locale_t classicLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// Converts exactly [start, stop) to a double; false unless every character is consumed.
bool convertReal(const char* start, const char* stop, double& out) {
    size_t len = static_cast<size_t>(stop - start);
    char small[64];
    std::string large;
    char* buf = small;
    if (len >= sizeof(small)) {
        large.assign(start, len);
        buf = &large[0];
    } else {
        memcpy(small, start, len);
        small[len] = '\0';
    }
    char* endp = NULL;
    locale_t loc = classicLocale();
    double v = loc ? strtod_l(buf, &endp, loc) : strtod(buf, &endp);
    if (endp != buf + len) return false;
    // Past the double range strtod gives infinity, which no JSON text can carry back out.
    if (std::isinf(v)) return false;
    out = v;
    return true;
}

// Hands a parsed value out and moves the cursor past its text.
bool deliver(JsonValue&& value, const char* stop, const char*& cursor, JsonValue& out) {
    out.swap(value);
    cursor = stop;
    return true;
}

// Numbers: sign, integer part, fraction and exponent as matched; integers take the smallest
// of uint32/uint64 (without "-") or int32/int64 (with "-") that holds them, clamped to the
// 64-bit range as strtoull and strtoll clamp ("-0" is the int32 0); everything else is a double.
bool parseNumberAt(const char*& cursor, const char* end, JsonValue& out) {
    const char* start = skipSpace(cursor, end);
    const char* p = start;
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    const char* intStart = p;
    if (p < end && *p == '0') {
        ++p;
    } else if (p < end && *p >= '1' && *p <= '9') {
        while (p < end && isDigit(*p)) ++p;
    } else if (!(p < end && *p == '.')) {
        return false;
    }
    const char* intStop = p;
    bool hasInt = intStop > intStart;
    bool isReal = false;
    if (p < end && *p == '.') {
        const char* q = p + 1;
        while (q < end && isDigit(*q)) ++q;
        // Without integer digits the fraction needs a digit ("." alone and "-." are no number).
        if (!hasInt && q == p + 1) return false;
        p = q;
        isReal = true;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        const char* digits = q;
        while (q < end && isDigit(*q)) ++q;
        if (q == digits) return false;
        p = q;
        isReal = true;
    }
    if (isReal) {
        double d;
        if (!convertReal(start, p, d)) return false;
        return deliver(JsonValue(d), p, cursor, out);
    }
    const vruint64 maxU64 = std::numeric_limits<vruint64>::max();
    vruint64 magnitude = 0;
    for (const char* q = intStart; q < intStop; ++q) {
        vruint64 digit = static_cast<vruint64>(*q - '0');
        if (magnitude > (maxU64 - digit) / 10) {
            magnitude = maxU64;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) {
        if (magnitude > 0xFFFFFFFFull) {
            return deliver(JsonValue(static_cast<vruint64>(magnitude)), p, cursor, out);
        }
        return deliver(JsonValue(static_cast<vruint32>(magnitude)), p, cursor, out);
    }
    const vruint64 minMagnitude = static_cast<vruint64>(std::numeric_limits<vrint64>::max()) + 1;
    vrint64 value =
        magnitude >= minMagnitude ? std::numeric_limits<vrint64>::min() : -static_cast<vrint64>(magnitude);
    if (value < std::numeric_limits<vrint32>::min()) return deliver(JsonValue(value), p, cursor, out);
    return deliver(JsonValue(static_cast<vrint32>(value)), p, cursor, out);
}

bool parseLiteralAt(const char*& cursor, const char* end, JsonValue& out) {
    const char* p = skipSpace(cursor, end);
    size_t left = static_cast<size_t>(end - p);
    if (left >= 4 && memcmp(p, "true", 4) == 0) return deliver(JsonValue(true), p + 4, cursor, out);
    if (left >= 5 && memcmp(p, "false", 5) == 0) return deliver(JsonValue(false), p + 5, cursor, out);
    if (left >= 4 && memcmp(p, "null", 4) == 0) return deliver(JsonValue(), p + 4, cursor, out);
    return false;
}

bool parseValueAt(const char*& cursor, const char* end, JsonValue& out, vrint32 depth);

// The frame shared by objects and arrays: the opening byte, white space, then either the closing
// byte at once or items separated by "," up to the closing byte ("," directly before it fails).
// parseItem reads one item from p into container and leaves p after it. depth: arrays and
// objects already open around this one. On success out gets container; on failure cursor and
// out are unchanged.
template <typename ParseItem>
bool parseContainerAt(const char*& cursor, const char* end, char open, char close, vrint32 depth,
                      JsonValue& container, JsonValue& out, ParseItem parseItem) {
    const char* p = skipSpace(cursor, end);
    if (p >= end || *p != open) return false;
    if (depth >= kMaxJsonDepth) return false;
    p = skipSpace(p + 1, end);
    if (p < end && *p == close) return deliver(std::move(container), p + 1, cursor, out);
    for (;;) {
        if (!parseItem(p)) return false;
        p = skipSpace(p, end);
        if (p < end && *p == close) return deliver(std::move(container), p + 1, cursor, out);
        if (p >= end || *p != ',') return false;
        ++p;
    }
}

bool parseObjectAt(const char*& cursor, const char* end, JsonValue& out, vrint32 depth) {
    JsonValue object{JsonValue::ObjectTag()};
    std::shared_ptr<JsonObject> members = object.getData()->getObject();
    return parseContainerAt(cursor, end, '{', '}', depth, object, out, [&](const char*& p) {
        std::string key;
        if (!parseStringAt(p, end, key) || key.empty()) return false;
        p = skipSpace(p, end);
        if (p >= end || *p != ':') return false;
        ++p;
        JsonValue member;
        if (!parseValueAt(p, end, member, depth + 1)) return false;
        // A repeated key replaces the earlier member.
        members->insert_or_assign(std::move(key), member.getData());
        return true;
    });
}

bool parseArrayAt(const char*& cursor, const char* end, JsonValue& out, vrint32 depth) {
    JsonValue array{JsonValue::ArrayTag()};
    std::shared_ptr<JsonArray> elements = array.getData()->getArray();
    return parseContainerAt(cursor, end, '[', ']', depth, array, out, [&](const char*& p) {
        JsonValue element;
        if (!parseValueAt(p, end, element, depth + 1)) return false;
        elements->push_back(element.getData());
        return true;
    });
}

// The alternatives (string, number, object, array, literal) each begin with a byte that no
// other alternative accepts, so the first byte after white space picks the one that can match.
bool parseValueAt(const char*& cursor, const char* end, JsonValue& out, vrint32 depth) {
    const char* p = skipSpace(cursor, end);
    if (p >= end) return false;
    switch (*p) {
    case '"': {
        const char* stop = cursor;
        std::string text;
        if (!parseStringAt(stop, end, text)) return false;
        return deliver(JsonValue(text), stop, cursor, out);
    }
    case '-': case '.':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        return parseNumberAt(cursor, end, out);
    case '{':
        return parseObjectAt(cursor, end, out, depth);
    case '[':
        return parseArrayAt(cursor, end, out, depth);
    default:
        return parseLiteralAt(cursor, end, out);
    }
}

}  // namespace

bool parseJson(const char* text, size_t length, JsonValue& out) {
    if (!text) return false;
    const char* p = text;
    const char* end = text + length;
    if (length >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
        static_cast<unsigned char>(p[2]) == 0xBF) {
        p += 3;
    }
    JsonValue value;
    if (!parseValueAt(p, end, value, 0)) return false;
    p = skipSpace(p, end);
    if (p != end) return false;
    out.swap(value);
    return true;
}

bool parseJsonValue(const char*& cursor, const char* end, JsonValue& out) {
    if (!cursor || !end || cursor > end) return false;
    return parseValueAt(cursor, end, out, 0);
}

bool parseJsonString(const char*& cursor, const char* end, std::string& out) {
    if (!cursor || !end || cursor > end) return false;
    return parseStringAt(cursor, end, out);
}

}  // namespace json
}  // namespace foundation

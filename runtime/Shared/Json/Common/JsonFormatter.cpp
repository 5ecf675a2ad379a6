/*
 * Writes the handler calls of a JSON walk as text. The token methods first call writeSeparator,
 * which decides from the shared flags whether a comma is due, and then append to the caller's
 * string. Calls must be properly nested, and inside an object each value follows its key.
 * writeJson runs the walk and cuts the string back to its old length when the walk or a number
 * fails.
 */
#include "JsonFormatter.h"

#include <charconv>
#include <cmath>

namespace foundation {
namespace json {

// The string is kept as a bare pointer, so it has to outlive the formatter.
JsonFormatter::JsonFormatter(std::string* out)
    : _output(out),
      _keySeparator(":"),
      _depth(0),
      _first(true),
      _afterOpen(true),
      _beforeClose(false),
      _afterKey(false),
      _failed(false) {}

JsonFormatter::~JsonFormatter() {}

// Runs before every token except a key's value, which follows the key separator directly.
void JsonFormatter::writeSeparator() {
    if (_afterKey) {
        _afterKey = false;
        return;
    }
    if (_first) {
        _first = false;
        return;
    }
    // In "[1,2]" the opening bracket uses up _first, 1 uses up _afterOpen, 2 gets the comma and
    // the closing bracket is exempt through _beforeClose. An empty "[]" uses up _afterOpen at its
    // end, so the next sibling still gets its comma.
    if (_afterOpen) {
        _afterOpen = false;
    } else if (!_beforeClose) {
        _output->push_back(',');
    }
    _beforeClose = false;
}

void JsonFormatter::startArray() {
    writeSeparator();
    _output->push_back('[');
    ++_depth;
    _afterOpen = true;
}

void JsonFormatter::endArray() {
    // A key whose value real() refused leaves _afterKey set; writeSeparator would then return
    // early and keep _beforeClose, which would suppress a later comma.
    _afterKey = false;
    --_depth;
    _beforeClose = true;
    writeSeparator();
    _output->push_back(']');
}

void JsonFormatter::startObject() {
    writeSeparator();
    _output->push_back('{');
    ++_depth;
    _afterOpen = true;
}

void JsonFormatter::endObject() {
    _afterKey = false;
    --_depth;
    _beforeClose = true;
    writeSeparator();
    _output->push_back('}');
}

void JsonFormatter::key(const std::string& name) {
    writeSeparator();
    _output->push_back('"');
    escape(name);
    _output->push_back('"');
    _output->append(_keySeparator);
    _afterKey = true;
}

void JsonFormatter::null() {
    writeSeparator();
    _output->append("null", 4);
}

void JsonFormatter::boolean(bool value) {
    writeSeparator();
    if (value) {
        _output->append("true", 4);
    } else {
        _output->append("false", 5);
    }
}

// std::to_chars writes what a classic-locale stream writes: no grouping, "-" for negatives only.
template <typename T> void JsonFormatter::writeInteger(T value) {
    writeSeparator();
    // 64-bit values need at most 20 characters; to_chars adds no terminator, so the length comes
    // from r.ptr.
    char buf[24];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
    _output->append(buf, r.ptr - buf);
}

void JsonFormatter::int32(vrint32 value) { writeInteger(value); }
void JsonFormatter::uint32(vruint32 value) { writeInteger(value); }
void JsonFormatter::int64(vrint64 value) { writeInteger(value); }
void JsonFormatter::uint64(vruint64 value) { writeInteger(value); }

void JsonFormatter::real(double value) {
    if (!std::isfinite(value)) {
        // nan and inf are not JSON; the caller is told instead of getting unreadable text.
        _failed = true;
        return;
    }
    writeSeparator();
    // The text of "%.17g" without any locale influence.
    char buf[40];
    // Seventeen digits bring the same double back when read: 0.1 is written as
    // 0.10000000000000001.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 17);
    _output->append(buf, r.ptr - buf);
}

void JsonFormatter::string(const std::string& text) {
    writeSeparator();
    _output->push_back('"');
    escape(text);
    _output->push_back('"');
}

void JsonFormatter::escape(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
        _output->append(run, p - run);
        run = p + 1;
        switch (c) {
        case '\b': _output->append("\\b", 2); break;
        case '\t': _output->append("\\t", 2); break;
        case '\n': _output->append("\\n", 2); break;
        case '\f': _output->append("\\f", 2); break;
        case '\r': _output->append("\\r", 2); break;
        case '"': _output->append("\\\"", 2); break;
        case '\\': _output->append("\\\\", 2); break;
        default: {
            char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            _output->append(u, sizeof(u));
            break;
        }
        }
    }
    // Writes what follows the last escape, or the whole text if there was none.
    _output->append(run, end - run);
}

bool writeJson(const JsonValue& value, std::string* out) {
    if (!out) return false;
    size_t before = out->size();
    JsonFormatter formatter(out);
    bool walked = true;
    if (value.getData()) walked = value.getData()->accept(formatter, kMaxJsonDepth);
    // real() has no return value, so its refusal shows only in hasFailed() after the walk.
    if (!walked || formatter.hasFailed()) {
        out->resize(before);
        return false;
    }
    return true;
}

}  // namespace json
}  // namespace foundation

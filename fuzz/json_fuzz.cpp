// Parses arbitrary bytes as JSON; whatever parses must write back as text that parses again
// and writes back identically (but for the sign of a negative zero).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include "JsonValue.h"
#include "VrJsonParser.h"
#include "VrJsonSerializer.h"
#include "VrJsonValue.h"
#include "VrUTF8String.h"

namespace {

// Finds doubles that JSON cannot express (the only values the writer refuses after a parse).
class NonFiniteFinder : public foundation::json::IJsonContentHandler {
public:
    bool found = false;
    void startArray() override {}
    void endArray() override {}
    void startObject() override {}
    void endObject() override {}
    void key(const std::string&) override {}
    void null() override {}
    void boolean(bool) override {}
    void int32(vrint32) override {}
    void uint32(vruint32) override {}
    void int64(vrint64) override {}
    void uint64(vruint64) override {}
    void real(double v) override {
        if (!std::isfinite(v)) found = true;
    }
    void string(const std::string&) override {}
};

// A negative-zero double is written "-0", which reads back as the integer 0 and is then written
// "0": the one change a second pass may make. Drops the sign of such tokens outside strings.
std::string withoutNegativeZero(const std::string& text) {
    std::string out;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(c);
                c = text[++i];
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
                   (i + 2 == text.size() || text[i + 2] == ',' || text[i + 2] == ']' || text[i + 2] == '}')) {
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VrJsonValue value;
    // An empty input still needs a pointer that is not NULL.
    const char* text = size ? reinterpret_cast<const char*>(data) : "";
    VrResultCode parsed = VrJsonParser::parse(text, size, value).getCode();
    if (parsed == VrError::eBadFormat) return 0;
    if (parsed != VrError::eNoError) abort();

    VrUTF8String once;
    VrResult r = VrJsonSerializer::serialize(value, once);
    if (r.getCode() != VrError::eNoError) {
        NonFiniteFinder finder;
        value.getImpl()->accept(finder);
        if (r.getCode() != VrError::eBadFormat || !finder.found) abort();
        return 0;
    }

    std::string first(once.c_str(), once.getNumBytesUsed());
    VrJsonValue again;
    if (VrJsonParser::parse(first.data(), first.size(), again).getCode() != VrError::eNoError) abort();
    VrUTF8String twice;
    if (VrJsonSerializer::serialize(again, twice).getCode() != VrError::eNoError) abort();
    if (std::string(twice.c_str(), twice.getNumBytesUsed()) != withoutNegativeZero(first)) abort();
    return 0;
}

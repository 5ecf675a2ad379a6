#pragma once
// Compact JSON writer: no white space, members in the order the walk gives them (byte order of
// their keys), numbers in the classic locale, doubles with 17 significant digits.
#include <string>
#include <boost/noncopyable.hpp>
#include "JsonValue.h"

namespace foundation {
namespace json {

class JsonFormatter : public IJsonContentHandler, private boost::noncopyable {
public:
    explicit JsonFormatter(std::string* out);
    ~JsonFormatter() override;

    void startArray() override;
    void endArray() override;
    void startObject() override;
    void endObject() override;
    void key(const std::string& name) override;
    void null() override;
    void boolean(bool value) override;
    void int32(vrint32 value) override;
    void uint32(vruint32 value) override;
    void int64(vrint64 value) override;
    void uint64(vruint64 value) override;
    void real(double value) override;
    void string(const std::string& text) override;

    // Set once a value that JSON cannot express (not-a-number, infinity) has been met; the text
    // written so far is then incomplete.
    bool hasFailed() const { return _failed; }

private:
    void writeSeparator();
    void escape(const std::string& text);
    template <typename T> void writeInteger(T value);

    std::string* _output;
    std::string _keySeparator;
    vrint32 _depth;
    bool _first;
    bool _afterOpen;
    bool _beforeClose;
    bool _afterKey;
    bool _failed;
};

// Appends the value's text to out; false when the value cannot be written as JSON (a
// not-a-number or infinite double, nesting deeper than kMaxJsonDepth).
bool writeJson(const JsonValue& value, std::string* out);

}  // namespace json
}  // namespace foundation

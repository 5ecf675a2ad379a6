// Query-string parsing and writing.
#include "VrQueryString.h"

#include <iterator>
#include "VrLog.h"
#include "VrURLCoder.h"

VrQueryString::VrQueryString() {}

// Walks the text piece by piece between "&" signs and splits each piece at its first "=", so a
// value may hold further "=" signs. For "a=1&b&c=x=y" it stores a with "1", logs b, and stores c
// with "x=y". Pairs already in the map stay unless a new pair has the same name.
void VrQueryString::update(const VrString& query, bool urlDecode) {
    const VrString rest(query);
    const char* text = rest.c_str();
    size_t size = rest.length();
    size_t start = 0;
    while (start < size) {
        const char* amp = static_cast<const char*>(memchr(text + start, '&', size - start));
        size_t end = amp ? static_cast<size_t>(amp - text) : size;
        const char* eq = static_cast<const char*>(memchr(text + start, '=', end - start));
        if (!eq) {
            VrString pair;
            (void)pair.assign(text + start, end - start);
            vrLog(0, NULL, NULL, "%s - Search for = in query key-value pair failed (%s)",
                  "void VrQueryString::update(const VrString &, bool)", pair.c_str());
        } else {
            size_t split = static_cast<size_t>(eq - text);
            VrString name;
            VrString value;
            // The pieces inherit the query's flag before any bytes are put into them, so parts of
            // a sensitive query are marked as well.
            name.setSensitive(query.isSensitive());
            value.setSensitive(query.isSensitive());
            (void)name.assign(text + start, split - start);
            (void)value.assign(text + split + 1, end - split - 1);
            if (urlDecode) {
                VrString decodedName;
                VrString decodedValue;
                (void)VrURLCoder::decode(decodedName, name);
                (void)VrURLCoder::decode(decodedValue, value);
                _parameters[decodedName] = decodedValue;
            } else {
                _parameters[name] = value;
            }
        }
        // Steps over the "&". Without one, end equals size, so start lands past the end and the
        // loop stops.
        start = end + 1;
    }
}

VrString VrQueryString::encode(bool urlEncode) const {
    VrString out;
    for (ParameterMap::const_iterator it = _parameters.begin(); it != _parameters.end(); ++it) {
        VrString name;
        VrString value;
        if (urlEncode) {
            (void)VrURLCoder::encode(name, it->first, false);
            (void)VrURLCoder::encode(value, it->second, false);
        } else {
            name = it->first;
            value = it->second;
        }
        if (value.length() == 0) continue;
        // The pair is assembled apart from out and joined to it last. If a step before that fails,
        // the error is logged, the pair is left out and the loop goes on with the next one.
        VrString piece;
        piece.setSensitive(name.isSensitive() || value.isSensitive());
        VrResult r = piece.append(name);
        if (r.isSuccess()) r = piece.append("=");
        if (r.isSuccess()) r = piece.append(value);
        // The separator follows every pair but the map's last, written or not.
        if (r.isSuccess() && std::next(it) != _parameters.end()) r = piece.append("&");
        if (r.isSuccess()) r = out.append(piece);
        if (r.isError()) vrLog(3, NULL, NULL, "Unexpected error in VrQueryString::encode()");
    }
    return out;
}

// Looks the name up without adding it, unlike operator[], which inserts an empty value for a
// missing name. Use this one where a query must not change the map.
VrResult VrQueryString::getValue(const VrString& name, VrString& value) const {
    ParameterMap::const_iterator it = _parameters.find(name);
    if (it == _parameters.end()) return VrResult(VrError::eNotFound);
    value = it->second;
    return VrResult(VrError::eNoError);
}

VrResult VrQueryString::getValue(const char* name, VrString& value) const { return getValue(VrString(name), value); }

VrResultCode VrQueryString::isEmpty() const { return _parameters.empty() ? VrStatus::eYes : VrStatus::eNo; }

VrString& VrQueryString::operator[](const VrString& name) { return _parameters[name]; }

VrString& VrQueryString::operator[](const char* name) { return _parameters[VrString(name)]; }

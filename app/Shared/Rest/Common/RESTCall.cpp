#include "RESTCall.h"

RESTCall::RESTCall(vruint32 methodCode) : _methodCode(methodCode) {
    addHeader("User-Agent", "Quorvane/8.36.2.10982 (MacOSX)");
}

void RESTCall::addHeader(const VrString& name, const VrString& value) {
    for (auto& header : _headers) {
        if (header.first == name) {
            header.first = name;
            header.second = value;
            return;
        }
    }
    _headers.push_back(std::make_pair(name, value));
}

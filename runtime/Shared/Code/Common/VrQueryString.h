#pragma once
// name=value parameters of the k=v&k=v form, kept in byte order of the names. A repeated name
// keeps its last value.
#include <cstring>
#include <map>
#include "VrResult.h"
#include "VrString.h"

class VrQueryString {
public:
    struct NameLess {
        bool operator()(const VrString& a, const VrString& b) const { return strcmp(a.c_str(), b.c_str()) < 0; }
    };
    typedef std::map<VrString, VrString, NameLess> ParameterMap;

    VrQueryString();

    // Adds the pairs of query; pieces without "=" are logged at debug level and dropped.
    void update(const VrString& query, bool urlDecode);
    // The pairs in name order joined by "&"; pairs with an empty value are left out.
    VrString encode(bool urlEncode) const;
    // 2008 (VrError::eNotFound) for an absent name, value untouched.
    VrResult getValue(const VrString& name, VrString& value) const;
    VrResult getValue(const char* name, VrString& value) const;
    VrResultCode isEmpty() const;
    // The value of name, added empty when it is missing.
    VrString& operator[](const VrString& name);
    VrString& operator[](const char* name);
    const ParameterMap& getParameters() const { return _parameters; }

private:
    ParameterMap _parameters;
};

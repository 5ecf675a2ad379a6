#pragma once
// One REST request of the application: its method and its header list, starting with the
// application's own "User-Agent".
#include "HttpInfo.h"
#include "VrNoncopyable.h"
#include "VrString.h"

class RESTCall : private VrNoncopyable {
public:
    // Method codes of the request record: 1 POST, 2 PUT.
    explicit RESTCall(vruint32 methodCode);
    virtual ~RESTCall() {}

    // Replaces the entry of exactly that name (case counts) in place, else appends one.
    void addHeader(const VrString& name, const VrString& value);
    const comm::http::HttpHeaderList& getHeaders() const { return _headers; }
    vruint32 getMethodCode() const { return _methodCode; }

private:
    vruint32 _methodCode;
    comm::http::HttpHeaderList _headers;
};

/*
 * Stamps HTTP/1.1 and a small set of headers onto a request. The setters keep each value in a
 * field where empty means unset, and apply reads those fields and writes them through a header
 * editor. The basic policy is the same machinery with preset values, which the setters can still
 * change before apply is called.
 */
#include "JHttp11Policy.h"
#include "JHttpHeaderInterpreter.h"
#include "JHttpRequest.h"

namespace sockets {
namespace jhttp {

namespace {
void setField(VrString& field, const char* value) {
    if (value == NULL || value[0] == '\0')
        field.clear();
    else
        field = value;
}
}  // namespace

JHttp11Policy::JHttp11Policy(const char* host) { setField(_host, host); }

void JHttp11Policy::setAccept(const char* value) { setField(_accept, value); }
void JHttp11Policy::setConnection(const char* value) { setField(_connection, value); }
void JHttp11Policy::setProxyConnection(const char* value) { setField(_proxyConnection, value); }
void JHttp11Policy::setUserAgent(const char* value) { setField(_userAgent, value); }

void JHttp11Policy::apply(JHttpRequest& request) {
    request.setVersion("HTTP/1.1");
    JHttpHeaderEditor editor(&request.getHeaders());
    editor.set("Host", _host.c_str());
    if (_connection.isEmpty() == VrStatus::eNo) editor.set("Connection", _connection.c_str());
    if (_proxyConnection.isEmpty() == VrStatus::eNo) editor.set("Proxy-Connection", _proxyConnection.c_str());
    VrString existing;
    // The caller's own header wins because getValue is asked first; existing merely receives what
    // it finds and is not used further.
    if (_accept.isEmpty() == VrStatus::eNo && !editor.getValue("Accept", existing))
        editor.add("Accept", _accept.c_str());
    if (_userAgent.isEmpty() == VrStatus::eNo && !editor.getValue("User-Agent", existing))
        editor.add("User-Agent", _userAgent.c_str());
}

JHttp11BasicPolicy::JHttp11BasicPolicy(const char* host) : JHttp11Policy(host) {
    setAccept("*/*");
    setConnection("close");
    setUserAgent("Mozilla/4.0 (compatible)");
}

}  // namespace jhttp
}  // namespace sockets

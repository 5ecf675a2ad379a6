#pragma once
// The header list of every HTTP message and its two views: a reader (look-ups, the content
// length, the wire text) and an editor.
#include <list>
#include <utility>
#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jhttp {

// Ordered (name, value) pairs; insertion order is wire order, duplicates allowed, names kept as
// written.
typedef std::list<std::pair<VrString, VrString> > THttpHeaderList;

class JHttpHeaderInterpreter {
public:
    explicit JHttpHeaderInterpreter(const THttpHeaderList* list) : _list(list) {}

    bool getValue(const char* name, VrString& out) const;
    bool getValues(const char* name, std::list<VrString>& out) const;
    bool hasValue(const char* name, const VrString& value) const;
    bool hasToken(const char* name, const VrString& token) const;
    // 2000 with the first Content-Length; 2008 when absent; 2017 when negative or too large.
    VrResult getContentLength(vruint64& out) const;
    // "name: value\r\n" for each header, no closing blank line.
    VrResult serialize(VrMemWriter& out) const;

    static bool _containsToken(const VrString& token, const VrString& value);
    static bool _nameMatches(const VrString& stored, const char* name);

protected:
    const THttpHeaderList* _list;
};

class JHttpHeaderEditor : public JHttpHeaderInterpreter {
public:
    explicit JHttpHeaderEditor(THttpHeaderList* list) : JHttpHeaderInterpreter(list), _editable(list) {}

    void addAll(const THttpHeaderList& other);
    void add(const char* name, const char* value);
    // The first header of that name gets the value in place and later ones go; none: appended.
    void set(const char* name, const char* value);
    void _removeFrom(const char* name, THttpHeaderList::iterator from);
    void remove(const char* name);

private:
    THttpHeaderList* _editable;
};

}  // namespace jhttp
}  // namespace sockets

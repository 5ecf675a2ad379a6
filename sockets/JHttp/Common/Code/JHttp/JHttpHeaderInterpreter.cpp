#include "JHttpHeaderInterpreter.h"
#include "JHttpUtil.h"

namespace sockets {
namespace jhttp {

bool JHttpHeaderInterpreter::_nameMatches(const VrString& stored, const char* name) {
    if (name == NULL) return false;
    return stored.compareIgnoreCase(name, VrString::npos).getCode() == VrStatus::eEqualTo;
}

bool JHttpHeaderInterpreter::getValue(const char* name, VrString& out) const {
    for (const auto& h : *_list) {
        if (_nameMatches(h.first, name)) {
            out = h.second;
            return true;
        }
    }
    out.clear();
    return false;
}

bool JHttpHeaderInterpreter::getValues(const char* name, std::list<VrString>& out) const {
    out.clear();
    for (const auto& h : *_list)
        if (_nameMatches(h.first, name)) out.push_back(h.second);
    return !out.empty();
}

bool JHttpHeaderInterpreter::hasValue(const char* name, const VrString& value) const {
    for (const auto& h : *_list) {
        if (_nameMatches(h.first, name) &&
            h.second.compareIgnoreCase(value, VrString::npos).getCode() == VrStatus::eEqualTo)
            return true;
    }
    return false;
}

bool JHttpHeaderInterpreter::hasToken(const char* name, const VrString& token) const {
    for (const auto& h : *_list)
        if (_nameMatches(h.first, name) && _containsToken(token, h.second)) return true;
    return false;
}

bool JHttpHeaderInterpreter::_containsToken(const VrString& token, const VrString& value) {
    std::list<VrString> items;
    value.tokenize(items, ", \t");
    for (const auto& item : items)
        if (item.compareIgnoreCase(token, VrString::npos).getCode() == VrStatus::eEqualTo) return true;
    return false;
}

VrResult JHttpHeaderInterpreter::getContentLength(vruint64& out) const {
    for (const auto& h : *_list) {
        if (!_nameMatches(h.first, "Content-Length")) continue;
        // Read into 64 bits: a body of 4 GiB or more must not be taken for its low 32 bits.
        vrint64 value = 0;
        VrResult r = h.second.toInt64(&value, 10);
        if (r.isError()) return VR_RESULT_WRAP(r);
        if (value < 0) return VrResult(VrError::eBadFormat, "Negative Content-Length \"%s\"", h.second.c_str());
        out = static_cast<vruint64>(value);
        return VrResult(VrError::eNoError);
    }
    return VrResult(VrError::eNotFound);
}

VrResult JHttpHeaderInterpreter::serialize(VrMemWriter& out) const {
    static const VrString kSeparator(": ");
    static const VrString kLineEnd("\r\n");
    for (const auto& h : *_list) {
        const VrString* parts[] = {&h.first, &kSeparator, &h.second, &kLineEnd};
        for (const VrString* p : parts) {
            VrResult r = JHttpUtil::appendToStore(*p, out);
            if (r.isError()) return VR_RESULT_WRAP(r);
        }
    }
    return VrResult(VrError::eNoError);
}

void JHttpHeaderEditor::addAll(const THttpHeaderList& other) {
    // A copy first, so that adding a list to itself ends.
    THttpHeaderList copy(other);
    _editable->splice(_editable->end(), copy);
}

void JHttpHeaderEditor::add(const char* name, const char* value) {
    _editable->emplace_back(VrString(name), VrString(value));
}

void JHttpHeaderEditor::set(const char* name, const char* value) {
    for (auto it = _editable->begin(); it != _editable->end(); ++it) {
        if (_nameMatches(it->first, name)) {
            it->second = value == NULL ? "" : value;
            auto next = it;
            _removeFrom(name, ++next);
            return;
        }
    }
    add(name, value);
}

void JHttpHeaderEditor::_removeFrom(const char* name, THttpHeaderList::iterator from) {
    while (from != _editable->end()) {
        if (_nameMatches(from->first, name))
            from = _editable->erase(from);
        else
            ++from;
    }
}

void JHttpHeaderEditor::remove(const char* name) { _removeFrom(name, _editable->begin()); }

}  // namespace jhttp
}  // namespace sockets

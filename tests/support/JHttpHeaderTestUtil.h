#pragma once
// Header lists for the HTTP tests: built from literal pairs, and written out as
// "Name=value;" per header so that order and case show in one comparison.
#include <initializer_list>
#include <string>
#include <utility>

#include "JHttpHeaderInterpreter.h"

namespace vrtest {

inline sockets::jhttp::THttpHeaderList headerList(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    sockets::jhttp::THttpHeaderList list;
    for (const auto& p : pairs) list.emplace_back(VrString(p.first), VrString(p.second));
    return list;
}

inline std::string headerText(const sockets::jhttp::THttpHeaderList& list) {
    std::string s;
    for (const auto& h : list) s += std::string(h.first.c_str()) + "=" + h.second.c_str() + ";";
    return s;
}

}  // namespace vrtest

/*
 * Reads an INI file into a list of sections and looks values up in them by key, ignoring case.
 * parse feeds parseLine one line at a time, and an entry joins the section opened last, so line
 * order matters. A missing or unreadable file gives no error and adds nothing, and a second parse
 * appends to the sections already there.
 */
#include "JIniParser.h"

#include "VrFile.h"

namespace sockets {
namespace jinet {

namespace {

const char kBlanks[] = " \t\r\n";

// Cuts the line at the first ';' outside a double-quoted stretch; \" neither opens nor closes one.
void removeComment(VrString& line) {
    // For a="x;y" ;note the first semicolon lies inside quotes and stays, while the second cuts
    // the line. An unclosed quote protects the rest of the line.
    bool quoted = false;
    size_t n = line.length();
    for (size_t i = 0; i < n; ++i) {
        char c = line.charAt(i);
        if (c == '"' && (i == 0 || line.charAt(i - 1) != '\\')) {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            line.truncate(i);
            return;
        }
    }
}

bool sameKey(const VrString& a, const char* b) {
    return a.compareIgnoreCase(b, VrString::npos).getCode() == VrStatus::eEqualTo;
}

}  // namespace

void JIniSection::addEntry(const char* key, const char* value) {
    JIniEntry e;
    e.key = key;
    e.value = value;
    entries.push_back(e);
}

bool JIniSection::getString(const char* key, const char* defaultValue, VrString& out) const {
    for (const JIniEntry& e : entries) {
        if (sameKey(e.key, key)) {
            out = e.value;
            return true;
        }
    }
    out = defaultValue;
    return false;
}

bool JIniSection::getUInt(const char* key, vruint32 defaultValue, vruint32& out) const {
    for (const JIniEntry& e : entries) {
        if (!sameKey(e.key, key)) continue;
        vrint32 number = 0;
        // A value that does not convert is passed over and the search goes on: with port=abc
        // before port=8080 the answer is 8080, whereas getString would give abc.
        if (e.value.toInt32(&number, 10).isSuccess()) {
            out = static_cast<vruint32>(number);
            return true;
        }
    }
    out = defaultValue;
    return false;
}

void JIniParser::parseLine(const VrString& text) {
    VrString line(text);
    removeComment(line);
    line.trim(kBlanks);
    if (line.length() == 0) return;
    if (line.charAt(0) == '[') {
        size_t close = line.find("]");
        JIniSection section;
        section.name = close == VrString::npos ? line.substr(1) : line.substr(1, close - 1);
        if (section.name.length()) _namedSectionSeen = true;
        sections.push_back(section);
        return;
    }
    size_t eq = line.find("=");
    if (eq == VrString::npos) return;
    // Entries ahead of the first named section are dropped. The flag is set just before a section
    // is pushed, so back() below has an element to return.
    if (!_namedSectionSeen) return;
    VrString key = line.left(eq);
    VrString value = line.substr(eq + 1);
    key.trim(kBlanks);
    value.trim(kBlanks);
    sections.back().addEntry(key.c_str(), value.c_str());
}

void JIniParser::parse(const char* path) {
    if (path == NULL) return;
    VrFile file;
    if (file.open(path, VrFile::eRead, VrFile::eOpenExisting, 0).isError()) return;
    VrString line;
    while (file.readLine(line).isSuccess()) parseLine(line);
    file.close();
}

}  // namespace jinet
}  // namespace sockets

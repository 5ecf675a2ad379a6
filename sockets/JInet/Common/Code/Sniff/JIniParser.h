#pragma once
// Reads INI text (bracketed section headers, key=value lines, ';' comments) into memory, in file
// order: how other programs' settings files, such as a browser's profile list, are read.

#include <list>

#include "VrString.h"
#include "VrTypes.h"

namespace sockets {
namespace jinet {

struct JIniEntry {
    VrString key;
    VrString value;
};

class JIniSection {
public:
    VrString name;  // as written between the brackets
    std::list<JIniEntry> entries;

    void addEntry(const char* key, const char* value);
    // The first entry of that key, without regard to case; none: the default and false.
    bool getString(const char* key, const char* defaultValue, VrString& out) const;
    // The first entry of that key whose value is a decimal number; else the default and false.
    bool getUInt(const char* key, vruint32 defaultValue, vruint32& out) const;
};

class JIniParserBase {
public:
    virtual ~JIniParserBase() {}
    virtual void parse(const char* path) = 0;
};

class JIniParser : public JIniParserBase {
public:
    // Appends what the file holds; a file that cannot be read leaves the parser as it was.
    void parse(const char* path) override;
    // One line of the file; exposed so the text rules can be checked without a file.
    void parseLine(const VrString& line);

    std::list<JIniSection> sections;

private:
    bool _namedSectionSeen = false;
};

}  // namespace jinet
}  // namespace sockets

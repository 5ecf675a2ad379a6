/*
 * Builds one kept text from the process arguments and turns that text, or one given by the caller,
 * into options. The kept copy sits in one global buffer, and storing again frees the text an
 * earlier getter call returned.
 */
#include "CommandLine.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

std::unique_ptr<char[]> g_commandLine;

}  // namespace

void storeCommandLine(int count, const char* const* arguments) {
    std::string line;
    for (int i = 0; i < count && arguments != NULL; ++i) {
        if (i > 0) line += ' ';
        if (arguments[i] != NULL) line += arguments[i];
    }
    std::unique_ptr<char[]> copy(new char[line.size() + 1]);
    memcpy(copy.get(), line.c_str(), line.size() + 1);
    g_commandLine = std::move(copy);
}

const char* getStoredCommandLine() { return g_commandLine ? g_commandLine.get() : ""; }

void parseCommandLine(VrQueryString& options, const char* text) {
    options = VrQueryString();
    if (text == NULL) text = getStoredCommandLine();
    // Blanks go first, so that a quote behind them is at the start when trim looks for it.
    text += strspn(text, " \n\r\t");
    VrString line(text);
    (void)line.trim("\"");
    options.update(line, false);
}

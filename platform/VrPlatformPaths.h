#pragma once
// Linux answers to "where is the running executable" and "where is the user's home folder".
#include <string>

namespace vrplatform {

// The running executable's path, read from /proc/self/exe. False when the link cannot be read or
// its target does not fit in PATH_MAX bytes; the output is then empty.
bool executablePath(std::string& out);

// The user's home folder: $HOME when it is set and absolute, else the password-database entry of
// the real user id. Empty when neither gives an answer.
std::string homeDirectory();

}  // namespace vrplatform

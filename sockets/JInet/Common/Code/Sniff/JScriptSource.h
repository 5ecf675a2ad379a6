#pragma once
// What the two proxy-script processors share about where a script comes from: its URL as it may
// be logged, scripts named by "file://" URLs (read directly, no server involved), and the bound
// on a script's size.
#include <string>

#include "VrResult.h"
#include "VrString.h"

namespace sockets {
namespace jinet {

// A script larger than this is refused, whether declared, chunked or read from a file.
const size_t kMaxProxyScriptSize = 1024 * 1024;

// The URL without its user and password ("http://u:p@h/x" logs as "http://h/x"): a password is
// a secret.
VrString scriptUrlForLog(const VrString& url);

// True for a "file://" URL (scheme without regard to case), with its absolute path; a URL with
// a host other than "localhost" or with a relative path gives true and an empty path.
bool isFileScriptUrl(const VrString& url, std::string& path);

// The regular file's bytes: 2008 when it cannot be opened, 2005 when it is no regular file, 2011
// when it holds more than kMaxProxyScriptSize bytes, 2010 on a read error.
VrResult readLocalScript(const std::string& path, std::string& out);

}  // namespace jinet
}  // namespace sockets

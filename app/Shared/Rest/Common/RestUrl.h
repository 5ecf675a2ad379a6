#pragma once
// URL texts of REST calls as the application logs and checks them.
#include "VrResult.h"
#include "VrString.h"

// The URL without its query and fragment: an upload URL's query is the signature that grants
// the write, so it never goes to the log.
VrString restUrlForLog(const VrString& url);
// The host part of an absolute URL; empty when the text is no URL.
VrString restUrlHost(const VrString& url);
// A service base address is "https://" host [":" port] and nothing more (no user, path, query
// or fragment): 2000, else 2005 naming the address for the log.
VrResult checkServiceBaseAddress(const VrString& baseAddress);

#pragma once
// Text conversions of the NTLM messages and hashes: UTF-8 <-> UTF-16LE bytes and the
// upper-casing of user names.
#include <cstddef>
#include <cstdint>

#include "VrMemBlock.h"
#include "VrResult.h"
#include "VrString.h"

namespace wexcrypto {

// out becomes the UTF-16LE code units of text (UTF-8), two bytes per unit, no terminator.
// out is marked sensitive when text is (a password's form must be wiped like the password).
VrResult ntlmToUtf16le(const VrString& text, VrMemBlock& out);

// byteCount bytes of UTF-16LE at bytes, read byte-wise (no alignment is assumed), into UTF-8;
// an odd count is refused with 2005. An unpaired surrogate becomes U+FFFD; zero units are
// left out.
VrResult ntlmFromUtf16le(const uint8_t* bytes, vruint32 cbInput, VrString& out);

// Upper-cases every UTF-16LE unit of the block in place with Unicode's simple case mapping,
// unit by unit as Windows does for account names (surrogates and unmapped units stay).
void ntlmUpperCaseUtf16le(VrMemBlock& utf16le);

}  // namespace wexcrypto

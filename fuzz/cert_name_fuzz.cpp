// Certificate names from a server against a host: the name rules must never read outside the
// bytes and must agree with OpenSSL's X509_check_host (partial wildcards off) wherever the host
// is an ordinary name. Input: the certificate name, a line feed, the host.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CBareConn.h"

namespace {

bool opensslMatches(const std::string& name, const std::string& host) {
    X509* cert = X509_new();
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, name.data(), (int)name.size());
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, entry);
    X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, 0);
    bool match = X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, NULL) == 1;
    GENERAL_NAMES_free(names);
    X509_free(cert);
    return match;
}

bool ordinaryHost(const std::string& host) {
    if (host.empty() || host[0] == '.' || host.find('*') != std::string::npos || host.find('\0') != std::string::npos)
        return false;
    // Address literals and anything but letters, digits, '-' and '.' are left out of the comparison.
    for (char c : host)
        if (!(isalnum((unsigned char)c) || c == '-' || c == '.')) return false;
    bool digitsAndDots = true;
    for (char c : host)
        if (!(isdigit((unsigned char)c) || c == '.')) digitsAndDots = false;
    return !digitsAndDots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\n');
    if (split == std::string::npos) return 0;
    std::string name = input.substr(0, split);
    std::string host = input.substr(split + 1);
    bool ours = linksec::stream::openssl::certNameMatchesHost(name.data(), name.size(), host.data(), host.size());
    (void)linksec::stream::openssl::certNameMatchesSuffix(name.data(), name.size(), host.data(), host.size());
    if (!name.empty() && ordinaryHost(host) && ours != opensslMatches(name, host)) abort();
    return 0;
}

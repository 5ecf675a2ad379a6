#pragma once
// Certificates minted at run time for the tests (keys never leave the process except into a
// test's own TempDir): a root CA, intermediates, server leaves with chosen names and validity,
// self-signed leaves. Built on OpenSSL's C API; every failure throws std::runtime_error.
//
// Typical use:
//   vrtest::TempDir dir;
//   vrtest::MintedCert root = vrtest::mintRootCa("Test Root");
//   vrtest::MintedCert mid = vrtest::mintIntermediateCa("Test Intermediate", root);
//   vrtest::MintedCert leaf = vrtest::mintLeaf(vrtest::CertSpec::server("localhost"), mid);
//   vrtest::writePemFile(dir.file("ca.pem"), {&root});
//   vrtest::writeServerFiles(dir, leaf, {&mid}, "server");  // server.crt (leaf + chain), server.key
//   vrtest::ScopedEnv trust("SSL_CERT_FILE", dir.file("ca.pem"));
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "VrTestSupport.h"

namespace vrtest {

enum class CertKeyType { eEcP256, eRsa2048, eRsa1024 };  // 1024: too weak for TLS at level 2

struct CertSpec {
    std::string commonName;
    std::vector<std::string> dnsNames;      // subjectAltName DNS entries
    std::vector<std::string> ipAddresses;   // subjectAltName IP entries ("127.0.0.1", "::1")
    long notBeforeOffsetSeconds = -3600;     // relative to now
    long notAfterOffsetSeconds = 30L * 86400;
    bool isCa = false;
    int pathLength = -1;                     // CA path length constraint; -1 none
    bool serverAuth = true;                  // extendedKeyUsage serverAuth on a leaf
    bool clientAuth = false;                 // extendedKeyUsage clientAuth on a leaf
    CertKeyType keyType = CertKeyType::eEcP256;

    // A server leaf for host: CN host and one SAN entry (DNS, or IP for an address literal).
    static CertSpec server(const std::string& host);
    static CertSpec ca(const std::string& name);
    CertSpec& expired();       // valid from 30 days ago until 1 day ago
    CertSpec& notYetValid();   // valid from tomorrow for 30 days
};

struct MintedCert {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;

    std::string der() const;
    std::string pem() const;
    std::string keyPem() const;  // unencrypted PKCS#8
};

MintedCert mintRootCa(const std::string& name, CertKeyType keyType = CertKeyType::eEcP256);
MintedCert mintIntermediateCa(const std::string& name, const MintedCert& issuer);
// Signed by issuer (a CA minted above).
MintedCert mintLeaf(const CertSpec& spec, const MintedCert& issuer);
// Signed by its own key (a root when spec.isCa, else a self-signed server leaf).
MintedCert mintSelfSigned(const CertSpec& spec);

// PEM files: certificates in the order given; the key file gets mode 0600.
void writePemFile(const std::string& path, const std::vector<const MintedCert*>& certs);
void writeKeyFile(const std::string& path, const MintedCert& cert);
// <base>.crt (leaf then chain) and <base>.key in dir, e.g. for `openssl s_server -cert -key`.
void writeServerFiles(const TempDir& dir, const MintedCert& leaf, const std::vector<const MintedCert*>& chain,
                      const std::string& base);

// Sets (or, with a NULL value, unsets) an environment variable and restores the old state.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::string _old;
    bool _hadOld;
};

}  // namespace vrtest

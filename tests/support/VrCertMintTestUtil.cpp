/*
 * Mints throwaway X.509 certificates with OpenSSL, writes them as PEM files, and sets environment
 * variables for the length of a scope. A CertSpec describes the certificate; the root,
 * intermediate, leaf and self-signed makers all pass one to mint(), which makes a fresh key, fills
 * in the fields and extensions and signs last. The result holds certificate and key together, so
 * it can in turn serve as the issuer of the next one. Failures surface as std::runtime_error from
 * fail() or writeText().
 */
#include "VrCertMintTestUtil.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vrtest {
namespace {

// Reports the oldest entry of the thread's OpenSSL error queue and then drops the rest, so a later
// failure does not show a stale cause.
[[noreturn]] void fail(const std::string& what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("cert mint: " + what + ": " + text);
}

// The 16 bytes hold the larger of the two results, an IPv6 address; the parsed value itself is not
// used.
bool isAddressLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::shared_ptr<EVP_PKEY> newKey(CertKeyType type) {
    EVP_PKEY* key = type == CertKeyType::eRsa2048   ? EVP_RSA_gen(2048)
                    : type == CertKeyType::eRsa1024 ? EVP_RSA_gen(1024)
                                                    : EVP_EC_gen("P-256");
    if (!key) fail("key generation");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The context gives OpenSSL both certificates, because "hash" and "keyid:always" are computed from
// them and not from the text. X509_add_ext stores a copy, so ext is freed whether or not adding
// worked.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, NULL, NULL, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value.c_str());
    if (!ext) fail("extension " + value);
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) fail("add extension");
}

// Signs with issuerKey; issuerCert NULL means self-signed.
MintedCert mint(const CertSpec& spec, X509* issuerCert, EVP_PKEY* issuerKey) {
    MintedCert out;
    out.key = newKey(spec.keyType);
    // Shared ownership from the start frees the certificate when fail() throws further down.
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    if (!cert) fail("X509_new");
    X509* x = cert.get();
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(x, 2);

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
    serial[0] &= 0x7F;  // positive
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, NULL);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x))) fail("serial");
    BN_free(bn);

    // Both offsets count from the current time; a negative one lies in the past, so -86400 is this
    // time yesterday.
    if (!X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeOffsetSeconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterOffsetSeconds))
        fail("validity");

    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vrtest"), -1, -1, 0);
    if (!spec.commonName.empty() &&
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0))
        fail("common name");
    // The name is copied here, so a self-signed certificate needs its subject complete before this
    // call.
    X509_set_issuer_name(x, issuerCert ? X509_get_subject_name(issuerCert) : name);
    if (!X509_set_pubkey(x, out.key.get())) fail("public key");

    X509* issuerForExt = issuerCert ? issuerCert : x;
    // The subject key identifier hashes the public key set above. It must precede the authority
    // identifier, which takes the issuer's: when self-signed, the issuer is x itself.
    addExtension(x, issuerForExt, NID_subject_key_identifier, "hash");
    addExtension(x, issuerForExt, NID_authority_key_identifier, "keyid:always");
    if (spec.isCa) {
        std::string bc = "critical,CA:TRUE";
        // A negative path length means no limit and leaves the field out; 0 gives
        // "critical,CA:TRUE,pathlen:0".
        if (spec.pathLength >= 0) bc += ",pathlen:" + std::to_string(spec.pathLength);
        addExtension(x, issuerForExt, NID_basic_constraints, bc);
        addExtension(x, issuerForExt, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, issuerForExt, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, issuerForExt, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        // With both flags the value is "serverAuth,clientAuth"; with neither, the extension is
        // left out.
        std::string eku;
        if (spec.serverAuth) eku = "serverAuth";
        if (spec.clientAuth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
        if (!eku.empty()) addExtension(x, issuerForExt, NID_ext_key_usage, eku);
    }
    std::string san;
    for (const std::string& n : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    for (const std::string& ip : spec.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) addExtension(x, issuerForExt, NID_subject_alt_name, san);

    // The signature covers everything set so far, so any field changed after this point would
    // invalidate it.
    EVP_PKEY* signer = issuerKey ? issuerKey : out.key.get();
    if (X509_sign(x, signer, EVP_sha256()) <= 0) fail("sign");
    out.cert = cert;
    return out;
}

// Takes over the BIO and frees it. The data pointer refers to the BIO's own memory, hence the copy
// first.
std::string bioText(BIO* bio) {
    char* data = NULL;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(bio);
    return text;
}

// For secrets the mode is narrowed after opening, which creates the file, and before any text is
// written.
void writeText(const std::string& path, const std::string& text, bool secret) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (secret) ::chmod(path.c_str(), 0600);
    out << text;
    if (!out) throw std::runtime_error("cert mint: cannot write " + path);
}

}  // namespace

// An address goes in as an IP entry because TLS clients match addresses against those and not
// against DNS entries.
CertSpec CertSpec::server(const std::string& host) {
    CertSpec spec;
    spec.commonName = host;
    if (isAddressLiteral(host))
        spec.ipAddresses.push_back(host);
    else
        spec.dnsNames.push_back(host);
    return spec;
}

CertSpec CertSpec::ca(const std::string& name) {
    CertSpec spec;
    spec.commonName = name;
    spec.isCa = true;
    spec.notAfterOffsetSeconds = 365L * 86400;
    return spec;
}

// The validity window runs from 30 days ago to one day ago.
CertSpec& CertSpec::expired() {
    notBeforeOffsetSeconds = -30L * 86400;
    notAfterOffsetSeconds = -86400;
    return *this;
}

// The window opens in one day and stays open for 30.
CertSpec& CertSpec::notYetValid() {
    notBeforeOffsetSeconds = 86400;
    notAfterOffsetSeconds = 31L * 86400;
    return *this;
}

// Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
// OPENSSL_free.
std::string MintedCert::der() const {
    unsigned char* buf = NULL;
    int n = i2d_X509(cert.get(), &buf);
    if (n <= 0) fail("i2d_X509");
    std::string bytes(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return bytes;
}

std::string MintedCert::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !PEM_write_bio_X509(bio, cert.get())) fail("PEM_write_bio_X509");
    return bioText(bio);
}

// No cipher is passed, so the key is written unencrypted and can be loaded without a passphrase.
std::string MintedCert::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || !PEM_write_bio_PrivateKey(bio, key.get(), NULL, NULL, 0, NULL, NULL)) fail("PEM_write_bio_PrivateKey");
    return bioText(bio);
}

MintedCert mintRootCa(const std::string& name, CertKeyType keyType) {
    CertSpec spec = CertSpec::ca(name);
    spec.keyType = keyType;
    return mint(spec, NULL, NULL);
}

// The key follows the issuer's family but not its size: under a 1024-bit RSA root the intermediate
// still gets 2048 bits, and any issuer that is not RSA leads to P-256.
MintedCert mintIntermediateCa(const std::string& name, const MintedCert& issuer) {
    CertSpec spec = CertSpec::ca(name);
    spec.keyType = EVP_PKEY_is_a(issuer.key.get(), "RSA") ? CertKeyType::eRsa2048 : CertKeyType::eEcP256;
    return mint(spec, issuer.cert.get(), issuer.key.get());
}

MintedCert mintLeaf(const CertSpec& spec, const MintedCert& issuer) {
    return mint(spec, issuer.cert.get(), issuer.key.get());
}

MintedCert mintSelfSigned(const CertSpec& spec) { return mint(spec, NULL, NULL); }

void writePemFile(const std::string& path, const std::vector<const MintedCert*>& certs) {
    std::string text;
    for (const MintedCert* c : certs) text += c->pem();
    writeText(path, text, false);
}

void writeKeyFile(const std::string& path, const MintedCert& cert) { writeText(path, cert.keyPem(), true); }

// The leaf comes first, as TLS servers expect, followed by the chain in the order given. A base of
// "server" yields server.crt and server.key.
void writeServerFiles(const TempDir& dir, const MintedCert& leaf, const std::vector<const MintedCert*>& chain,
                      const std::string& base) {
    std::vector<const MintedCert*> all{&leaf};
    all.insert(all.end(), chain.begin(), chain.end());
    writePemFile(dir.file(base + ".crt"), all);
    writeKeyFile(dir.file(base + ".key"), leaf);
}

// The old value is copied because setenv may invalidate the pointer from getenv. _hadOld tells a
// variable that was empty from one that was unset. A null value unsets the variable.
ScopedEnv::ScopedEnv(const char* name, const char* value) : _name(name), _hadOld(false) {
    if (const char* old = std::getenv(name)) {
        _old = old;
        _hadOld = true;
    }
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// Puts back what the constructor found, so nested objects for the same name must end in reverse
// order.
ScopedEnv::~ScopedEnv() {
    if (_hadOld)
        ::setenv(_name.c_str(), _old.c_str(), 1);
    else
        ::unsetenv(_name.c_str());
}

}  // namespace vrtest

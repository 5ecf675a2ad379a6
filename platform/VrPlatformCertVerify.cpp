#include "VrPlatformCertVerify.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace vrplatform {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

X509* parseDer(const CertBytes& bytes) {
    if (bytes.data == NULL || bytes.size == 0 || bytes.size > static_cast<size_t>(LONG_MAX)) return NULL;
    const unsigned char* p = bytes.data;
    return d2i_X509(NULL, &p, static_cast<long>(bytes.size));
}

bool isAddressLiteral(const char* host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

bool hostMatches(X509* leaf, const char* host) {
    // A leading dot would ask OpenSSL to accept any subdomain; such a name is no host.
    if (host[0] == '.') return false;
    if (isAddressLiteral(host)) return X509_check_ip_asc(leaf, host, 0) == 1;
    return X509_check_host(leaf, host, std::strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, NULL) == 1;
}

// What the verification met, over the whole chain (verification goes on past each failure so
// that the most telling one can be reported).
struct Findings {
    int first = 0;
    bool rootNotTrusted = false;
    bool expired = false;
    bool notYetValid = false;
    bool other = false;
};

int collectFindings(int ok, X509_STORE_CTX* ctx) {
    if (ok) return ok;
    Findings* found = static_cast<Findings*>(X509_STORE_CTX_get_app_data(ctx));
    int err = X509_STORE_CTX_get_error(ctx);
    if (found->first == 0) found->first = err;
    switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        found->rootNotTrusted = true;
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        found->expired = true;
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        found->notYetValid = true;
        break;
    default:
        found->other = true;
        break;
    }
    return 1;
}

// What X509_STORE_set_default_paths does (the file and folder named by SSL_CERT_FILE and
// SSL_CERT_DIR, else the built-in ones), without its closing ERR_clear_error, which would
// also drop the errors a TLS caller has queued before us.
bool loadDefaultPaths(X509_STORE* store) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == NULL) return false;
    X509_LOOKUP_load_file(lookup, NULL, X509_FILETYPE_DEFAULT);
    lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == NULL) return false;
    X509_LOOKUP_add_dir(lookup, NULL, X509_FILETYPE_DEFAULT);
    lookup = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (lookup == NULL) return false;
    X509_LOOKUP_add_store(lookup, NULL);
    return true;
}

// What a loaded store was built from: the file and folder names in effect and what those
// paths held then (a rewritten bundle or a changed folder is loaded again).
struct PathStamp {
    bool set = false;
    std::string value;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;

    bool operator==(const PathStamp& o) const {
        return set == o.set && value == o.value && present == o.present && device == o.device && inode == o.inode &&
               size == o.size && modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
};

// OpenSSL reads the variables the same way (ignored in a set-uid process).
PathStamp stampOf(const char* variable, const char* builtIn) {
    PathStamp stamp;
    const char* value = secure_getenv(variable);
    stamp.set = value != NULL;
    stamp.value = value != NULL ? value : (builtIn != NULL ? builtIn : "");
    struct stat st;
    if (!stamp.value.empty() && ::stat(stamp.value.c_str(), &st) == 0) {
        stamp.present = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modifiedNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        stamp.changedNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    }
    return stamp;
}

struct StoreKey {
    PathStamp file;
    PathStamp dir;
    bool operator==(const StoreKey& o) const { return file == o.file && dir == o.dir; }
};

StoreKey currentStoreKey() {
    StoreKey key;
    key.file = stampOf(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    key.dir = stampOf(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    return key;
}

// Loading the system bundle costs tens of milliseconds: one loaded store serves every
// verification (an X509_STORE may be shared by verifications on several threads) until what
// it was built from changes. Never freed: a verification may run while the process exits.
struct StoreCache {
    std::mutex mutex;
    StoreKey key;
    X509_STORE* store = NULL;
    unsigned long loads = 0;
};

StoreCache& storeCache() {
    static StoreCache* cache = new StoreCache();
    return *cache;
}

// A reference to the system store (the caller frees it), or NULL with outcome set.
X509_STORE* systemStore(CertTrustReport& failure) {
    const StoreKey key = currentStoreKey();
    StoreCache& cache = storeCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.store == NULL || !(cache.key == key)) {
        std::unique_ptr<X509_STORE, StoreFree> fresh(X509_STORE_new());
        if (!fresh) {
            failure = {CertTrustOutcome::eNoMemory, 0};
            return NULL;
        }
        if (!loadDefaultPaths(fresh.get())) {
            failure = {CertTrustOutcome::eStoreFailed, ERR_GET_REASON(ERR_peek_last_error())};
            return NULL;
        }
        // OpenSSL decodes a certificate's extensions on its first use and caches them in the
        // certificate: threads sharing the store would race on that, so it is done here, once.
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(fresh.get());
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
            if (cert != NULL) (void)X509_check_purpose(cert, -1, 0);
        }
        if (cache.store != NULL) X509_STORE_free(cache.store);
        cache.store = fresh.release();
        cache.key = key;
        ++cache.loads;
    }
    if (X509_STORE_up_ref(cache.store) != 1) {
        failure = {CertTrustOutcome::eNoMemory, 0};
        return NULL;
    }
    return cache.store;
}

CertTrustReport verifyChain(X509* leaf, const std::vector<CertBytes>& chain, CertTrustPurpose purpose) {
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!untrusted || !ctx) return {CertTrustOutcome::eNoMemory, 0};
    for (const CertBytes& bytes : chain) {
        X509* cert = parseDer(bytes);
        if (cert == NULL) break;
        if (!sk_X509_push(untrusted.get(), cert)) {
            X509_free(cert);
            return {CertTrustOutcome::eNoMemory, 0};
        }
    }
    CertTrustReport failure{CertTrustOutcome::eStoreFailed, 0};
    std::unique_ptr<X509_STORE, StoreFree> store(systemStore(failure));
    if (!store) return failure;
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
        return {CertTrustOutcome::eNoMemory, 0};
    if (purpose == CertTrustPurpose::eSslServer && X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1)
        return {CertTrustOutcome::eChainInvalid, 0};

    Findings found;
    X509_STORE_CTX_set_app_data(ctx.get(), &found);
    X509_STORE_CTX_set_verify_cb(ctx.get(), collectFindings);
    int rc = X509_verify_cert(ctx.get());
    if (rc == 1 && found.first == 0) return {CertTrustOutcome::eTrusted, 0};

    int detail = found.first != 0 ? found.first : X509_STORE_CTX_get_error(ctx.get());
    if (found.rootNotTrusted) return {CertTrustOutcome::eRootNotTrusted, detail};
    if (found.expired) return {CertTrustOutcome::eExpired, detail};
    if (found.notYetValid) return {CertTrustOutcome::eNotYetValid, detail};
    return {CertTrustOutcome::eChainInvalid, detail};
}

}  // namespace

unsigned long systemTrustStoreLoads() {
    StoreCache& cache = storeCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.loads;
}

CertTrustReport verifyServerCertificate(const CertBytes& leafBytes, const std::vector<CertBytes>& chain,
                                        const char* hostName, CertTrustPurpose purpose) {
    ERR_set_mark();
    CertTrustReport report{CertTrustOutcome::eTrusted, 0};
    std::unique_ptr<X509, X509Free> leaf(parseDer(leafBytes));
    if (!leaf) {
        report = {CertTrustOutcome::eBadLeaf, ERR_GET_REASON(ERR_peek_last_error())};
    } else if (hostName != NULL && hostName[0] != '\0' && !hostMatches(leaf.get(), hostName)) {
        report = {CertTrustOutcome::eNameMismatch, 0};
    } else {
        report = verifyChain(leaf.get(), chain, purpose);
    }
    ERR_pop_to_mark();
    return report;
}

}  // namespace vrplatform

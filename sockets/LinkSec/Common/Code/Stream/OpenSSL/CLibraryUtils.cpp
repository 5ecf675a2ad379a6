#include "CLibraryUtils.h"
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include "FunctionTracer.h"
#include "LibraryMgr.h"
#include "LinkSecText.h"
#include "VrLog.h"
#include "VrRuntimeInit.h"

namespace linksec {
namespace stream {
namespace openssl {

const char* const kPemCertBegin = "-----BEGIN CERTIFICATE-----";
const char* const kPemCertEnd = "-----END CERTIFICATE-----";
const char* const kClientCertBegin = "===BEGIN CLIENT CERTIFICATE===";
const char* const kClientCertEnd = "===END CLIENT CERTIFICATE===";
const char* const kRsaKeyBegin = "-----BEGIN RSA PRIVATE KEY-----";
const char* const kRsaKeyEnd = "-----END RSA PRIVATE KEY-----";

namespace {

std::atomic<vrint32> g_librarySwitch(0);

const bool g_runtimeInitRegistered =
    (vrrt::CRuntimeInit::registerInitializer(1, &CLibraryUtils::onRuntimeInit), true);

bool libraryReady() {
    std::shared_ptr<wexcrypto::openssl::LibraryMgr> manager = wexcrypto::openssl::LibraryMgr::getInstance();
    return manager && manager->isInitialized();
}

// Frees what installIdentity holds, whatever path it leaves by.
struct IdentityParts {
    explicit IdentityParts(SSL_CTX* context) : context(context) {}
    ~IdentityParts() {
        SSL_CTX_set_default_passwd_cb_userdata(context, NULL);
        if (passPhrase != NULL) {
            OPENSSL_cleanse(passPhrase, passPhraseSize);
            delete[] passPhrase;
        }
        X509_free(certificate);
        EVP_PKEY_free(key);
        BIO_free(certBio);
        BIO_free(keyBio);
    }
    SSL_CTX* context;
    char* passPhrase = NULL;
    size_t passPhraseSize = 0;
    X509* certificate = NULL;
    EVP_PKEY* key = NULL;
    BIO* certBio = NULL;
    BIO* keyBio = NULL;
};

// ---- the LinkSec BIO ----

// Trusted certificates are never enciphered; without this OpenSSL would prompt on the terminal
// for a block that claims to be.
int refusePassPhrase(char*, int, int, void*) { return -1; }

const int kBioRetryFlags = BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL | BIO_FLAGS_SHOULD_RETRY;

int bioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_flags(bio, kBioRetryFlags);
    ILinkSecIOCallback* callback = static_cast<ILinkSecIOCallback*>(BIO_get_data(bio));
    if (data == NULL || callback == NULL || length < 0) return 0;
    vruint32 put = 0;
    VrResult result = callback->write(reinterpret_cast<const uint8_t*>(data), (vruint32)length, put);
    if (result.getCode() != VrError::eNoError && result.getCode() != VrError::eIncomplete) return -1;
    if (put >= 1) {
        CIOCallback* io = dynamic_cast<CIOCallback*>(callback);
        if (io != NULL) io->_progress = true;
        return (int)put;
    }
    BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

int bioRead(BIO* bio, char* buffer, int length) {
    BIO_clear_flags(bio, kBioRetryFlags);
    ILinkSecIOCallback* callback = static_cast<ILinkSecIOCallback*>(BIO_get_data(bio));
    if (buffer == NULL || callback == NULL || length < 0) return 0;
    vruint32 got = 0;
    VrResult result = callback->read(reinterpret_cast<uint8_t*>(buffer), (vruint32)length, got);
    if (result.getCode() != VrError::eNoError && result.getCode() != VrError::eIncomplete) return -1;
    if (got >= 1) {
        CIOCallback* io = dynamic_cast<CIOCallback*>(callback);
        if (io != NULL) io->_progress = true;
        return (int)got;
    }
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

int bioPuts(BIO* bio, const char* text) {
    if (text == NULL) return 0;
    size_t length = strlen(text);
    return bioWrite(bio, text, length > INT_MAX ? INT_MAX : (int)length);
}

long bioCtrl(BIO* bio, int command, long number, void* pointer) {
    switch (command) {
    case BIO_CTRL_RESET:
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(bio, (int)number);
        return 1;
    case kLinkSecBioAttach:
        BIO_set_init(bio, 0);
        BIO_clear_flags(bio, ~0);
        BIO_set_data(bio, pointer);
        BIO_set_shutdown(bio, (int)number);
        BIO_set_init(bio, 1);
        return 1;
    case BIO_CTRL_EOF:
    case BIO_CTRL_INFO:
    case BIO_CTRL_SET:
    case BIO_CTRL_GET:
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
    case BIO_CTRL_PENDING:
    default:
        return -1;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 0);
    BIO_set_data(bio, NULL);
    BIO_clear_flags(bio, ~0);
    return 1;
}

int bioDestroy(BIO* bio) {
    if (bio == NULL) return 0;
    // The callback belongs to the connection.
    BIO_set_init(bio, 0);
    BIO_clear_flags(bio, ~0);
    return 1;
}

BIO_METHOD* makeBioMethod() {
    int index = BIO_get_new_index();
    if (index == -1) return NULL;
    BIO_METHOD* method = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "LinkSecBIO");
    if (method == NULL) return NULL;
    if (BIO_meth_set_write(method, &bioWrite) != 1 || BIO_meth_set_read(method, &bioRead) != 1 ||
        BIO_meth_set_puts(method, &bioPuts) != 1 || BIO_meth_set_ctrl(method, &bioCtrl) != 1 ||
        BIO_meth_set_create(method, &bioCreate) != 1 || BIO_meth_set_destroy(method, &bioDestroy) != 1) {
        BIO_meth_free(method);
        return NULL;
    }
    return method;
}

}  // namespace

void CLibraryUtils::setLibrarySwitch(vrint32 value) { g_librarySwitch.store(value); }
vrint32 CLibraryUtils::getLibrarySwitch() { return g_librarySwitch.load(); }
bool CLibraryUtils::isRuntimeInitRegistered() { return g_runtimeInitRegistered; }

VrResult CLibraryUtils::initLibrary() {
    if (!libraryReady()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    int rc = OPENSSL_init_ssl(
        OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, NULL);
    if (rc != 1) return VR_RESULT_NEW(VrError::eUnexpected);
    // Seeds the default generator.
    (void)RAND_status();
    return VrResult(VrError::eNoError);
}

VrResult CLibraryUtils::onRuntimeInit() {
    if (g_librarySwitch.load() == 0) return VrResult(VrError::eNoError);
    VrResult result = initLibrary();
    if (result.isError()) return VR_RESULT_WRAP(result);
    return result;
}

VrResult CLibraryUtils::getCertificateText(X509* certificate, VrString& out) {
    if (!libraryReady()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (certificate == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == NULL) return VR_RESULT_NEW(VrError::eNoMemory);
    char name[1024];
    name[0] = '\0';
    X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof(name));
    BIO_printf(bio, "Subject Name:<%s>\n", name);
    name[0] = '\0';
    X509_NAME_oneline(X509_get_issuer_name(certificate), name, sizeof(name));
    BIO_printf(bio, "Issuer Name:<%s>\n", name);
    PEM_write_bio_X509(bio, certificate);
    BIO_write(bio, "", 1);
    char* data = NULL;
    long size = BIO_get_mem_data(bio, &data);
    VrResult result(VrError::eNoError);
    if (data != NULL && size > 0) {
        result = out.assignLatin1(data);
        if (result.isError()) result = VR_RESULT_WRAP(result);
        else result = VrResult(VrError::eNoError);
    } else {
        out.clear();
    }
    BIO_free(bio);
    return result;
}

VrResult CLibraryUtils::addTrustedCerts(const VrMemBlock& pemText, SSL_CTX* context) {
    FunctionTracer tracer(
        "%s", "static VrResult linksec::stream::openssl::CLibraryUtils::addTrustedCerts(const VrMemBlock &, SSL_CTX *)");
    if (!libraryReady()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    vruint32 offset = 0;
    vruint32 index = 0;
    vruint32 installed = 0;
    do {
        vruint32 start = 0;
        vruint32 length = 0;
        VrResult found = findBlock(pemText, offset, kPemCertBegin, kPemCertEnd, false, start, length);
        if (found.getCode() == VrError::eNotFound) break;
        if (found.isError()) return LINKSEC_WRAP(found);
        VrResult added = addTrustedCert(pemText, start, length, context);
        if (added.getCode() == VrError::eNoError) {
            ++installed;
            ++index;
        } else if (added.getCode() == VrSecurityError::eCertificateExpired) {
            ++index;
            vrLog(0, NULL, NULL, "%s - Trusted Certificate at index %u expired.", kLinkSecLogPrefix, index);
        } else {
            return added;
        }
        offset = start + length;
    } while (pemText.getSize() > offset);
    if (installed == 0) return LINKSEC_RESULT(VrError::eNotFound);
    vrLog(0, NULL, NULL, "%s - Successfully installed %u trusted certificate(s).", kLinkSecLogPrefix, installed);
    return VrResult(VrError::eNoError);
}

VrResult CLibraryUtils::findBlock(const VrMemBlock& text, vruint32 offset, const char* begin, const char* end,
                                  bool lastEnd, vruint32& start, vruint32& length) {
    size_t size = text.getSize();
    if (offset > size) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    size_t count = size - offset;
    VrMemBlock copy;
    VrResultCode code = copy.resize(count + 1);
    if (VR_FAILED(code)) return LINKSEC_RESULT(code);
    char* base = reinterpret_cast<char*>(copy.getData());
    if (count != 0) memcpy(base, text.getData() + offset, count);
    base[count] = '\0';

    const char* first = base;
    if (begin != NULL) {
        first = strstr(base, begin);
        if (first == NULL) return LINKSEC_RESULT(VrError::eNotFound);
    }
    const char* last = NULL;
    if (end != NULL) {
        const char* hit = strstr(first, end);
        if (hit == NULL) return LINKSEC_RESULT(VrError::eNotFound);
        // An empty end text matches everywhere; there is no last one to look for.
        if (lastEnd && end[0] != '\0') {
            for (const char* next = strstr(hit + 1, end); next != NULL; next = strstr(next + 1, end)) hit = next;
        }
        last = hit + strlen(end) - 1;
    } else {
        last = base + count;
    }
    if (last < first) return LINKSEC_RESULT(VrError::eUnexpected);
    start = offset + (vruint32)(first - base);
    length = (vruint32)(last - first + 1);
    return VrResult(VrError::eNoError);
}

namespace {
// OpenSSL caches a certificate's decoded extensions on first use. Doing it here, while one
// thread owns the certificate, leaves concurrent handshakes sharing the store only reading.
// A certificate with broken extensions still fails verification later; its answer is not needed.
void cacheExtensions(X509* certificate) { (void)X509_check_purpose(certificate, -1, 0); }
}  // namespace

VrResult CLibraryUtils::addTrustedCert(const VrMemBlock& text, vruint32 start, vruint32 length, SSL_CTX* context) {
    if ((vruint64)start + length > text.getSize()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (context == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    BIO* bio = NULL;
    VrResult result = makeMemoryBio(text.getData() + start, length, bio);
    if (result.isError()) return result;
    X509* certificate = PEM_read_bio_X509(bio, NULL, &refusePassPhrase, NULL);
    if (certificate == NULL) {
        result = LINKSEC_RESULT_SSL(VrError::eBadFormat);
    } else {
        bool expired = true;
        VrResult valid = checkValidity(certificate, expired);
        if (valid.isError()) {
            result = LINKSEC_WRAP(valid);
        } else if (expired) {
            result = LINKSEC_RESULT(VrSecurityError::eCertificateExpired);
        } else {
            cacheExtensions(certificate);
            if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate) == 0) {
                result = LINKSEC_RESULT_SSL(VrError::eNoMemory);
            } else {
                result = VrResult(VrError::eNoError);
            }
        }
    }
    X509_free(certificate);
    BIO_free(bio);
    return result;
}

VrResult CLibraryUtils::makeMemoryBio(const uint8_t* data, vruint32 length, BIO*& out) {
    out = NULL;
    if (length > (vruint32)INT_MAX) return LINKSEC_RESULT(VrError::eBadParameter);
    out = BIO_new_mem_buf(data, (int)length);
    if (out == NULL) return LINKSEC_RESULT_SSL(VrError::eNoMemory);
    return VrResult(VrError::eNoError);
}

VrResult CLibraryUtils::checkValidity(X509* certificate, bool& expired) {
    if (!libraryReady()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (certificate == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    expired = true;
    int compared = X509_cmp_current_time(X509_get0_notBefore(certificate));
    if (compared == 0) return LINKSEC_RESULT_SSL(VrError::eBadFormat);
    if (compared > 0) return VrResult(VrError::eNoError);
    compared = X509_cmp_current_time(X509_get0_notAfter(certificate));
    if (compared == 0) return LINKSEC_RESULT_SSL(VrError::eBadFormat);
    if (compared > 0) expired = false;
    return VrResult(VrError::eNoError);
}

VrResult CLibraryUtils::installIdentity(const VrMemBlock& identity, bool client, SSL_CTX* context) {
    if (!libraryReady()) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    if (context == NULL) return VR_RESULT_NEW(VrError::ePreconditionFailed);
    IdentityParts parts(context);
    const char* text = reinterpret_cast<const char*>(identity.getData());

    // The pass phrase: the first line, its line feed becoming the NUL.
    vruint32 start = 0;
    vruint32 length = 0;
    VrResult result = findBlock(identity, 0, NULL, "\n", false, start, length);
    if (result.isError()) return LINKSEC_WRAP(result);
    parts.passPhrase = new (std::nothrow) char[length];
    if (parts.passPhrase == NULL) return LINKSEC_RESULT(VrError::eNoMemory);
    parts.passPhraseSize = length;
    memcpy(parts.passPhrase, text + start, length - 1);
    parts.passPhrase[length - 1] = '\0';
    SSL_CTX_set_default_passwd_cb_userdata(context, parts.passPhrase);

    // The certificate and its chain as one PEM text.
    std::string certText;
    bool haveText = false;
    if (client) {
        result = findBlock(identity, 0, kClientCertBegin, kClientCertEnd, false, start, length);
        if (result.isSuccess()) {
            size_t beginLength = strlen(kClientCertBegin);
            size_t endLength = strlen(kClientCertEnd);
            if (length < beginLength + endLength) return LINKSEC_RESULT(VrError::ePreconditionFailed);
            std::string body(text + start + beginLength, length - beginLength - endLength);
            vruint32 firstStart = 0;
            vruint32 firstLength = 0;
            result = findBlock(identity, 0, kPemCertBegin, kPemCertEnd, false, firstStart, firstLength);
            if (result.isError()) return LINKSEC_WRAP(result);
            vruint32 chainStart = 0;
            vruint32 chainLength = 0;
            result = findBlock(identity, firstStart + firstLength, kPemCertBegin, kPemCertEnd, true, chainStart,
                               chainLength);
            if (result.isError()) return LINKSEC_WRAP(result);
            certText.append(kPemCertBegin).append(body).append(kPemCertEnd).append("\n");
            certText.append(text + chainStart, chainLength);
            haveText = true;
        } else if (result.getCode() != VrError::eNotFound) {
            return LINKSEC_WRAP(result);
        }
    }
    if (!haveText) {
        result = findBlock(identity, 0, kPemCertBegin, kPemCertEnd, true, start, length);
        if (result.isError()) return LINKSEC_WRAP(result);
        certText.assign(text + start, length);
    }

    pem_password_cb* passPhraseCallback = SSL_CTX_get_default_passwd_cb(context);
    void* passPhraseData = SSL_CTX_get_default_passwd_cb_userdata(context);
    result = makeMemoryBio(reinterpret_cast<const uint8_t*>(certText.data()), (vruint32)certText.size(),
                           parts.certBio);
    if (result.isError()) return result;
    parts.certificate = PEM_read_bio_X509(parts.certBio, NULL, passPhraseCallback, passPhraseData);
    if (parts.certificate == NULL) return LINKSEC_RESULT_SSL(VrError::eBadFormat);
    bool expired = true;
    result = checkValidity(parts.certificate, expired);
    if (result.isError()) return LINKSEC_WRAP(result);
    if (expired) return LINKSEC_RESULT(VrSecurityError::eCertificateExpired);
    if (SSL_CTX_use_certificate(context, parts.certificate) != 1) return LINKSEC_RESULT_SSL(VrError::eNoMemory);

    // BIO_ctrl and not BIO_eof: the read-only memory BIO answers a plain 0 or 1.
    while (BIO_ctrl(parts.certBio, BIO_CTRL_EOF, 0, NULL) == 0) {
        X509* chain = PEM_read_bio_X509(parts.certBio, NULL, passPhraseCallback, passPhraseData);
        if (chain == NULL) return LINKSEC_RESULT_SSL(VrError::eBadFormat);
        result = checkValidity(chain, expired);
        if (result.isError() || expired) {
            X509_free(chain);
            if (result.isError()) return LINKSEC_WRAP(result);
            return LINKSEC_RESULT(VrSecurityError::eCertificateExpired);
        }
        // On success the context owns the certificate.
        if (SSL_CTX_add_extra_chain_cert(context, chain) != 1) {
            X509_free(chain);
            return LINKSEC_RESULT_SSL(VrError::eNoMemory);
        }
    }

    result = findBlock(identity, 0, kRsaKeyBegin, kRsaKeyEnd, false, start, length);
    if (result.isError()) return LINKSEC_WRAP(result);
    result = makeMemoryBio(identity.getData() + start, length, parts.keyBio);
    if (result.isError()) return result;
    parts.key = PEM_read_bio_PrivateKey(parts.keyBio, NULL, passPhraseCallback, passPhraseData);
    if (parts.key == NULL) return LINKSEC_RESULT_SSL(VrError::eBadFormat);
    if (SSL_CTX_use_PrivateKey(context, parts.key) != 1) return LINKSEC_RESULT_SSL(VrError::eNoMemory);
    if (SSL_CTX_check_private_key(context) != 1) return LINKSEC_RESULT_SSL(VrError::eBadParameter);
    return VrResult(VrError::eNoError);
}

const BIO_METHOD* CLibraryUtils::getBioMethod() {
    // Made once, thread-safely; kept for the life of the process.
    static BIO_METHOD* method = makeBioMethod();
    return method;
}

bool CLibraryUtils::attachBio(SSL* ssl, ILinkSecIOCallback* callback) {
    const BIO_METHOD* method = getBioMethod();
    BIO* bio = (ssl != NULL && method != NULL) ? BIO_new(method) : NULL;
    if (bio == NULL) {
        // ERR_put_error(ERR_LIB_SSL, 192, ERR_R_BUF_LIB) in OpenSSL 3 form.
        ERR_raise(ERR_LIB_SSL, ERR_R_BUF_LIB);
        return false;
    }
    BIO_ctrl(bio, kLinkSecBioAttach, 0, callback);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

VrResult CIOCallback::read(uint8_t* buffer, vruint32 length, vruint32& got) {
    got = 0;
    if (_source == NULL) return LINKSEC_RESULT(VrError::eUnexpected);
    size_t remaining = _source->getRemaining();
    vruint32 n = remaining < length ? (vruint32)remaining : length;
    VrResultCode code = _source->read(buffer, n);
    if (VR_FAILED(code)) return LINKSEC_RESULT(code);
    got = n;
    return VrResult(VrError::eNoError);
}

VrResult CIOCallback::write(const uint8_t* data, vruint32 length, vruint32& put) {
    put = 0;
    if (_sink == NULL) return LINKSEC_RESULT(VrError::eUnexpected);
    VrResultCode code = _sink->write(data, length);
    if (VR_FAILED(code)) return LINKSEC_RESULT(code);
    put = length;
    return VrResult(VrError::eNoError);
}

}  // namespace openssl
}  // namespace stream
}  // namespace linksec

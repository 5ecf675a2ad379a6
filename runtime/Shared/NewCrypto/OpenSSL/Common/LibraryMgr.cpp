#include "LibraryMgr.h"
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include "VrAssert.h"
#include "VrLog.h"

namespace wexcrypto {
namespace openssl {

namespace {

// Never destroyed: a thread that still holds crypto objects at exit must not find a dead mutex.
VrThreadMutex& singletonMutex() {
    static VrThreadMutex* mutex = new VrThreadMutex();
    return *mutex;
}

// The singleton's own reference. The slot itself is never destroyed, so a thread that still
// asks while the process ends finds an empty slot instead of a destroyed object.
std::shared_ptr<LibraryMgr>& instanceSlot() {
    static std::shared_ptr<LibraryMgr>* slot = new std::shared_ptr<LibraryMgr>();
    return *slot;
}

// Made during static initialisation; at exit it drops the singleton's reference, so the
// manager is cleaned up once its last other holder lets go.
struct SingletonRelease {
    SingletonRelease() {
        (void)singletonMutex();
        (void)instanceSlot();
    }
    ~SingletonRelease() {
        std::shared_ptr<LibraryMgr> last;
        {
            VrScopedLock hold(singletonMutex());
            last.swap(instanceSlot());
        }
    }
} g_release;

const size_t kErrorTextSize = 1000;

}  // namespace

LibraryMgr::LibraryMgr() : _started(false), _cleanedUp(false) {}

LibraryMgr::~LibraryMgr() {
    VrResult result = _shutdownAndCleanup();
    if (result.getCode() != VrError::eNoError)
        result.logError("Error shutting down and cleaning up the openssl library.");
}

std::shared_ptr<LibraryMgr> LibraryMgr::getInstance() {
    VrScopedLock hold(singletonMutex());
    std::shared_ptr<LibraryMgr>& instance = instanceSlot();
    if (!instance) {
        instance.reset(new LibraryMgr());
        VR_REQUIRE(instance);
        VrResult result = instance->_initializeAndStart();
        if (result.isError()) {
            result.logError("OpenSSL LibraryMgr initialization failed.");
            abort();
        }
    }
    return instance;
}

bool LibraryMgr::isInitialized() const { return _started.load() && !_cleanedUp.load(); }

VrResult LibraryMgr::_initializeAndStart() {
    vrLog(0, NULL, NULL, "%s", "VrResult wexcrypto::openssl::LibraryMgr::_initializeAndStart()");
    if (!_started.load() && !_cleanedUp.load()) {
        // Error texts loaded; no at-exit clean-up of OpenSSL, because network threads may still
        // use it while the process ends.
        int rc = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT, NULL);
        VrResult result = checkOpenSslReturn(rc);
        if (result.isError()) return VR_RESULT_WRAP(result);
        _started.store(true);
    }
    return VrResult(VrError::eNoError);
}

VrResult LibraryMgr::_shutdownAndCleanup() {
    vrLog(0, NULL, NULL, "%s", "VrResult wexcrypto::openssl::LibraryMgr::_shutdownAndCleanup()");
    if (!_started.load() || _cleanedUp.load()) return VrResult(VrError::eNoError);
    for (VrThreadMutex* lock : _locks) delete lock;
    _locks.clear();
    _cleanedUp.store(true);
    return VrResult(VrError::eNoError);
}

VrResult addOpenSslErrors(const VrResult& in) {
    VrResult out(in);
    if (in.getCode() == VrError::eNoError) return out;
    for (;;) {
        const char* file = NULL;
        int line = 0;
        const char* data = NULL;
        int flags = 0;
        unsigned long code = ERR_get_error_all(&file, &line, NULL, &data, &flags);
        if (code == 0) break;
        char text[kErrorTextSize];
        ERR_error_string_n(code, text, sizeof(text));
        if (file == NULL) file = "";
        if (data != NULL && (flags & ERR_TXT_STRING) != 0) {
            out.appendFormat("OpenSSL error code %lx in %s line %d : Error data <%s> : Message <%s>", code, file,
                             line, data, text);
        } else {
            out.appendFormat("OpenSSL error code %lx in %s line %d : %s", code, file, line, text);
        }
    }
    return out;
}

VrResult checkOpenSslReturn(vrint32 openSslReturn) {
    if (openSslReturn == 1) return VrResult(VrError::eNoError);
    return addOpenSslErrors(VrResult(VrError::eSomeError));
}

}  // namespace openssl
}  // namespace wexcrypto

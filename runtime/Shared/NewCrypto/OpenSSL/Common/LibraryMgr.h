#pragma once
// Process-wide owner of the OpenSSL set-up, held by shared pointer by every object that calls
// OpenSSL, and the helpers that turn OpenSSL's per-thread error queue into results.
//
// OpenSSL 3 locks by itself, so the lock table of older releases stays empty; the start and
// clean-up states are kept so that holders can refuse to call OpenSSL once it is cleaned up.
#include <atomic>
#include <memory>
#include <vector>
#include "VrMutex.h"
#include "VrNoncopyable.h"
#include "VrResult.h"
#include "WexCryptoInterfaces.h"

namespace wexcrypto {
namespace openssl {

class LibraryMgr : public ILibraryMgr, private VrNoncopyable {
public:
    // Creates and starts the manager on the first call (ending the process when the start
    // fails); every call answers one more reference to the same manager. Not to be called once
    // the at-exit destructors have run.
    static std::shared_ptr<LibraryMgr> getInstance();

    // Public for tests of the states only; the process uses getInstance.
    LibraryMgr();
    ~LibraryMgr() override;

    bool isInitialized() const override;
    // Starts once; a manager that was cleaned up is not started again. 2000.
    VrResult _initializeAndStart();
    // Cleans up a started manager once; always 2000.
    VrResult _shutdownAndCleanup();
    size_t lockCount() const { return _locks.size(); }

private:
    std::vector<VrThreadMutex*> _locks;
    std::atomic<bool> _started;
    std::atomic<bool> _cleanedUp;
};

// A copy of in; unless its code is 2000 the calling thread's OpenSSL error queue is drained
// into its message, oldest entry first.
VrResult addOpenSslErrors(const VrResult& in);
// 1 gives 2000; anything else 2001 with the queued OpenSSL errors.
VrResult checkOpenSslReturn(vrint32 openSslReturn);

}  // namespace openssl
}  // namespace wexcrypto

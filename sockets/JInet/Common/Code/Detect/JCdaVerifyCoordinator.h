#pragma once
// The verify run ("CDA Verify"): after a connection with the held spec failed on one target
// address, a copy of that spec is verified once on that address. Verified, the copy goes into
// the provider's collector and the listener hears the very address object it was given;
// otherwise it hears an empty address and the collector stays empty. The target list's cursor is
// put on the address first, so a full run that follows starts there. One report per start, none
// after cancel. Scheduler thread only; owned by a shared pointer.
#include <memory>

#include "JSpecCollector.h"
#include "JSpecVerifier.h"
#include "TargetAddressList.h"

namespace sockets {
namespace jinet {

class ICdaVerifyListener {
public:
    virtual ~ICdaVerifyListener() {}
    // May release the run.
    virtual void verifyCdaFinished(const JAddressPtr& address) = 0;
};

class JCdaVerifyCoordinator;
typedef std::shared_ptr<JCdaVerifyCoordinator> JCdaVerifyCoordinatorPtr;

class JCdaVerifyCoordinator : private IVerifySpecListener,
                              public std::enable_shared_from_this<JCdaVerifyCoordinator> {
public:
    // A verifier failure wrapped with "Error returned"; 2004 "Error returned" without memory.
    static VrResult create(JCdaVerifyCoordinatorPtr& out);
    ~JCdaVerifyCoordinator() override;

    void setListener(ICdaVerifyListener* listener) { _listener = listener; }
    // Not owned.
    void setTargetAddressList(TargetAddressList* list) { _targets = list; }
    void setConfig(JInetConfig* config) {
        _config = config;
        _verifier->setConfig(config);
    }
    void setAuthProvider(const JAuthProviderPtr& provider) { _verifier->setAuthProvider(provider); }
    // The provider's collector; not owned.
    void setSpecCollector(ISpecCollector* collector) { _specCollector = collector; }
    void setSpecCompiler(ISpecCompiler* compiler) { _verifier->setSpecCompiler(compiler); }
    void setAddress(const JAddressPtr& address) { _address = address; }
    void setSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) {
        _spec = spec;
        _extra = extra;
        _verifier->setSpec(spec, extra);
    }

    void start(jscheduler::IScheduler* scheduler, vruint32 ms);
    // Stops the verifier; nobody is told.
    void cancel();

    const JSpecVerifierPtr& getVerifier() const { return _verifier; }

private:
    JCdaVerifyCoordinator() : _listener(NULL), _config(NULL), _targets(NULL), _specCollector(NULL), _active(false) {}
    JCdaVerifyCoordinator(const JCdaVerifyCoordinator&) = delete;
    JCdaVerifyCoordinator& operator=(const JCdaVerifyCoordinator&) = delete;

    void verified() override;
    void verifyFailed(const VrResult& result) override;
    void verifyTimedOut() override;
    void failed();
    JAddressPtr emptyAddress();
    void report(const JAddressPtr& address);

    JSpecVerifierPtr _verifier;
    ICdaVerifyListener* _listener;
    JConnectionSpecPtr _spec;
    JSpecExtraPtr _extra;
    JAddressPtr _address;
    JInetConfig* _config;
    TargetAddressList* _targets;
    ISpecCollector* _specCollector;
    bool _active;
};

}  // namespace jinet
}  // namespace sockets

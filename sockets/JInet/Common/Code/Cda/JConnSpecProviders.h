#pragma once
// The plain connection-spec providers, which never detect anything: the direct provider answers
// at once with a direct spec for its first port; the cached provider hands on the last spec
// detection stored for its protocol when its port is one of the provider's; the UDP provider
// turns the stored JEDI spec into a direct UDP spec. Their creators (services 100 to 107), and
// the reader of the manual settings' two switches.
//
// A provider is used from one scheduler thread. Each acquisition of a stored provider is
// answered once, to its own listener; cancelAcquisition withdraws that listener's requests, and
// a provider withdraws what is left at the store when it goes.
#include <list>
#include <memory>
#include "JConnSpecProviderBase.h"
#include "JConnectionSpecStore.h"

namespace sockets {
namespace jinet {

class JConnSpecProviderSimple : public JConnSpecProviderBase {
public:
    explicit JConnSpecProviderSimple(const IJInetProtocolPtr& protocol);
    // Withdraws the verified-spec answers not yet delivered.
    ~JConnSpecProviderSimple() override;

    void start() override {}
    void stop() override {}
    void requestDetection() override {}
    // Plain providers verify nothing: specFailed on the scheduler's next turn, 4005 when verify
    // is false, else 4002.
    void acquireVerifiedSpec(const JAddressPtr& address, bool verify, jscheduler::IScheduler* scheduler,
                             IConnectionSpecListener* listener) override;

protected:
    // Drops the listener's undelivered verified-spec answers (on the scheduler's thread).
    void cancelVerified(IConnectionSpecListener* listener);

private:
    class VerifiedAnswer;
    std::shared_ptr<VerifiedAnswer> _takeVerified(VerifiedAnswer* answer);

    std::list<std::shared_ptr<VerifiedAnswer>> _verified;
};

// A direct spec (type 1, the protocol's identifier, the first port, detector 1) at once.
class JConnSpecProviderDirect : public JConnSpecProviderSimple {
public:
    explicit JConnSpecProviderDirect(const IJInetProtocolPtr& protocol) : JConnSpecProviderSimple(protocol) {}

    void acquireSpec(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) override;
    void cancelAcquisition(jscheduler::IScheduler*, IConnectionSpecListener* listener) override {
        cancelVerified(listener);
    }
};

class JConnSpecProviderCached : public JConnSpecProviderSimple, public ISpecStoreListener {
public:
    explicit JConnSpecProviderCached(const IJInetProtocolPtr& protocol)
        : JConnSpecProviderSimple(protocol), _storeProtocol(protocol) {}
    // Withdraws its waiting requests at the store.
    ~JConnSpecProviderCached() override;

    // Without a store: specFailed 2007 at once.
    void acquireSpec(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) override;
    // Withdraws the listener's requests (all when listener is NULL).
    void cancelAcquisition(jscheduler::IScheduler* scheduler, IConnectionSpecListener* listener) override;
    // Answers the oldest waiting request with the connection spec.
    void specStored(const JConnectionSpecPtr& spec) override;

    size_t getRequestCount() const { return _requests.size(); }

protected:
    // Waits at the store for the spec of storeProtocol instead of its own protocol's.
    JConnSpecProviderCached(const IJInetProtocolPtr& protocol, const IJInetProtocolPtr& storeProtocol)
        : JConnSpecProviderSimple(protocol), _storeProtocol(storeProtocol) {}
    // One answer to one listener.
    virtual void answer(IConnectionSpecListener* listener, const JConnectionSpecPtr& spec);

private:
    class Request;
    friend class Request;
    void _answered(Request* request, const JConnectionSpecPtr& spec);

    // The protocol whose spec is waited for at the store.
    IJInetProtocolPtr _storeProtocol;
    std::list<std::shared_ptr<Request>> _requests;
};

// Waits for the JEDI spec and hands out a direct UDP copy of it.
class JConnSpecProviderUdpFake : public JConnSpecProviderCached {
public:
    explicit JConnSpecProviderUdpFake(const IJInetProtocolPtr& protocol);

protected:
    void answer(IConnectionSpecListener* listener, const JConnectionSpecPtr& spec) override;
};

class JConnSpecProviderJediCachedCreator : public IConnectionSpecProviderCreator {
public:
    explicit JConnSpecProviderJediCachedCreator(bool preferFakeSsl) : _preferFakeSsl(preferFakeSsl) {}
    vrint32 getServiceId() override { return JInetServiceId::eSpecProviderJediCached; }
    IConnectionSpecProviderPtr createProvider() override;

private:
    bool _preferFakeSsl;
};

class JConnSpecProviderJediDirectCreator : public IConnectionSpecProviderCreator {
public:
    explicit JConnSpecProviderJediDirectCreator(bool preferFakeSsl) : _preferFakeSsl(preferFakeSsl) {}
    vrint32 getServiceId() override { return JInetServiceId::eSpecProviderJediDirect; }
    IConnectionSpecProviderPtr createProvider() override;

private:
    bool _preferFakeSsl;
};

class JConnSpecProviderUdpFakeCreator : public IConnectionSpecProviderCreator {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSpecProviderUdp; }
    IConnectionSpecProviderPtr createProvider() override;
};

class JConnSpecProviderHttpsDirectCreator : public IConnectionSpecProviderCreator {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSpecProviderHttpsDirect; }
    IConnectionSpecProviderPtr createProvider() override;
};

// Services 100 and 106: the detection-based provider over their protocol.
class JConnSpecProviderJediCreator : public IConnectionSpecProviderCreator {
public:
    explicit JConnSpecProviderJediCreator(bool preferFakeSsl) : _preferFakeSsl(preferFakeSsl) {}
    vrint32 getServiceId() override { return JInetServiceId::eSpecProviderJedi; }
    IConnectionSpecProviderPtr createProvider() override;

private:
    bool _preferFakeSsl;
};

class JConnSpecProviderHttpsCreator : public IConnectionSpecProviderCreator {
public:
    vrint32 getServiceId() override { return JInetServiceId::eSpecProviderHttps; }
    IConnectionSpecProviderPtr createProvider() override;
};

// The switches of the manual settings node: "Enabled" (manual specs on) and "Use" (2: no
// detection), read afresh by each load.
class ManualConnectionSettings {
public:
    ManualConnectionSettings() : config(NULL), manualEnabled(false), detectionAllowed(true) {}

    void setConfig(JInetConfig* config_) { config = config_; }
    void load();
    bool isManualEnabled() const { return manualEnabled; }
    bool isDetectionAllowed() const { return detectionAllowed; }

    JInetConfig* config;
    bool manualEnabled;
    bool detectionAllowed;
};

}  // namespace jinet
}  // namespace sockets

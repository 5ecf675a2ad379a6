#pragma once
// Which embedded CA set the TLS layer trusts: a certificate policy names the set (live or test),
// a loader copies it into a block for the connection manager.
#include <memory>
#include "VrMemBlock.h"
#include "VrResult.h"

namespace comm {
namespace crypto {

class ICertificatePolicy {
public:
    virtual ~ICertificatePolicy() {}
    // 1001 (VrStatus::eYes) live, 1000 (VrStatus::eNo) test, or a failure.
    virtual VrResult isLive() const = 0;
};

class SimpleCertificatePolicy : public ICertificatePolicy {
public:
    explicit SimpleCertificatePolicy(bool live) : _live(live) {}
    VrResult isLive() const override;

private:
    bool _live;
};

// The process-wide policy: empty at start (the live set is then loaded).
std::shared_ptr<ICertificatePolicy> getGlobalCertificatePolicy();
void setGlobalCertificatePolicy(const std::shared_ptr<ICertificatePolicy>& policy);

class ICertificateLoader {
public:
    virtual const VrMemBlock& getTrustedCerts() const = 0;
    virtual const VrMemBlock& getSecondBlock() const = 0;
    virtual bool isLive() const = 0;
    virtual bool isTest() const = 0;
    virtual ~ICertificateLoader() {}
    virtual VrResult load() = 0;
    virtual VrResult loadWithPolicy(const ICertificatePolicy& policy) = 0;
    virtual VrResult reload() = 0;
    virtual VrResult _loadLive() = 0;
    virtual VrResult _loadTest() = 0;
};

class AbstractCertificateLoader : public ICertificateLoader {
public:
    enum : vruint32 { eNone = 0, eLive = 1, eTest = 2 };

    AbstractCertificateLoader() : _loaded(eNone) {}

    const VrMemBlock& getTrustedCerts() const override { return _trustedCerts; }
    const VrMemBlock& getSecondBlock() const override { return _secondBlock; }
    bool isLive() const override { return _loaded == eLive; }
    bool isTest() const override { return _loaded == eTest; }
    VrResult loadWithPolicy(const ICertificatePolicy& policy) override;
    // Loads the current set again; 2019 when nothing was loaded.
    VrResult reload() override;

protected:
    // The common step of the loads; a failure leaves the loaded set as it was.
    VrResult _load(vruint32 set);

    VrMemBlock _trustedCerts;
    VrMemBlock _secondBlock;
    vruint32 _loaded;
};

class EmbeddedCertificateLoader : public AbstractCertificateLoader {
public:
    ~EmbeddedCertificateLoader() override;
    // The set the global policy names; the live set without a policy.
    VrResult load() override;
    VrResult _loadLive() override;
    VrResult _loadTest() override;
};

}  // namespace crypto
}  // namespace comm

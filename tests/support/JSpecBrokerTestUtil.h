/*
 * Lets a test see which providers were made through a creator and in what order each was set up,
 * started and stopped. The creator picks a protocol from its number, wraps it in a recording
 * provider and keeps a shared reference, so the test can still inspect a provider its user has
 * dropped. Set-up calls are noted and then passed to the direct provider, while start and stop are
 * only noted. Each class guards its list with its own mutex, so calls may come from other threads.
 */
#pragma once
// Spec-provider broker tests: a creator whose providers record their set-up calls and their
// start and stop, over the protocol of the service number it stands for.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JConnSpecProviders.h"
#include "JInetProtocol.h"

namespace vrtest {

class RecordingProvider : public sockets::jinet::JConnSpecProviderDirect {
public:
    explicit RecordingProvider(const sockets::jinet::IJInetProtocolPtr& protocol) : JConnSpecProviderDirect(protocol) {}
    void setConfig(sockets::jinet::JInetConfig* c) override {
        add("config");
        JConnSpecProviderDirect::setConfig(c);
    }
    void setSpecStore(sockets::jinet::JConnectionSpecStore* s) override {
        add("store");
        JConnSpecProviderDirect::setSpecStore(s);
    }
    void setAuthProvider(const sockets::jinet::JAuthProviderPtr& p) override {
        add("auth");
        JConnSpecProviderDirect::setAuthProvider(p);
    }
    void setPorts(const sockets::jinet::PortList& ports) override {
        add("ports");
        JConnSpecProviderDirect::setPorts(ports);
    }
    void addTargetAddresses(const sockets::jinet::JAddressList& addresses) override {
        add("addresses");
        JConnSpecProviderDirect::addTargetAddresses(addresses);
    }
    // The base class is not called here or in stop, so starting this provider does not run the
    // direct provider's own start.
    void start() override { add("start"); }
    void stop() override { add("stop"); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _calls;
    }
    // True only while stop is the latest entry: after "start", "stop", "config" it is false again.
    bool wasStopped() {
        std::lock_guard<std::mutex> hold(_mutex);
        return !_calls.empty() && _calls.back() == "stop";
    }

private:
    void add(const char* call) {
        std::lock_guard<std::mutex> hold(_mutex);
        _calls.push_back(call);
    }
    std::mutex _mutex;
    std::vector<std::string> _calls;
};

class RecordingCreator : public sockets::jinet::IConnectionSpecProviderCreator {
public:
    RecordingCreator(vrint32 number, bool makesNothing = false) : _number(number), _makesNothing(makesNothing) {}
    vrint32 getServiceId() override { return _number; }
    sockets::jinet::IConnectionSpecProviderPtr createProvider() override {
        // Counted before the early return, so a creator that makes nothing still shows the
        // attempt: one call leaves created at 1 and made empty.
        ++created;
        if (_makesNothing) return nullptr;
        sockets::jinet::IJInetProtocolPtr protocol;
        // 106 and 107 get HTTPS, 103 gets UDP, and any other number falls through to the Jedi
        // protocol.
        if (_number == 106 || _number == 107)
            protocol = std::make_shared<sockets::jinet::JInetProtocolHttps>();
        else if (_number == 103)
            protocol = std::make_shared<sockets::jinet::JInetProtocolUdp>();
        else
            protocol = std::make_shared<sockets::jinet::JInetProtocolJedi>(false);
        auto provider = std::make_shared<RecordingProvider>(protocol);
        std::lock_guard<std::mutex> hold(_mutex);
        made.push_back(provider);
        return provider;
    }
    std::shared_ptr<RecordingProvider> last() {
        std::lock_guard<std::mutex> hold(_mutex);
        return made.empty() ? nullptr : made.back();
    }

    std::atomic<int> created{0};
    // Filled under _mutex; reading it directly skips that lock, so use last() while providers may
    // still be created.
    std::vector<std::shared_ptr<RecordingProvider>> made;

private:
    std::mutex _mutex;
    vrint32 _number;
    bool _makesNothing;
};

}  // namespace vrtest

/*
 * Registrations, unregistrations and queued grants are shared between the calling threads and one
 * worker thread under a single mutex. grant() pairs a stored listener with a rate and wakes the
 * worker, which makes the call with the mutex released and then files the result code. flush()
 * blocks until the queue is empty and no call is under way, so grantResults() is complete after
 * it. Accessors return copies taken under the mutex. The throttle control at the end has no lock.
 */
#pragma once
// An outside bandwidth manager for tests: records every registration and unregistration, and
// sends grants from a thread of its own, in the order the test asks for them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "IBandwidthManager.h"
#include "IStreamThrottle.h"

namespace vrtest {

class TestBandwidthManager : public comm::bandwidthapi::IBandwidthManager {
public:
    struct Registration {
        comm::bandwidthapi::BandwidthStreamRequest request;
        vruint32 id;
        comm::bandwidthapi::IGrantListenerPtr listener;
    };

    TestBandwidthManager() : _thread([this]() { _run(); }) {}
    // Grants still queued are made before the join returns, because _run() leaves only on an empty
    // queue. A listener that blocks in onGrant therefore blocks destruction too.
    ~TestBandwidthManager() override {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _quit = true;
        }
        _wake.notify_all();
        _thread.join();
    }

    VrResult registerStream(const comm::bandwidthapi::BandwidthStreamRequest& request, vruint32& registrationId,
                            const comm::bandwidthapi::IGrantListenerPtr& listener) override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_calls;
        // Compares with the number this registration would get. With two stored and
        // failRegistration at 3, the next call is refused and the field cleared, so a retry
        // succeeds as the third. A refusal counts in _calls but uses up no id.
        if (failRegistration == static_cast<int>(_registrations.size()) + 1) {
            failRegistration = 0;
            return VrResult(VrError::eBusy, "manager refuses");
        }
        registrationId = _nextId++;
        _registrations.push_back(Registration{request, registrationId, listener});
        return VrResult(VrError::eNoError);
    }
    VrResult unregisterStream(vruint32 registrationId) override {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_calls;
        // Unknown or repeated ids are recorded and succeed as well. The registration stays stored,
        // so the indexes taken by grant() never shift.
        _unregistered.push_back(registrationId);
        return VrResult(VrError::eNoError);
    }

    // Queues a grant to the nth registration (0-based) for the manager's thread.
    void grant(size_t registration, vruint32 rateKbps) {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // The listener is looked up now, not when the grant is made, and at() throws for an
            // index not registered yet. A grant can still go to a stream that was unregistered.
            _grants.push_back(std::make_pair(_registrations.at(registration).listener, rateKbps));
        }
        _wake.notify_all();
    }
    // Waits until the manager's thread has made every queued grant.
    void flush() {
        std::unique_lock<std::mutex> lock(_mutex);
        // An empty queue is not enough: the worker removes an entry before calling its listener,
        // and _granting covers that gap.
        _idle.wait(lock, [this]() { return _grants.empty() && !_granting; });
    }

    std::vector<Registration> registrations() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _registrations;
    }
    std::vector<vruint32> unregistered() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _unregistered;
    }
    // Ids registered and not unregistered.
    std::vector<vruint32> live() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<vruint32> out;
        for (const Registration& r : _registrations) {
            bool gone = false;
            // Ids are handed out once each, so one match settles it: with 1, 2 and 3 registered
            // and 2 unregistered, the result is 1 and 3.
            for (vruint32 id : _unregistered) gone = gone || id == r.id;
            if (!gone) out.push_back(r.id);
        }
        return out;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }
    std::vector<VrResultCode> grantResults() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _grantResults;
    }

    // The registration numbered so (1-based) is refused once; 0: none.
    int failRegistration = 0;

private:
    void _run() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this]() { return _quit || !_grants.empty(); });
            if (_grants.empty()) return;
            std::pair<comm::bandwidthapi::IGrantListenerPtr, vruint32> next = _grants.front();
            _grants.pop_front();
            _granting = true;
            // Released during the call so that a listener may register or unregister from inside
            // onGrant without deadlock.
            lock.unlock();
            VrResult r = next.first->onGrant(7, next.second);
            // Dropped before the grant counts as finished, so after flush() the worker holds no
            // reference to the listener.
            next.first.reset();
            lock.lock();
            _grantResults.push_back(r.getCode());
            _granting = false;
            _idle.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::vector<Registration> _registrations;
    std::vector<vruint32> _unregistered;
    std::deque<std::pair<comm::bandwidthapi::IGrantListenerPtr, vruint32> > _grants;
    std::vector<VrResultCode> _grantResults;
    vruint32 _nextId = 1;
    int _calls = 0;
    bool _granting = false;
    bool _quit = false;
    // Declared last: the thread starts in the constructor and uses the mutex, conditions and queue
    // at once, so they must be constructed first.
    std::thread _thread;
};

// A throttle control that keeps every grant it is given; scheduler thread only.
class RecordingThrottleControl : public sockets::jscheduler::IStreamThrottleControl {
public:
    void setGrant(uint64_t totalBytes) override { grants.push_back(totalBytes); }
    std::vector<uint64_t> grants;
};

}  // namespace vrtest

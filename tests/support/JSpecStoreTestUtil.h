/*
 * Gives tests a store bound to a configuration, sample specs to feed it, and listeners that turn
 * callbacks into comparable text. Both listener types inherit one recorder, which keeps lines,
 * calling threads and spec pointers under a single mutex and hands out copies. A callback is
 * recorded on the thread that delivers it, so a test can check where an answer arrived. The
 * environment also reads configuration entries back as text, to compare what was written.
 */
#pragma once
// Connection-spec store and provider tests: a store over a configuration in a temporary folder,
// listeners that record what they hear and on which thread, and spec makers.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IConnectionSpecProvider.h"
#include "JConnectionSpecStore.h"
#include "JCredentialsTestUtil.h"
#include "VrClearEntry.h"

namespace vrtest {

inline sockets::jinet::JConnectionSpecPtr makeSpec(vrint32 protocol, vruint32 type, vruint16 port,
                                                   vruint32 detector = 4) {
    auto spec = std::make_shared<sockets::jinet::JConnectionSpec>();
    spec->protocol = protocol;
    spec->connectionType = type;
    spec->targetPort = port;
    spec->originalDetector = detector;
    // Only types 2 and 4 get a proxy: type 2 gives proxy type 1 on port 8080, type 4 gives proxy
    // type 2 on port 1080. Other types keep the spec's default proxy.
    if (type == 2 || type == 4)
        spec->proxy = sockets::jinet::ProxyAddress(type == 2 ? 1 : 2, "proxy.test", 0, sockets::jscheduler::IPV6(),
                                                   type == 2 ? 8080 : 1080);
    return spec;
}

// Each answer as a line: "spec <protocol>/<type>/<port>" or "failed <code> <message>".
class SpecRecorder {
public:
    // Line and thread id go in under one lock, so lines()[i] and threads()[i] describe the same
    // answer.
    void add(const std::string& line) {
        std::lock_guard<std::mutex> hold(_mutex);
        _lines.push_back(line);
        _threads.push_back(std::this_thread::get_id());
    }
    // The inner scope releases the mutex before add() locks it again; std::mutex is not recursive,
    // so holding it across the call would deadlock. Storing the spec first means that once count()
    // includes this answer, specs() already holds it.
    void addSpec(const sockets::jinet::JConnectionSpecPtr& spec) {
        {
            std::lock_guard<std::mutex> hold(_mutex);
            _specs.push_back(spec);
        }
        add("spec " + std::to_string(spec->protocol) + "/" + std::to_string(spec->connectionType) + "/" +
            std::to_string(spec->targetPort));
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _lines;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _threads;
    }
    std::vector<sockets::jinet::JConnectionSpecPtr> specs() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _specs;
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _lines.size();
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
    std::vector<std::thread::id> _threads;
    std::vector<sockets::jinet::JConnectionSpecPtr> _specs;
};

class RecordingStoreListener : public sockets::jinet::ISpecStoreListener, public SpecRecorder {
public:
    void specStored(const sockets::jinet::JConnectionSpecPtr& spec) override { addSpec(spec); }
};

class RecordingSpecListener : public sockets::jinet::IConnectionSpecListener, public SpecRecorder {
public:
    void specAcquired(const sockets::jinet::JConnectionSpecPtr& spec) override { addSpec(spec); }
    // Adds a line but no spec, so after a failure the indexes of lines() and specs() no longer
    // match.
    void specFailed(const VrResult& result) override {
        add("failed " + std::to_string(result.getCode()) + " " + result.getMessage());
    }
};

// A configuration in a temporary folder and a store over it.
class SpecStoreEnv : public CredentialsStoreEnv {
public:
    // The store gets a plain pointer to the inherited config, so a copy of the store pointer must
    // not be used after this environment is gone.
    SpecStoreEnv() : store(std::make_shared<sockets::jinet::JConnectionSpecStore>()) { store->setConfig(&config); }

    // The suffix is appended as it stands, so one naming a child node must bring its own leading
    // slash.
    std::shared_ptr<VrClearEntry> node(const std::string& suffix) {
        return std::make_shared<VrClearEntry>(VrString(("Software/Vantrel/TestProduct" + suffix).c_str()), 1);
    }
    // A number or "<none>".
    std::string number(const std::string& suffix, const char* name) {
        vrint32 value = 0;
        if (node(suffix)->getInt32(name, value, 0).getCode() != VrError::eNoError) return "<none>";
        return std::to_string(value);
    }
    std::string text(const std::string& suffix, const char* name) {
        VrString value;
        if (node(suffix)->getString(name, value, "").getCode() != VrError::eNoError) return "<none>";
        return value.c_str();
    }

    std::shared_ptr<sockets::jinet::JConnectionSpecStore> store;
};

}  // namespace vrtest

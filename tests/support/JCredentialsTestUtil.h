#pragma once
// Proxy credentials tests: a scripted credentials dialog (answers, cancels, fails or blocks until
// told), a listener that records what it hears, and a configuration whose store lives in a
// temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "JCredentialsStore.h"
#include "JInetConfig.h"
#include "JInetPersistentRegistryStorage.h"
#include "JInetProductConfig.h"
#include "JScheduler.h"
#include "VrBase64.h"
#include "VrPreferences.h"
#include "VrRegEntry.h"
#include "VrTestSupport.h"

namespace vrtest {

// One scripted answer of the dialog.
struct DialogAnswer {
    VrResultCode code = VrError::eNoError;
    std::string domain, user, password;
    bool remember = false;
    // Wait for release() (or cancelAcquisition, which answers 2028) before answering.
    bool block = false;
};

inline DialogAnswer accept(const std::string& user, const std::string& password, bool remember,
                           const std::string& domain = "", bool block = false) {
    DialogAnswer a;
    a.user = user;
    a.password = password;
    a.remember = remember;
    a.domain = domain;
    a.block = block;
    return a;
}

inline DialogAnswer answerCode(VrResultCode code, bool block = false) {
    DialogAnswer a;
    a.code = code;
    a.block = block;
    return a;
}

class ScriptedCredentialsUI : public sockets::jinet::ICredentialsUI {
public:
    void push(const DialogAnswer& answer) {
        std::lock_guard<std::mutex> hold(_mutex);
        _script.push_back(answer);
    }
    // The answer whenever nothing is scripted (otherwise such a dialog fails with 2010).
    void answerAlways(const DialogAnswer& answer) {
        std::lock_guard<std::mutex> hold(_mutex);
        _default = answer;
        _hasDefault = true;
    }
    // Lets a blocked dialog answer.
    void release() {
        std::lock_guard<std::mutex> hold(_mutex);
        _released = true;
        _changed.notify_all();
    }
    // The keys shown, as "name|scope".
    std::vector<std::string> shown() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _shown;
    }
    int cancelCalls() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _cancelCalls;
    }
    bool isBlocked() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _blocked;
    }
    // Waits (bounded) until a dialog blocks; answers whether one did.
    bool waitBlocked() {
        std::unique_lock<std::mutex> hold(_mutex);
        return _changed.wait_for(hold, std::chrono::seconds(10), [this] { return _blocked; });
    }

    VrResult acquireCredentials(const sockets::jinet::CredentialsKey& key, sockets::jinet::UserCredentials& credentials,
                                bool& remember) override {
        std::unique_lock<std::mutex> hold(_mutex);
        _shown.push_back(std::string(key.name.c_str()) + "|" + key.scope.c_str());
        DialogAnswer answer;
        if (!_script.empty()) {
            answer = _script.front();
            _script.pop_front();
        } else if (_hasDefault) {
            answer = _default;
        } else {
            answer.code = VrError::eIOError;  // nothing scripted: a failure the test will see
        }
        if (answer.block) {
            _blocked = true;
            _released = false;
            _cancelled = false;
            _changed.notify_all();
            _changed.wait(hold, [this] { return _released || _cancelled; });
            _blocked = false;
            if (_cancelled) return VrResult(VrError::eUserCanceled);
        }
        if (answer.code != VrError::eNoError) return VrResult(answer.code, "Scripted dialog answer");
        // Plain (not sensitive) texts: the store must keep its copies sensitive all the same.
        credentials.domain = VrString(answer.domain.c_str());
        credentials.userName = VrString(answer.user.c_str());
        credentials.password = VrString(answer.password.c_str());
        remember = answer.remember;
        return VrResult(VrError::eNoError);
    }
    void cancelAcquisition() override {
        std::lock_guard<std::mutex> hold(_mutex);
        ++_cancelCalls;
        _cancelled = true;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<DialogAnswer> _script;
    std::vector<std::string> _shown;
    DialogAnswer _default;
    bool _hasDefault = false;
    bool _blocked = false;
    bool _released = false;
    bool _cancelled = false;
    int _cancelCalls = 0;
};

// Records every answer as a line: "user <domain>|<user>|<password>", "logon", "cancelled",
// "failed <code> <message>", "timeout".
class RecordingCredentialsListener : public sockets::jinet::IAcquireCredentialsListener {
public:
    void onLogonCredentialsAcquired() override { add("logon"); }
    void onUserCredentialsAcquired(const sockets::jinet::UserCredentials& c) override {
        add(std::string("user ") + c.domain.c_str() + "|" + c.userName.c_str() + "|" + c.password.c_str());
    }
    void onCredentialsCancelled() override { add("cancelled"); }
    void onCredentialsFailed(const VrResult& r) override {
        add("failed " + std::to_string(r.getCode()) + " " + r.getMessage());
    }
    void handleCredentialsTimeout() override { add("timeout"); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _events;
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(_mutex);
        return _events.size();
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> hold(_mutex);
        _events.push_back(e);
    }
    std::mutex _mutex;
    std::vector<std::string> _events;
};

// The configuration of a product whose store lives in a temporary folder.
class CredentialsStoreEnv {
public:
    explicit CredentialsStoreEnv(const std::string& root = std::string()) : _root(root.empty() ? _dir.path() : root) {
        vrplatform::Preferences::shared().setRoots(_root + "/user", _root + "/system");
        config.setPersistentStorage(std::make_shared<sockets::jinet::JInetPersistentRegistryStorage>());
        config.setProductConfig(std::make_shared<sockets::jinet::JInetProductConfig>(
            1, 0, "Software/Vantrel/TestProduct", "Software/Vantrel/TestProduct_old", "", false, false));
    }
    ~CredentialsStoreEnv() { vrplatform::Preferences::shared().setRoots("", ""); }

    std::shared_ptr<sockets::jinet::JCredentialsStore> newStore() {
        auto store = std::make_shared<sockets::jinet::JCredentialsStore>();
        store->setConfig(&config);
        store->load();
        return store;
    }
    // The deciphered "Data" value ("<none>" when it cannot be read).
    std::string data() {
        VrString text;
        if (config.getStorageNodes().openAuthInfoNode()->getString("Data", text, "").isError()) return "<none>";
        return text.c_str();
    }
    // The record bytes of "Data".
    std::string records() {
        VrMemBlock block;
        VrBase64::decode(block, VrString(data().c_str()));
        return std::string(reinterpret_cast<const char*>(block.getData()), block.getSize());
    }
    // Stores raw record bytes as "Data".
    void setRecords(const std::string& bytes) {
        VrString text;
        VrBase64::encode(text, bytes.data(), bytes.size(), 0);
        EXPECT_EQ(2000, config.getStorageNodes().openAuthInfoNode()->setString("Data", text.c_str()).getCode());
    }
    // The whole file of the product's values, as bytes.
    std::string fileBytes() {
        std::string path;
        vrplatform::Preferences::shared().filePath("com.brandell.TestProduct", vrplatform::PrefUser::eCurrentUser,
                                                   vrplatform::PrefHost::eCurrentHost, path);
        return readFile(path);
    }
    const std::string& root() const { return _root; }

    sockets::jinet::JInetConfig config;

private:
    TempDir _dir;
    std::string _root;
};

// One record's bytes as the store writes them.
inline std::string credentialsRecord(const std::string& name, const std::string& scope, const std::string& user,
                                     const std::string& password, const std::string& domain) {
    std::string r;
    for (const std::string* s : {&name, &scope, &user, &password, &domain}) r += *s + std::string(1, '\0');
    return r + "quiet" + std::string(1, '\0');
}

// Runs the scheduler until done() holds (bounded at 10 s); answers done().
inline bool pumpUntil(sockets::jscheduler::JScheduler& scheduler, const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        scheduler.runOnce(5);
    }
    return true;
}

}  // namespace vrtest

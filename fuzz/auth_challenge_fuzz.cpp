// Feeds arbitrary text to the proxy authentication sessions as a proxy's challenge: Basic's
// realm parser, and an NTLM session after its negotiate token, both raw and as the Base64 of an
// NTLM challenge message. Every challenge must end in exactly one report to the listener.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "JBasicAuth.h"
#include "JVrNtlmAuth.h"
#include "VrBase64.h"

using namespace sockets::jinet;

namespace {

class FixedSource : public ICredentialsSource {
public:
    bool hasCredentials(const CredentialsKey&, const CredentialsKey&) override { return true; }
    void getCredentials(const CredentialsKey&, const CredentialsKey&, IAcquireCredentialsListener* listener) override {
        listener->onUserCredentialsAcquired(UserCredentials("DOMAIN", "user", "password"));
    }
    void acquireCredentials(const CredentialsKey&, const CredentialsKey&, sockets::jscheduler::IScheduler*, vruint32,
                            const std::weak_ptr<IAcquireCredentialsListener>&) override {}
    void cancelAcquisition(const CredentialsKey&, const CredentialsKey&, sockets::jscheduler::IScheduler*,
                           IAcquireCredentialsListener*) override {}
    void forgetCredentials(const CredentialsKey&, const CredentialsKey&) override {}
};

class CountingListener : public IAuthListener {
public:
    void onAuthFailed(const VrResult&) override { ++reports; }
    void onAuthAborted() override { ++reports; }
    void onAuthToken(const VrString& token) override {
        ++reports;
        if (strncmp(token.c_str(), "NTLM ", 5) != 0 && strncmp(token.c_str(), "Basic ", 6) != 0) abort();
    }
    void onAuthTimeout() override { ++reports; }
    int reports = 0;
};

void expectOneReport(JVrNtlmAuthSession& session, CountingListener& listener, const VrString& challenge) {
    const int before = listener.reports;
    session.handleChallenge(challenge);
    if (listener.reports != before + 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::shared_ptr<FixedSource> source = std::make_shared<FixedSource>();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    VrString text;
    text.assign(bytes.c_str(), size);  // up to the first NUL, as a header value would be

    JBasicAuthSession basic;
    VrResult r = basic.parseChallenge(text);
    if (r.getCode() == VrError::eNoError) {
        if (basic.getRealm().length() == 0) abort();
    } else if (r.getCode() != VrError::eBadProtocol) {
        abort();
    }

    JVrNtlmAuthSession ntlm;
    CountingListener listener;
    ntlm.setCredentialsSource(source);
    if (ntlm.init(VrString("proxy : 8080"), VrString("NTLM")).isError()) abort();
    ntlm.setListener(&listener);
    ntlm.requestCredentials(NULL, 0, NULL);
    if (listener.reports != 1) abort();
    expectOneReport(ntlm, listener, text);
    VrString encoded;
    VrBase64::encode(encoded, data, size, 0);
    expectOneReport(ntlm, listener, VrString("NTLM ") + encoded);
    return 0;
}

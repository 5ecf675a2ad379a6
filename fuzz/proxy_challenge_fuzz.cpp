// Feeds arbitrary bytes as a 407's header lines: the challenge the coordinator would pick for a
// Basic and for an NTLM authenticator must be a Proxy-Authenticate value of that scheme, and
// each session, holding credentials, takes it without reporting more than once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include "JBasicAuth.h"
#include "JHttpAuthCoordinator.h"
#include "JHttpResponse.h"
#include "JVrNtlmAuth.h"

using namespace sockets::jinet;

namespace {

// Claims credentials for every key and delivers them inside getCredentials, before it returns;
// acquireCredentials reports nothing. This lets exercise count reports right after each call, with
// no scheduler.
class Source : public ICredentialsSource {
public:
    bool hasCredentials(const CredentialsKey&, const CredentialsKey&) override { return true; }
    void getCredentials(const CredentialsKey&, const CredentialsKey&, IAcquireCredentialsListener* listener) override {
        listener->onUserCredentialsAcquired(UserCredentials("CORP", "user", "password"));
    }
    void acquireCredentials(const CredentialsKey&, const CredentialsKey&, sockets::jscheduler::IScheduler*, vruint32,
                            const std::weak_ptr<IAcquireCredentialsListener>&) override {}
    void cancelAcquisition(const CredentialsKey&, const CredentialsKey&, sockets::jscheduler::IScheduler*,
                           IAcquireCredentialsListener*) override {}
    void forgetCredentials(const CredentialsKey&, const CredentialsKey&) override {}
};

// Counts the four kinds of report alike, because exercise checks how many came and not which.
class Listener : public IAuthListener {
public:
    void onAuthFailed(const VrResult&) override { ++reports; }
    void onAuthAborted() override { ++reports; }
    void onAuthToken(const VrString&) override { ++reports; }
    void onAuthTimeout() override { ++reports; }
    int reports = 0;
};

// Runs one authenticator over the headers: pick a challenge, open a session, ask for credentials,
// then hand over the challenge. No matching challenge or no session ends it quietly, which is a
// valid outcome for arbitrary headers.
template <class Authenticator>
void exercise(const sockets::jhttp::THttpHeaderList& headers, const char* scheme, const char* stored) {
    auto factory = std::make_shared<Authenticator>();
    factory->setTarget("proxy : 8080", stored);
    factory->setAuthStatus(407);
    factory->setCredentialsSource(std::make_shared<Source>());
    VrString challenge;
    if (!findProxyChallenge(headers, *factory, challenge)) return;
    // Compares only as many characters as the scheme has and ignores case, so "basic realm=x"
    // passes for "Basic".
    if (strncasecmp(challenge.c_str(), scheme, strlen(scheme)) != 0) abort();
    IAuthSessionPtr session = factory->createSession();
    if (!session) return;
    Listener listener;
    session->setListener(&listener);
    session->requestCredentials(NULL, 1000, NULL);
    // Exactly one report is due by the time requestCredentials returns. The count is not reset, so
    // the limit of 2 below leaves the challenge at most one more.
    if (listener.reports != 1) abort();
    session->handleChallenge(challenge);
    if (listener.reports > 2) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    sockets::jhttp::JHttpResponse response;
    sockets::jhttp::JHttpResponseParser parser(&response);
    size_t start = 0;
    while (start < input.size()) {
        size_t lf = input.find('\n', start);
        size_t end = lf == std::string::npos ? input.size() : lf;
        std::string line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Cuts the line at its first NUL, which is where the C string handed to the parser ends.
        line = line.substr(0, strlen(line.c_str()));
        // A refused line stops the reading, but the headers taken before it still go to both
        // authenticators.
        if (parser.parseHeaderLine(VrString(line.c_str())) != VrError::eNoError) break;
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    exercise<JBasicAuthenticator>(response.getHeaders(), "Basic", "Basic realm=\"proxy\"");
    exercise<JVrNtlmAuthenticator>(response.getHeaders(), "NTLM", "NTLM");
    return 0;
}

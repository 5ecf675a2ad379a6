#pragma once
// A request host's maker of exchanges: every coordinator runs on the host's one connection and
// sends its request under the library's policy (kept connection, a default user agent).
#include <memory>
#include "IHttpsCoordinator.h"
#include "JSimpleHttpDataCoordinator.h"
#include "JSocketConnectManager.h"

namespace comm {
namespace http {

class HttpsIoCoordinator : public IHttpsCoordinator, public sockets::jhttp::JSimpleHttpDataCoordinator {
public:
    HttpsIoCoordinator(const std::shared_ptr<sockets::jhttp::JSimpleHttpPreDataStage>& preDataStage,
                       const std::shared_ptr<sockets::jhttp::JHttpStageAsyncReadBody>& bodyStage)
        : JSimpleHttpDataCoordinator(preDataStage, bodyStage) {}

    using sockets::jhttp::JSimpleHttpDataCoordinator::start;
    void start(sockets::jscheduler::IScheduler* scheduler, vruint32 ioTimeoutMs, vruint32 timeoutMs) override;
    void cancel() override;
};

class HttpsCoordinatorFactory : public IHttpsCoordinatorFactory {
public:
    static const char* const kConnection;
    static const char* const kUserAgent;

    HttpsCoordinatorFactory();

    void setSocket(const std::shared_ptr<sockets::jscheduler::JSocket>& socket) override;
    IHttpsCoordinatorPtr createCoordinator(const sockets::jhttp::JHttpRequest& request, const VrString& host,
                                           sockets::jhttp::IHttpCoordListener* listener,
                                           sockets::jhttp::IHttpBodyListener* bodyListener) override;

private:
    HttpsCoordinatorFactory(const HttpsCoordinatorFactory&) = delete;
    HttpsCoordinatorFactory& operator=(const HttpsCoordinatorFactory&) = delete;

    std::shared_ptr<sockets::jscheduler::JSocketSimpleManager> _manager;
};

}  // namespace http
}  // namespace comm

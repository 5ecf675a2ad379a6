#pragma once
// Service 302: hears every connection spec the library stores, with the proxy credentials known
// for it. Called on the storing thread, under the spec store's lock: it must not call back into
// the store.
#include <memory>
#include "IJInetService.h"
#include "JConnectionSpec.h"
#include "JCredentials.h"

namespace sockets {
namespace jinet {

class IJInetConnSpecMonitor : public IJInetService {
public:
    vrint32 getServiceId() override { return JInetServiceId::eConnSpecMonitor; }
    virtual void notify(const ConnectionSpecPtr& spec, const UserCredentials& credentials) = 0;
};

typedef std::shared_ptr<IJInetConnSpecMonitor> IJInetConnSpecMonitorPtr;

}  // namespace jinet
}  // namespace sockets

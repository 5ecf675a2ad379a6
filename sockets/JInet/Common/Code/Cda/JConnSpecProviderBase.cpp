/*
 * Keeps the state that derived providers share and forwards target-address calls to the address
 * list. The configuration and the store are raw pointers, NULL until set and not deleted here, so
 * they must stay valid while a derived provider uses them.
 */
#include "JConnSpecProviderBase.h"

namespace sockets {
namespace jinet {

JConnSpecProviderBase::JConnSpecProviderBase(const IJInetProtocolPtr& protocol)
    : _protocol(protocol), _config(NULL), _specStore(NULL) {}

JConnSpecProviderBase::~JConnSpecProviderBase() {}

ISpecCompiler* JConnSpecProviderBase::getSpecCompiler() { return _protocol ? _protocol->getSpecCompiler() : NULL; }

void JConnSpecProviderBase::addTargetAddresses(const JAddressList& addresses) { _targets.addAddresses(addresses); }

void JConnSpecProviderBase::removeTargetAddresses(const JAddressList& addresses) {
    _targets.removeAddresses(addresses);
}

bool JConnSpecProviderBase::findAddressKey(const JAddressPtr& address, std::shared_ptr<VrMemBlock>& key) {
    return _targets.findAddress(address, key);
}

}  // namespace jinet
}  // namespace sockets

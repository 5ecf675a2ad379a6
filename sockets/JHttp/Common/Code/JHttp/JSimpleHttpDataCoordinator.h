#pragma once
// The asynchronous data coordinator over the plain exchange; its consumer pulls the body.
#include <functional>
#include <memory>
#include <new>
#include "JHttpDataCoordinatorBase.h"

namespace sockets {
namespace jhttp {

class JSimpleHttpDataCoordinator : public JHttpDataCoordinatorAsyncBase {
public:
    JSimpleHttpDataCoordinator(const std::shared_ptr<JSimpleHttpPreDataStage>& preDataStage,
                               const std::shared_ptr<JHttpStageAsyncReadBody>& bodyStage)
        : JHttpDataCoordinatorAsyncBase(preDataStage, bodyStage) {}

    typedef std::function<std::shared_ptr<JSimpleHttpDataCoordinator>(const std::shared_ptr<JSimpleHttpPreDataStage>&,
                                                                      const std::shared_ptr<JHttpStageAsyncReadBody>&)>
        Factory;

    // Builds the stages, has the factory make the coordinator and wires them together. An empty
    // factory throws std::bad_function_call.
    static VrResult create(const Factory& factory, std::shared_ptr<JSimpleHttpDataCoordinator>& out);

    template <class T>
    static VrResult createFinal(std::shared_ptr<T>& out) {
        std::shared_ptr<JSimpleHttpDataCoordinator> made;
        VrResult r = create(
            [](const std::shared_ptr<JSimpleHttpPreDataStage>& preData,
               const std::shared_ptr<JHttpStageAsyncReadBody>& body) -> std::shared_ptr<JSimpleHttpDataCoordinator> {
                return std::shared_ptr<T>(new (std::nothrow) T(preData, body));
            },
            made);
        if (r.isError()) return r;
        out = std::static_pointer_cast<T>(made);
        return r;
    }
};

}  // namespace jhttp
}  // namespace sockets

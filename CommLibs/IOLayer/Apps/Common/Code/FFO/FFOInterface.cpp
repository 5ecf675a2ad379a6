#include "FFOInterface.h"

#include "FFOManager.h"

namespace comm {
namespace io {
namespace ffo {

VrResult initialize() { return createFFOManager(); }

VrResult shutdown() { return destroyFFOManager(); }

bool isInitialized() { return getFFOManager() != NULL; }

}  // namespace ffo
}  // namespace io
}  // namespace comm

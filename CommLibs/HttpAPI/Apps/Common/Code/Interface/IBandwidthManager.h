#pragma once
// The outside bandwidth manager a session can be given; the library only hands it on to the
// bandwidth streams of the session's connections.
#include <memory>

namespace comm {
namespace bandwidthapi {

class IBandwidthManager {
public:
    virtual ~IBandwidthManager() {}
};

typedef std::shared_ptr<IBandwidthManager> IBandwidthManagerPtr;

}  // namespace bandwidthapi
}  // namespace comm

#include "JSpecCollector.h"

#include <algorithm>

#include "IJInetProtocol.h"

namespace sockets {
namespace jinet {

void JSpecCollector::addSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) {
    _entries.push_back(JSpecCollectorEntry(spec, extra));
}

void JSpecCollector::sortByRank(ISpecRanker* ranker) {
    if (ranker == NULL) return;
    auto rankOf = [ranker](JSpecCollectorEntry& entry) {
        if (entry.rank < 0) entry.rank = static_cast<vrint32>(ranker->rankSpec(entry.spec, entry.extra));
        return entry.rank;
    };
    // Sorting a vector of indices keeps the ranks stored in the entries themselves, which the
    // comparison updates.
    std::vector<size_t> order(_entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rankOf(_entries[a]) > rankOf(_entries[b]); });
    JSpecCollectorEntries sorted;
    sorted.reserve(_entries.size());
    for (size_t i : order) sorted.push_back(_entries[i]);
    _entries.swap(sorted);
}

}  // namespace jinet
}  // namespace sockets

#pragma once
// Candidate connection specs as detection finds them, each with its outcome record, kept in
// arrival order until sorted by the protocol's rank. Scheduler thread only.
#include <memory>
#include <vector>

#include "JConnectionSpec.h"

namespace sockets {
namespace jinet {

class ISpecRanker;

// Where candidates are handed over.
class ISpecCollector {
public:
    virtual ~ISpecCollector() {}
    virtual void addSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) = 0;
};

struct JSpecCollectorEntry {
    JSpecCollectorEntry() : rank(-1) {}
    JSpecCollectorEntry(const JConnectionSpecPtr& spec_, const JSpecExtraPtr& extra_)
        : rank(-1), spec(spec_), extra(extra_) {}
    vrint32 rank;  // -1 until asked for
    JConnectionSpecPtr spec;
    JSpecExtraPtr extra;
};

typedef std::vector<JSpecCollectorEntry> JSpecCollectorEntries;

class JSpecCollector : public ISpecCollector {
public:
    // Appends an entry, not yet ranked.
    void addSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) override;
    JSpecCollectorEntries& getEntries() { return _entries; }
    const JSpecCollectorEntries& getEntries() const { return _entries; }
    void clear() { _entries.clear(); }
    // Stable, higher rank first. An entry is ranked the first time it is compared while its rank
    // is still below 0, so an unrankable entry (no spec) is asked again at every comparison.
    void sortByRank(ISpecRanker* ranker);

private:
    JSpecCollectorEntries _entries;
};

}  // namespace jinet
}  // namespace sockets

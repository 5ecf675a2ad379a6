// Spec collector: entries in arrival order, sorted by rank (higher first, ties kept in order),
// each rank asked for once unless the ranker cannot rank the entry.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "IJInetProtocol.h"
#include "JInetProtocol.h"
#include "JSpecCollector.h"

using namespace sockets::jinet;

namespace {

// The protocol's ranker, counting how often each spec is asked for.
class CountingRanker : public ISpecRanker {
public:
    vruint32 getProtocolId() override { return 3; }
    const char* getProtocolName() override { return "HTTPS"; }
    vruint32 rankSpec(const JConnectionSpecPtr& spec, const JSpecExtraPtr& extra) override {
        ++asked[spec.get()];
        return https.rankSpec(spec, extra);
    }
    std::map<const JConnectionSpec*, int> asked;
    JInetProtocolHttps https;
};

JConnectionSpecPtr ranked(vruint32 value) {
    auto spec = std::make_shared<JConnectionSpec>();
    spec->priority = ProxyPriority(value, 0);
    return spec;
}

}  // namespace

TEST(JSpecCollector, SortsByRankKeepingTiesInOrder) {
    JSpecCollector collector;
    auto extra = std::make_shared<JSpecExtra>();
    JConnectionSpecPtr first = ranked(150), best = ranked(200), second = ranked(150);
    collector.addSpec(first, extra);
    collector.addSpec(best, extra);
    collector.addSpec(second, extra);
    ASSERT_EQ(3u, collector.getEntries().size());
    for (const JSpecCollectorEntry& entry : collector.getEntries()) EXPECT_EQ(-1, entry.rank);
    EXPECT_EQ(first, collector.getEntries()[0].spec);

    CountingRanker ranker;
    collector.sortByRank(&ranker);
    const JSpecCollectorEntries& entries = collector.getEntries();
    EXPECT_EQ(best, entries[0].spec);
    EXPECT_EQ(first, entries[1].spec);
    EXPECT_EQ(second, entries[2].spec);
    EXPECT_EQ(200, entries[0].rank);
    EXPECT_EQ(150, entries[1].rank);
    // Asked once each: the rank stays in the entry.
    for (const auto& count : ranker.asked) EXPECT_EQ(1, count.second);

    // Sorting again asks nobody.
    collector.sortByRank(&ranker);
    for (const auto& count : ranker.asked) EXPECT_EQ(1, count.second);
    EXPECT_EQ(best, collector.getEntries()[0].spec);

    collector.clear();
    EXPECT_TRUE(collector.getEntries().empty());
}

TEST(JSpecCollector, MissingSpecRanksLastAndIsAskedAtEveryComparison) {
    JSpecCollector collector;
    auto extra = std::make_shared<JSpecExtra>();
    collector.addSpec(JConnectionSpecPtr(), extra);
    collector.addSpec(ranked(10), extra);
    collector.addSpec(ranked(20), extra);
    collector.addSpec(ranked(5), JSpecExtraPtr());  // no extra: unranked too
    CountingRanker ranker;
    collector.sortByRank(&ranker);
    const JSpecCollectorEntries& entries = collector.getEntries();
    EXPECT_EQ(20, entries[0].rank);
    EXPECT_EQ(10, entries[1].rank);
    EXPECT_FALSE(entries[2].spec);  // unranked entries keep their order
    EXPECT_EQ(-1, entries[2].rank);
    EXPECT_EQ(-1, entries[3].rank);
    EXPECT_GT(ranker.asked[nullptr], 1);
    EXPECT_EQ(1, ranker.asked[entries[0].spec.get()]);

    // Without a ranker nothing moves.
    JSpecCollector other;
    other.addSpec(ranked(1), extra);
    other.addSpec(ranked(2), extra);
    other.sortByRank(nullptr);
    EXPECT_EQ(1u, other.getEntries()[0].spec->priority.value);
}

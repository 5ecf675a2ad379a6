// What every connection-spec provider shares: its settings, the protocol's compiler and the
// registered target addresses with their keys.
#include <gtest/gtest.h>

#include <cstring>

#include "JConnSpecProviderBase.h"
#include "JInetConfig.h"

using namespace sockets::jinet;
using sockets::jscheduler::IPV6;
using sockets::jscheduler::IScheduler;

namespace {

class FakeProtocol : public IJInetProtocol, public ISpecCompiler {
public:
    vruint32 getProtocolId() override { return 3; }
    const char* getProtocolName() override { return "HTTPS"; }
    ISpecRanker* getSpecRanker() override { return NULL; }
    ISpecCompiler* getSpecCompiler() override { return this; }
    ICandidateGenerator* getCandidateGenerator() override { return NULL; }
    VrResult buildPlan(JPlanBuilder&) override { return VrResult(VrError::eNotImplemented); }
};

// Empty overrides make the class instantiable, so whatever the tests observe comes from
// JConnSpecProviderBase. The inherited constructors let a test pass the protocol straight to the
// base.
class Provider : public JConnSpecProviderBase {
public:
    using JConnSpecProviderBase::JConnSpecProviderBase;
    void start() override {}
    void stop() override {}
    void acquireSpec(IScheduler*, IConnectionSpecListener*) override {}
    void cancelAcquisition(IScheduler*, IConnectionSpecListener*) override {}
    void requestDetection() override {}
    void acquireVerifiedSpec(const JAddressPtr&, bool, IScheduler*, IConnectionSpecListener*) override {}
};

JAddressPtr address(const char* name) { return std::make_shared<JAddress>(nullptr, name, 0, IPV6()); }

TEST(JConnSpecProviderBase, KeepsItsSettingsAndTheProtocolsCompiler) {
    auto protocol = std::make_shared<FakeProtocol>();
    Provider provider(protocol);
    EXPECT_EQ(nullptr, provider.getConfig());
    EXPECT_EQ(nullptr, provider.getSpecStore());
    EXPECT_FALSE(provider.getAuthProvider());
    EXPECT_TRUE(provider.getPorts().empty());
    // The cast selects the ISpecCompiler part of the object, which is the pointer FakeProtocol
    // hands out when it returns this.
    EXPECT_EQ(static_cast<ISpecCompiler*>(protocol.get()), provider.getSpecCompiler());
    EXPECT_EQ(3u, provider.getSpecCompiler()->getProtocolId());

    PortList ports = {443, 80};
    provider.setPorts(ports);
    ports.push_back(8443);  // a copy was taken
    EXPECT_EQ(PortList({443, 80}), provider.getPorts());
    JInetConfig config;
    provider.setConfig(&config);
    EXPECT_EQ(&config, provider.getConfig());

    // Without a protocol there is nobody to ask for a compiler, and the result is null.
    Provider bare(nullptr);
    EXPECT_EQ(nullptr, bare.getSpecCompiler());
}

TEST(JConnSpecProviderBase, TargetAddressesCountUsesAndGiveKeys) {
    Provider provider(std::make_shared<FakeProtocol>());
    JAddressList servers = {address("Upload.Example"), address("backup.example")};
    // These are the same two names in other letter case. They must fall on the entry made for the
    // first list, which leaves one entry with a use count of 2.
    JAddressList sameTexts = {address("upload.example"), address("BACKUP.example")};
    std::shared_ptr<VrMemBlock> key;
    EXPECT_FALSE(provider.findAddressKey(servers[0], key));

    provider.addTargetAddresses(servers);
    provider.addTargetAddresses(sameTexts);
    EXPECT_EQ(1u, provider.getTargetAddresses().getEntryCount());
    EXPECT_EQ(2u, provider.getTargetAddresses().getUseCount(0));
    // One address of a list is enough, in any letter case, and the key found belongs to the whole
    // list: it has the same bytes as makeKey gives for both servers.
    ASSERT_TRUE(provider.findAddressKey(address("backup.EXAMPLE"), key));
    ASSERT_TRUE(key);
    auto expected = TargetAddressList::makeKey(servers);
    ASSERT_EQ(expected->getSize(), key->getSize());
    EXPECT_EQ(0, memcmp(expected->getData(), key->getData(), key->getSize()));
    EXPECT_FALSE(provider.findAddressKey(address("other.example"), key));

    // The entry goes with its last use: this call takes the count from 2 to 1 and the key is still
    // found, and the call with the other spelling takes it to 0.
    provider.removeTargetAddresses(servers);
    EXPECT_TRUE(provider.findAddressKey(servers[1], key));
    provider.removeTargetAddresses(sameTexts);
    EXPECT_FALSE(provider.findAddressKey(servers[1], key));
    EXPECT_EQ(0u, provider.getTargetAddresses().getEntryCount());
    provider.removeTargetAddresses(servers);  // unknown now: ignored
}

}  // namespace

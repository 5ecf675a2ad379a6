// A client put together from the real crypto objects: random client challenges, working
// responses.
#include <gtest/gtest.h>

#include "VrCryptoTestUtil.h"
#include "VrNtlmClientFactory.h"
#include "VrNtlmTestUtil.h"

namespace {

TEST(VrNtlmClientFactory, CreatesAWorkingClient) {
    std::shared_ptr<wexcrypto::VrNtlmClient> client;
    ASSERT_EQ(wexcrypto::openssl::VrNtlmClientFactory::createClient(VrString(vrtest::kNlmpUser),
                                                                     VrString(vrtest::kNlmpPassword),
                                                                     VrString(vrtest::kNlmpDomain), client)
                  .getCode(),
              VrError::eNoError);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->setProtoFlag(true).getCode(), VrError::eNoError);
    VrMemBlock empty, negotiate, first, second;
    bool ready = false;
    // An empty incoming token starts the exchange: the client gives its first message and reports
    // that it is not done yet.
    EXPECT_EQ(client->nextToken(empty, negotiate, ready).getCode(), VrStatus::eInProgress);
    EXPECT_EQ(negotiate.getSize(), 32u);
    const VrMemBlock challenge = vrtest::nlmpChallenge("33828ae2", true);
    // The same challenge is answered twice, so a difference between the two answers can only come
    // from the client's side.
    ASSERT_EQ(client->nextToken(challenge, first, ready).getCode(), VrError::eNoError);
    ASSERT_EQ(client->nextToken(challenge, second, ready).getCode(), VrError::eNoError);
    // The parts add up to 192 bytes.
    ASSERT_EQ(first.getSize(), 64u + 24 + 84 + 12 + 8);
    ASSERT_EQ(second.getSize(), first.getSize());
    // Fresh client challenges: the LMv2 responses (and their last 8 bytes) differ.
    EXPECT_NE(vrtest::toHex(first).substr(128, 48), vrtest::toHex(second).substr(128, 48));
}

}  // namespace

/*
 * Checks that a symmetric key owns a sensitive copy of its bytes, whether they come from a block,
 * from the rest of a reader or from a counted part of one. Reading moves the reader on, so
 * consecutive keys can be cut from one buffer. A failed create changes neither the reader nor the
 * caller's key.
 */
#include "VrSymmetricKey.h"
#include <gtest/gtest.h>
#include <cstring>

using wexcrypto::IKey;
using wexcrypto::VrSymmetricKey;

namespace {

// The cast is unchecked, so it fits only keys made by VrSymmetricKey::create; the reference lives
// no longer than the key.
const VrSymmetricKey& asKey(const std::shared_ptr<IKey>& key) { return static_cast<const VrSymmetricKey&>(*key); }

TEST(VrSymmetricKey, FromBlockCopiesAllBytes) {
    VrMemBlock source("\x01\x02\x03\x04", 4);
    std::shared_ptr<IKey> key;
    ASSERT_EQ(VrError::eNoError, VrSymmetricKey::create(source, key).getCode());
    EXPECT_EQ(IKey::eSymmetric, key->type());
    EXPECT_EQ(4u, key->sizeBytes());
    EXPECT_TRUE(asKey(key).getKeyMaterial() == source);
    EXPECT_TRUE(asKey(key).getKeyMaterial().isSensitive());
    // A copy: the source may change afterwards.
    source.getData()[0] = 0x7f;
    EXPECT_EQ(0x01, asKey(key).getKeyMaterial().getData()[0]);
}

TEST(VrSymmetricKey, EmptyBlockGivesAnEmptyKey) {
    VrMemBlock empty;
    std::shared_ptr<IKey> key;
    ASSERT_EQ(VrError::eNoError, VrSymmetricKey::create(empty, key).getCode());
    EXPECT_EQ(0u, key->sizeBytes());
    // An empty key reports type 0 and not eSymmetric, so the type depends on the content.
    EXPECT_EQ(0u, key->type());
}

TEST(VrSymmetricKey, ReaderFormsMoveTheReader) {
    VrMemBlock source("abcdefgh", 8);
    VrMemReader all(source);
    // Two of eight bytes are skipped; the form without a count takes the remaining six.
    ASSERT_EQ(VrError::eNoError, all.skip(2));
    std::shared_ptr<IKey> key;
    ASSERT_EQ(VrError::eNoError, VrSymmetricKey::create(all, key).getCode());
    EXPECT_EQ(6u, key->sizeBytes());
    EXPECT_EQ(0u, all.getRemaining());
    EXPECT_EQ(0, memcmp("cdefgh", asKey(key).getKeyMaterial().getData(), 6));

    VrMemReader counted(source);
    std::shared_ptr<IKey> first;
    ASSERT_EQ(VrError::eNoError, VrSymmetricKey::create(counted, 3, first).getCode());
    EXPECT_EQ(3u, first->sizeBytes());
    EXPECT_EQ(5u, counted.getRemaining());
    EXPECT_EQ(0, memcmp("abc", asKey(first).getKeyMaterial().getData(), 3));
}

TEST(VrSymmetricKey, ShortReaderFailsAndKeepsOut) {
    VrMemBlock source("abc", 3);
    VrMemReader reader(source);
    std::shared_ptr<IKey> old;
    ASSERT_EQ(VrError::eNoError, VrSymmetricKey::create(source, old).getCode());
    std::shared_ptr<IKey> out = old;
    // Four bytes are asked for and three are there. The call fails as a whole, with no shortened
    // key.
    VrResult r = VrSymmetricKey::create(reader, 4, out);
    EXPECT_EQ(VrError::eEnd, r.getCode());
    EXPECT_NE(nullptr, strstr(r.getMessage(), "Error returned at "));
    EXPECT_EQ(old.get(), out.get());
    EXPECT_EQ(3u, reader.getRemaining());
}

}  // namespace

/*
 * Races threads over state that LinkSec shares in one process: the BIO method and the global
 * certificate policy. In the first test, threads released together fetch the method and then
 * repeatedly build, attach and free connections on one shared context. In the second, loaders run
 * while another thread keeps replacing the policy. Failures inside threads are counted in atomics
 * and judged after the joins.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "CLibraryUtils.h"
#include "CertificateLoader.h"

using linksec::stream::openssl::CIOCallback;
using linksec::stream::openssl::CLibraryUtils;

// The BIO method is made once whichever thread asks first; every connection gets its own BIO.
TEST(LinkSecBioMt, MethodMadeOnceAcrossThreads) {
    ASSERT_EQ(VrError::eNoError, CLibraryUtils::initLibrary().getCode());
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(nullptr, context);
    const int kThreads = 8;
    std::vector<const BIO_METHOD*> seen(kThreads, nullptr);
    std::atomic<int> attached(0);
    // Holds early threads back until all are started, so that the first calls to getBioMethod
    // overlap.
    std::atomic<bool> go(false);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // The vector is already at full size and each thread writes only its own element, so
            // no lock is needed.
            seen[i] = CLibraryUtils::getBioMethod();
            for (int round = 0; round < 50; ++round) {
                SSL* ssl = SSL_new(context);
                CIOCallback callback;
                if (CLibraryUtils::attachBio(ssl, &callback) && BIO_get_data(SSL_get_rbio(ssl)) == &callback)
                    attached.fetch_add(1);
                // Freed before the callback leaves scope, because the BIO keeps its address.
                SSL_free(ssl);
            }
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    for (const BIO_METHOD* method : seen) EXPECT_EQ(seen[0], method);
    EXPECT_NE(nullptr, seen[0]);
    EXPECT_EQ(kThreads * 50, attached.load());
    SSL_CTX_free(context);
}

// Loaders on several threads while the global policy changes: each load gets one whole set.
TEST(LinkSecBioMt, GlobalPolicySwappedWhileLoading) {
    using namespace comm::crypto;
    std::atomic<bool> stop(false);
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i)
            setGlobalCertificatePolicy(std::make_shared<SimpleCertificatePolicy>(i % 2 == 0));
    });
    std::vector<std::thread> loaders;
    std::atomic<int> bad(0);
    for (int t = 0; t < 4; ++t) {
        loaders.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                EmbeddedCertificateLoader loader;
                // Exactly one of live and test must hold; both or neither would mean a mixed set.
                if (loader.load().getCode() != VrError::eNoError || loader.isLive() == loader.isTest()) bad.fetch_add(1);
            }
        });
    }
    for (std::thread& t : loaders) t.join();
    // Stopped only after the loaders finish, so that swaps continue through all their loads.
    stop.store(true);
    changer.join();
    setGlobalCertificatePolicy(nullptr);
    EXPECT_EQ(0, bad.load());
}

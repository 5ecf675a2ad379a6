#pragma once
// The benchmarks' certificates, minted at run time: an RSA-2048 root and a "localhost" leaf,
// written into the site's folder as server.crt and server.key, and the root as ca.pem.
#include "VrCertMintTestUtil.h"

namespace vrbench {

inline void mintLocalhostCerts(const vrtest::TempDir& dir, vrtest::MintedCert& root, vrtest::MintedCert& leaf) {
    root = vrtest::mintRootCa("Bench Root", vrtest::CertKeyType::eRsa2048);
    vrtest::CertSpec spec = vrtest::CertSpec::server("localhost");
    spec.keyType = vrtest::CertKeyType::eRsa2048;
    leaf = vrtest::mintLeaf(spec, root);
    vrtest::writeServerFiles(dir, leaf, {}, "server");
    vrtest::writePemFile(dir.file("ca.pem"), {&root});
}

}  // namespace vrbench

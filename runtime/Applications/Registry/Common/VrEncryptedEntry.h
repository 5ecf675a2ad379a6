#pragma once
// A configuration store entry whose values are stored enciphered with the legacy cipher, keyed
// with a key text bound to the machine: the first built-in MAC address (or, without one, the
// pass phrase) followed by the key suffix. Texts and numbers are stored as the Base64 text of
// their cipher blob, bytes as the blob itself, string lists element by element and then as a
// whole. Neither the key text nor a plaintext value is ever logged.
#include <memory>
#include "VrClearEntry.h"

namespace vrplatform {
class EthernetInterfaceSource;
}
namespace wexcrypto {
namespace openssl {
class VrLegacyCrypto;
}
}  // namespace wexcrypto

class VrEncryptedEntry : public VrClearEntry {
public:
    // An empty keyText selects the system-bound key. A cipher that cannot be made is logged and
    // leaves the entry answering 2035 to every value operation.
    VrEncryptedEntry(const VrString& path, const VrString& keyText, vruint32 scope);
    ~VrEncryptedEntry() override;

    // A new entry owned by the caller.
    static VrEncryptedEntry* create(const VrString& path, const VrString& keyText, vruint32 scope);

    // The machine's key text, built on the first call and kept for the life of the process.
    static VrString systemBoundKey();

    // The settings behind the system-bound key: a pass phrase standing in for a missing MAC
    // address and the suffix appended to the machine part. An empty text restores the built-in
    // default; without a call, $VR_ENTRY_KEY_PASSPHRASE and $VR_ENTRY_KEY_SUFFIX apply when set.
    // Every process that shares encrypted entries must use the same settings. A change drops the
    // cached key, so it applies to entries made afterwards.
    static void setKeySettings(const VrString& passPhrase, const VrString& keySuffix);
    // Where the machine part is looked for (NULL: the machine's own interfaces); tests hand in
    // a tree of their own. Applies to keys built afterwards.
    static void setInterfaceSource(const std::shared_ptr<const vrplatform::EthernetInterfaceSource>& source);

    VrResult getValueType(const VrString& name, vruint32& type) override;
    VrResult getString(const VrString& name, VrString& out, const char* defaultValue) override;
    VrResult getStringList(const VrString& name, std::list<VrString>& out,
                           const std::list<VrString>& defaultValue) override;
    VrResult getInt32(const VrString& name, vrint32& out, vrint32 defaultValue) override;
    VrResult getInt64(const VrString& name, vrint64& out, vrint64 defaultValue) override;
    VrResult getBinary(const VrString& name, VrMemBlock& out, const VrMemBlock& defaultValue) override;
    VrResult setString(const VrString& name, const char* value) override;
    VrResult setStringList(const VrString& name, const std::list<VrString>& value) override;
    VrResult setInt32(const VrString& name, vrint32 value) override;
    VrResult setInt64(const VrString& name, vrint64 value) override;
    VrResult setBinary(const VrString& name, const VrMemBlock& value) override;

protected:
    // Empty when the cipher could not be made.
    std::shared_ptr<wexcrypto::openssl::VrLegacyCrypto> _crypto;

private:
    // The deciphered text of the stored value, for the number reads.
    VrResult readPlainText(const VrString& name, VrString& plain);
    template <typename T>
    VrResult readNumber(const VrString& name, T& out, T defaultValue);
};

/*
 * Keeps values enciphered in the preferences store, with VrClearEntry doing the storing and
 * VrLegacyCrypto the enciphering. Texts, numbers and lists are stored as Base64 strings, binary
 * values as raw blobs. The key text comes from the caller or, when that is empty, from the first
 * built-in Ethernet address or a pass phrase, followed by a suffix; this text is cached for the
 * process under its own mutex. An entry takes its key at construction, so later changes of the key
 * settings affect only entries created afterwards.
 */
#include "VrEncryptedEntry.h"

#include <cstdlib>
#include "VrAssert.h"
#include "VrHardwareInfo.h"
#include "VrLegacyCrypto.h"
#include "VrMutex.h"

using wexcrypto::openssl::VrLegacyCrypto;

namespace {

const char kDefaultPassPhrase[] = "tovamirquest";
const char kDefaultKeySuffix[] = "Q4w!9z))pmkD;Yto";

// The cached key text and the settings it is built from, under one mutex.
struct KeyCache {
    VrMutex mutex{"Mutex to protect cached system bound key"};
    VrString key;
    VrString passPhrase;  // empty: environment, then default
    VrString keySuffix;
    std::shared_ptr<const vrplatform::EthernetInterfaceSource> source;  // NULL: the machine's own
};

KeyCache& keyCache() {
    static KeyCache cache;
    return cache;
}

// The first non-empty source wins: the given setting, then the environment variable, then the
// built-in text. A variable set to an empty string counts as not set.
VrString setting(const VrString& given, const char* variable, const char* fallback) {
    VrString value;
    if (given.length() > 0) {
        value = given;
    } else {
        const char* fromEnvironment = getenv(variable);
        value = (fromEnvironment != NULL && fromEnvironment[0] != '\0') ? fromEnvironment : fallback;
    }
    value.setSensitive(true);
    return value;
}

VrString sensitiveCopy(const char* text) {
    VrString s;
    s.setSensitive(true);
    s.assign(text != NULL ? text : "");
    return s;
}

// Two overloads of one name, so that readNumber picks the parser by the width of its type.
VrResult parseNumber(const VrString& text, vrint32& out) { return text.toInt32(&out, 10); }
VrResult parseNumber(const VrString& text, vrint64& out) { return text.toInt64(&out, 10); }

void assignDefault(VrString& out, const char* defaultValue) {
    out = VrString(defaultValue);
}

}  // namespace

VrEncryptedEntry::VrEncryptedEntry(const VrString& path, const VrString& keyText, vruint32 scope)
    : VrClearEntry(path, scope) {
    VrString key;
    key.setSensitive(true);
    key.assign(keyText.length() > 0 ? keyText : systemBoundKey());
    std::shared_ptr<VrLegacyCrypto> crypto;
    VrResult r = VrLegacyCrypto::create(key, crypto);
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
    // A constructor returns no result, so a failure is logged and _crypto stays null. The methods
    // that use the cipher test for this before they touch the store.
    if (r.isSuccess()) _crypto = crypto;
}

VrEncryptedEntry::~VrEncryptedEntry() { _crypto.reset(); }

VrEncryptedEntry* VrEncryptedEntry::create(const VrString& path, const VrString& keyText, vruint32 scope) {
    return new VrEncryptedEntry(path, keyText, scope);
}

VrString VrEncryptedEntry::systemBoundKey() {
    KeyCache& cache = keyCache();
    // Held while the interfaces are listed, so threads that ask at the same time build the key
    // once and all get the same text.
    VrScopedLock hold(cache.mutex);
    if (cache.key.length() == 0) {
        VrString key;
        key.setSensitive(true);
        std::list<VrString> addresses;
        VrResult r = cache.source ? VrHardwareInfo::getMacAddresses(addresses, true, *cache.source)
                                  : VrHardwareInfo::getMacAddresses(addresses, true);
        // Only built-in interfaces are considered, so plugging in an adapter does not change the
        // key. The pass phrase replaces the address when the listing fails or finds none. Values
        // written under one key text cannot be read under another: their digest does not match and
        // the getters return defaults.
        if (r.isSuccess() && !addresses.empty()) {
            key.assign(addresses.front());
        } else {
            vrLogResult(3, r, __FILE__, __LINE__, NULL);
            key.assign(setting(cache.passPhrase, "VR_ENTRY_KEY_PASSPHRASE", kDefaultPassPhrase));
        }
        // The suffix follows in both cases: an address gives its twelve digits and then the
        // suffix.
        VrResult appended = key.append(setting(cache.keySuffix, "VR_ENTRY_KEY_SUFFIX", kDefaultKeySuffix));
        vrLogResultIfFailed(3, appended, __FILE__, __LINE__, NULL);
        cache.key.setSensitive(true);
        cache.key.assign(key);
    }
    VrString out;
    out.setSensitive(true);
    out.assign(cache.key);
    return out;
}

void VrEncryptedEntry::setKeySettings(const VrString& passPhrase, const VrString& keySuffix) {
    KeyCache& cache = keyCache();
    VrScopedLock hold(cache.mutex);
    cache.passPhrase.setSensitive(true);
    cache.keySuffix.setSensitive(true);
    cache.passPhrase.assign(passPhrase);
    cache.keySuffix.assign(keySuffix);
    // An empty key makes the next systemBoundKey build it again from the new settings. Passing
    // empty strings goes back to the environment and the defaults.
    cache.key.clear();
}

void VrEncryptedEntry::setInterfaceSource(const std::shared_ptr<const vrplatform::EthernetInterfaceSource>& source) {
    KeyCache& cache = keyCache();
    VrScopedLock hold(cache.mutex);
    // The cached key stays, so a new source takes effect when the key is next built: set it before
    // the first use, or call setKeySettings afterwards.
    cache.source = source;
}

// Numbers, texts and lists are all stored as enciphered strings here, so the stored kind cannot
// tell them apart.
VrResult VrEncryptedEntry::getValueType(const VrString&, vruint32&) { return VrResult(VrError::eNotImplemented); }

VrResult VrEncryptedEntry::getString(const VrString& name, VrString& out, const char* defaultValue) {
    VR_CHECK_STATE(_crypto != NULL);
    VrString stored;
    // The qualified call fetches the Base64 text as stored; an unqualified one would come back to
    // this method. A missing value, a wrong key and a damaged text all lead to the default, with
    // the result telling them apart from success.
    VrResult r = VrClearEntry::getString(name, stored, "");
    if (r.isError()) {
        assignDefault(out, defaultValue);
        return r;
    }
    VrString plain;
    plain.setSensitive(true);
    r = _crypto->decryptString(stored, plain);
    if (r.isError()) {
        assignDefault(out, defaultValue);
        return r;
    }
    out.setSensitive(true);
    out.assign(plain);
    return VrResult(VrError::eNoError);
}

VrResult VrEncryptedEntry::getStringList(const VrString& name, std::list<VrString>& out,
                                         const std::list<VrString>& defaultValue) {
    VR_CHECK_STATE(_crypto != NULL);
    // Lists are enciphered twice, each element and then the joined text, so reading undoes the
    // outer layer first and the elements one by one after it.
    std::list<VrString> enciphered;
    // Reads the outer text through this entry's getString, which deciphers it.
    VrResult r = VrClearEntry::getStringList(name, enciphered, std::list<VrString>());
    if (r.isError()) {
        out = defaultValue;
        return r;
    }
    std::list<VrString> plain;
    for (const VrString& element : enciphered) {
        VrString text;
        text.setSensitive(true);
        r = _crypto->decryptString(element, text);
        // One unreadable element discards the whole list. The elements are gathered in plain and
        // swapped into out at the end, so no partial list is handed out.
        if (r.isError()) {
            out = defaultValue;
            return r;
        }
        plain.push_back(text);
    }
    out.swap(plain);
    return VrResult(VrError::eNoError);
}

// Has no check of its own for a null _crypto and does not mark plain as sensitive; readNumber does
// both before calling it.
VrResult VrEncryptedEntry::readPlainText(const VrString& name, VrString& plain) {
    VrString stored;
    VrResult r = VrClearEntry::getString(name, stored, "");
    if (r.isError()) return VR_RESULT_WRAP(r);
    r = _crypto->decryptString(stored, plain);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrResult(VrError::eNoError);
}

// Deciphers the stored text and parses it as a decimal number of the width of T.
template <typename T>
VrResult VrEncryptedEntry::readNumber(const VrString& name, T& out, T defaultValue) {
    VR_CHECK_STATE(_crypto != NULL);
    // Set before reading and overwritten only after a full parse, so every failure below leaves
    // the default.
    out = defaultValue;
    VrString plain;
    plain.setSensitive(true);
    VrResult r = readPlainText(name, plain);
    if (r.isError()) return r;
    T value = 0;
    // The number's own failure would quote the deciphered text.
    if (parseNumber(plain, value).isError())
        return VrResult(VrError::eBadFormat, "Stored value of %s is not a decimal number of %zu bytes",
                        fullKey(name).c_str(), sizeof(T));
    out = value;
    return VrResult(VrError::eNoError);
}

VrResult VrEncryptedEntry::getInt32(const VrString& name, vrint32& out, vrint32 defaultValue) {
    return readNumber(name, out, defaultValue);
}

VrResult VrEncryptedEntry::getInt64(const VrString& name, vrint64& out, vrint64 defaultValue) {
    return readNumber(name, out, defaultValue);
}

VrResult VrEncryptedEntry::getBinary(const VrString& name, VrMemBlock& out, const VrMemBlock& defaultValue) {
    VR_CHECK_STATE(_crypto != NULL);
    VrMemBlock stored;
    // The blob is stored without Base64 and is 32 bytes longer than the value: 10 bytes are kept
    // as 42, and an empty value as 32.
    VrResult r = VrClearEntry::getBinary(name, stored, VrMemBlock());
    if (r.isError()) {
        if (&out != &defaultValue) out = defaultValue;
        return r;
    }
    VrMemBlock plain;
    plain.setSensitive(true);
    r = _crypto->decryptBytes(stored.getData(), stored.getSize(), plain);
    if (r.isError()) {
        if (&out != &defaultValue) out = defaultValue;
        return r;
    }
    out.setSensitive(true);
    r = out.assign(plain.getData(), plain.getSize());
    if (r.isError()) return r;
    return VrResult(VrError::eNoError);
}

VrResult VrEncryptedEntry::setString(const VrString& name, const char* value) {
    VR_CHECK_STATE(_crypto != NULL);
    VR_CHECK_PARAM(value != NULL);
    VrString plain = sensitiveCopy(value);
    VrString cipher;
    VrResult r = _crypto->encryptString(plain, cipher);
    if (r.isError()) return VR_RESULT_WRAP(r);
    // Qualified, since a plain setString would call this method again without end. Each call draws
    // a new IV, so storing the same value twice gives different texts.
    return VrClearEntry::setString(name, cipher.c_str());
}

VrResult VrEncryptedEntry::setStringList(const VrString& name, const std::list<VrString>& value) {
    VR_CHECK_STATE(_crypto != NULL);
    // All elements are enciphered before anything is stored, so a failure leaves the old list in
    // place.
    std::list<VrString> enciphered;
    for (const VrString& element : value) {
        VrString cipher;
        VrResult r = _crypto->encryptString(element, cipher);
        if (r.isError()) return VR_RESULT_WRAP(r);
        enciphered.push_back(cipher);
    }
    // Joins the texts and stores the joined text through this entry's setString, enciphered again.
    return VrClearEntry::setStringList(name, enciphered);
}

VrResult VrEncryptedEntry::setInt32(const VrString& name, vrint32 value) {
    // Stored as decimal text through setString, which also tests for the cipher. After setInt32
    // with 42, getString returns "42" and getInt64 returns 42.
    VrString text(value, 10);
    text.setSensitive(true);
    return setString(name, text.c_str());
}

VrResult VrEncryptedEntry::setInt64(const VrString& name, vrint64 value) {
    VrString text(value, 10);
    text.setSensitive(true);
    return setString(name, text.c_str());
}

VrResult VrEncryptedEntry::setBinary(const VrString& name, const VrMemBlock& value) {
    VR_CHECK_STATE(_crypto != NULL);
    VrMemBlock cipher;
    VrResult r = _crypto->encryptBytes(value.getData(), value.getSize(), cipher);
    if (r.isError()) return VR_RESULT_WRAP(r);
    return VrClearEntry::setBinary(name, cipher);
}

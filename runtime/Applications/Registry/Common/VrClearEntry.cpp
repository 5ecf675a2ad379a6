/*
 * Maps a registry-style path to a preferences domain and key prefix, and reads and writes typed
 * values there. Getters fetch a PrefValue through copyValue and check its kind; setters build one
 * and pass it to setValue, and both hold the one registry mutex and turn the store's status into a
 * VrResult. String lists have no kind of their own: they travel as one joined string through the
 * virtual getString and setString, so a derived class that overrides these also changes how lists
 * are stored. Sub-entries exist only as longer key prefixes.
 */
#include "VrClearEntry.h"

#include <cstring>
#include <string>
#include <vector>
#include "VrAssert.h"
#include "VrMutex.h"

using vrplatform::PrefHost;
using vrplatform::PrefStatus;
using vrplatform::PrefUser;
using vrplatform::PrefValue;
using vrplatform::Preferences;

namespace {

const char kDefaultDomain[] = "com.brandell";
const char* const kRootPrefixes[] = {"software/vantrel/", "software/brandell/", "software/brandellinc/"};

// Built from pointer and length, so a zero byte inside the text does not cut it.
std::string text(const VrString& s) { return std::string(s.c_str(), s.length()); }

// Turns a store status into the result codes that callers test. The switch has no default branch;
// a code outside the listed ones falls through to eUnexpected.
VrResult resultOf(const PrefStatus& s) {
    switch (s.code) {
        case PrefStatus::eOk: return VrResult(VrError::eNoError);
        case PrefStatus::eBadDomain:
            return VrResult(VrError::eBadParameter, "Preferences domain \"%s\" refused", s.path.c_str());
        case PrefStatus::eSystem: {
            VrResultCode code = vrErrorCodeFromErrno(s.errnum);
            // A file operation that failed for a reason without a closer code is an I/O failure.
            if (code == VrError::eSomeError || code == VrError::eNoError) code = VrError::eIOError;
            return VrResult(code, "%s", s.describe().c_str());
        }
        case PrefStatus::eCorrupt: return VrResult(VrError::eBadFormat, "%s", s.describe().c_str());
        case PrefStatus::eTooLarge: return VrResult(VrError::eTooLong, "%s", s.describe().c_str());
        case PrefStatus::eNoMemory: return VrResult(VrError::eNoMemory, "%s", s.describe().c_str());
        case PrefStatus::eNoUserFolder: return VrResult(VrError::eNotInitialized, "%s", s.describe().c_str());
        case PrefStatus::eUnsafeFolder: return VrResult(VrError::eNoAccess, "%s", s.describe().c_str());
    }
    return VrResult(VrError::eUnexpected);
}

void assignDefault(VrString& out, const char* defaultValue) { out = VrString(defaultValue); }

}  // namespace

VrMutex& VrClearEntry::registryMutex() {
    // Constructed at the first call, which C++ makes safe against concurrent first calls and which
    // avoids depending on the order of static initialisation. It has to be recursive: valueExists
    // holds it while copyValue locks it again.
    static VrMutex mutex("Mutex to protect registry file");
    return mutex;
}

VrClearEntry::VrClearEntry(const VrString& path, vruint32 scope)
    : _path(path), _domainText(kDefaultDomain), _user(PrefUser::eCurrentUser), _host(PrefHost::eCurrentHost),
      _scope(scope), _keyPrefix(path) {
    // Runs after the initialisers because it may replace the default domain and the prefix, which
    // start as "com.brandell" and the whole path. Any scope other than the two tested below keeps
    // current user and current host.
    mapPath();
    if (scope == VrRegScope::eAllUsersThisHost) {
        _user = PrefUser::eAnyUser;
        _host = PrefHost::eCurrentHost;
    } else if (scope == VrRegScope::eAllUsersAnyHost) {
        _user = PrefUser::eAnyUser;
        _host = PrefHost::eAnyHost;
    }
}

VrClearEntry::~VrClearEntry() {}

void VrClearEntry::mapPath() {
    if (_path.length() == 0) return;
    VrString lower(_path);
    lower.toLower();
    for (const char* prefix : kRootPrefixes) {
        if (lower.startsWith(prefix) != VrStatus::eYes) continue;
        // Matching is done on the lower-case copy, but the parts are cut from _path, so domain and
        // keys keep the caller's case. "Software/Vantrel/App/Main/Pos" gives the domain
        // "com.brandell.App" and the prefix "Main/Pos". The closing slash in each root prefix
        // keeps "software/brandell/" from matching a "software/brandellinc/" path.
        VrString rest = _path.substr(strlen(prefix));
        if (rest.length() == 0) return;  // the prefix alone stays a key prefix of the default domain
        size_t slash = rest.find("/");
        _domainText = VrString(kDefaultDomain) + "." + rest.substr(0, slash);
        // Without a slash the rest is the domain element alone, and values lie at the top of the
        // domain: "software/vantrel/App" has an empty prefix.
        _keyPrefix = slash == VrString::npos ? VrString() : rest.substr(slash + 1);
        return;
    }
    if (lower.startsWith(kDefaultDomain) == VrStatus::eYes) {
        size_t slash = _path.find("/");
        _domainText = _path.substr(0, slash);
        _keyPrefix = slash == VrString::npos ? VrString() : _path.substr(slash + 1);
    }
}

VrString VrClearEntry::fullKey(const VrString& name) const {
    if (_keyPrefix.length() == 0) return name;
    return _keyPrefix + "/" + name;
}

VrResult VrClearEntry::copyValue(const VrString& name, PrefValue& out) {
    VrScopedLock hold(registryMutex());
    return resultOf(Preferences::shared().copyValue(text(_domainText), _user, _host, text(fullKey(name)), out));
}

// A NULL value means removal. Failures are logged here, so the setters above it need no logging of
// their own.
VrResult VrClearEntry::setValue(const VrString& name, const PrefValue* value) {
    VrScopedLock hold(registryMutex());
    VrResult r = resultOf(Preferences::shared().setValue(text(_domainText), _user, _host, text(fullKey(name)), value));
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
    return r;
}

// Checks and collects all changes before the first access to the store, so a refused change leaves
// nothing half done. The texts are stored exactly as given, without passing through setString; for
// an entry that enciphers its values, the caller must supply text already enciphered.
VrResult VrClearEntry::changeStrings(const std::vector<StringChange>& changes) {
    if (changes.empty()) return VrResult(VrError::eNoError);
    const VrClearEntry* first = changes.front().entry;
    if (first == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
    std::vector<PrefValue> values;
    // keyed holds pointers into values. The reservation covers the largest possible number of
    // elements, so push_back never reallocates and the pointers stay valid; removals simply use
    // fewer places.
    values.reserve(changes.size());
    std::vector<std::pair<std::string, const PrefValue*>> keyed;
    for (const StringChange& change : changes) {
        const VrClearEntry* entry = change.entry;
        if (entry == NULL) return VR_RESULT_NEW(VrError::eNullPointer);
        if (entry->_domainText != first->_domainText || entry->_user != first->_user || entry->_host != first->_host)
            return VrResult(VrError::eBadParameter, "Values of \"%s\" and \"%s\" cannot change together",
                            first->_path.c_str(), entry->_path.c_str());
        const PrefValue* value = NULL;
        if (!change.remove) {
            values.push_back(PrefValue::makeString(text(change.text)));
            value = &values.back();
        }
        keyed.emplace_back(text(entry->fullKey(change.name)), value);
    }
    VrScopedLock hold(registryMutex());
    VrResult r = resultOf(Preferences::shared().setValues(text(first->_domainText), first->_user, first->_host, keyed));
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
    return r;
}

// The answer is the status eYes or eNo, so callers must compare it and not just test for success.
// A value of any kind counts, even one that no getter can read.
VrResult VrClearEntry::valueExists(const VrString& name) {
    VrScopedLock hold(registryMutex());
    PrefValue v;
    VrResult r = copyValue(name, v);
    if (r.isError()) return r;
    return VrResult(v.kind == PrefValue::eNone ? VrStatus::eNo : VrStatus::eYes);
}

VrResult VrClearEntry::subEntryExists(const VrString& name) {
    // The closing slash demands a key below the name: for "ui" and "win", the key "ui/win/x"
    // counts, while "ui/window" and a value stored as "ui/win" do not.
    VrString prefix = _keyPrefix.length() == 0 ? name + "/" : _keyPrefix + "/" + name + "/";
    std::string wanted = text(prefix);
    VrScopedLock hold(registryMutex());
    std::vector<std::string> keys;
    VrResult r = resultOf(Preferences::shared().copyKeyList(text(_domainText), _user, _host, keys));
    if (r.isError()) return r;
    for (const std::string& key : keys) {
        if (key.compare(0, wanted.size(), wanted) == 0) return VrResult(VrStatus::eYes);
    }
    return VrResult(VrStatus::eNo);
}

VrResult VrClearEntry::copyDomainKeys(std::vector<VrString>& keys) {
    std::vector<std::string> found;
    {
        // The lock covers the store access alone; the conversion works on a private copy. keys is
        // replaced only after the read has succeeded.
        VrScopedLock hold(registryMutex());
        VrResult r = resultOf(Preferences::shared().copyKeyList(text(_domainText), _user, _host, found));
        if (r.isError()) return r;
    }
    keys.clear();
    keys.reserve(found.size());
    for (const std::string& key : found) {
        VrString k;
        (void)k.assign(key.data(), key.size());
        keys.push_back(k);
    }
    return VrResult(VrError::eNoError);
}

VrResult VrClearEntry::deleteEntry() {
    // With the slash, deleting "ui" removes "ui/x" but leaves "uix". An entry without a prefix
    // passes the empty string, which every key begins with, so the whole domain in this scope is
    // emptied.
    std::string prefix = _keyPrefix.length() == 0 ? std::string() : text(_keyPrefix) + "/";
    VrScopedLock hold(registryMutex());
    VrResult r = resultOf(Preferences::shared().removeKeysWithPrefix(text(_domainText), _user, _host, prefix, NULL));
    vrLogResultIfFailed(3, r, __FILE__, __LINE__, NULL);
    return r;
}

VrRegEntry* VrClearEntry::openSubEntry(const VrString& name) {
    // Starts with the mapped domain and not with the original path, so the constructor takes the
    // "com.brandell" branch of mapPath: "com.brandell.App/Main/Sub" yields the same domain and the
    // prefix "Main/Sub". The caller owns the returned object.
    VrString path = _keyPrefix.length() == 0 ? _domainText + "/" + name : _domainText + "/" + _keyPrefix + "/" + name;
    return new VrClearEntry(path, _scope);
}

VrResult VrClearEntry::getValueType(const VrString& name, vruint32& type) {
    type = VrRegValueType::eNone;
    PrefValue v;
    VrResult r = copyValue(name, v);
    if (r.isError()) return r;
    switch (v.kind) {
        case PrefValue::eNone: return VrResult(VrError::eNotFound);
        case PrefValue::eNumber: type = VrRegValueType::eNumber; return VrResult(VrError::eNoError);
        case PrefValue::eData: type = VrRegValueType::eBinary; return VrResult(VrError::eNoError);
        case PrefValue::eString: {
            VrString stored;
            r = getString(name, stored, "");
            if (r.isError()) return r;
            // The store does not record whether a string was meant as a list, so any line feed
            // decides for a list, even in a text written with setString.
            type = stored.find("\n") != VrString::npos ? VrRegValueType::eStringList : VrRegValueType::eString;
            return VrResult(VrError::eNoError);
        }
        case PrefValue::eOther: break;
    }
    return VrResult(VrError::eUnexpected);
}

// Tells three failures apart: no value, a value of another kind, and text that cannot be read. In
// each of them out receives the default.
VrResult VrClearEntry::getString(const VrString& name, VrString& out, const char* defaultValue) {
    PrefValue v;
    VrResult r = copyValue(name, v);
    if (r.isError()) {
        assignDefault(out, defaultValue);
        return r;
    }
    if (v.kind == PrefValue::eNone) {
        assignDefault(out, defaultValue);
        return VrResult(VrError::eNotFound);
    }
    if (v.kind != PrefValue::eString) {
        assignDefault(out, defaultValue);
        return VrResult(VrError::eInvalidType);
    }
    // A stored NUL would silently cut the text.
    CFStringRef s = NULL;
    // CFStringCreateWithBytes returns NULL for bytes that are not valid UTF-8, and s also stays
    // NULL when a zero byte was found, so one test below handles both.
    if (v.text.find('\0') == std::string::npos)
        s = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(v.text.data()),
                                    static_cast<CFIndex>(v.text.size()), kCFStringEncodingUTF8, false);
    if (s == NULL) {
        assignDefault(out, defaultValue);
        return VrResult(VrError::eBadSequence, "Stored text of %s is not valid UTF-8 text", fullKey(name).c_str());
    }
    r = out.assignCFString(s);
    CFRelease(s);
    return r;
}

VrResult VrClearEntry::getStringList(const VrString& name, std::list<VrString>& out,
                                     const std::list<VrString>& defaultValue) {
    // The default is joined into the stored form too, so success and failure share one split: on
    // failure getString returns the joined default and the split restores it. An empty default
    // becomes a single line feed and comes back as an empty list.
    VrString defaultText = joinStringList(defaultValue);
    VrString stored;
    VrResult r = getString(name, stored, defaultText.c_str());
    splitStringList(stored, out);
    return r;
}

VrResult VrClearEntry::copyNumber(const VrString& name, vrint64& out) {
    PrefValue v;
    VrResult r = copyValue(name, v);
    if (r.isError()) return r;
    if (v.kind == PrefValue::eNone) return VrResult(VrError::eNotFound);
    if (v.kind != PrefValue::eNumber) return VrResult(VrError::eInvalidType);
    out = v.number;
    return VrResult(VrError::eNoError);
}

VrResult VrClearEntry::getInt32(const VrString& name, vrint32& out, vrint32 defaultValue) {
    out = defaultValue;
    vrint64 number = 0;
    VrResult r = copyNumber(name, number);
    if (r.isError()) return r;
    // Like a lossy platform number conversion: the cut value is handed out with 2026.
    out = static_cast<vrint32>(number);
    // 4294967297 is handed out as 1 with this error, so after a failure out is not necessarily the
    // default.
    if (number < INT32_MIN || number > INT32_MAX) return VrResult(VrError::eInvalidType);
    return VrResult(VrError::eNoError);
}

VrResult VrClearEntry::getInt64(const VrString& name, vrint64& out, vrint64 defaultValue) {
    // copyNumber leaves out alone on failure, so setting the default first is enough.
    out = defaultValue;
    return copyNumber(name, out);
}

VrResult VrClearEntry::getBinary(const VrString& name, VrMemBlock& out, const VrMemBlock& defaultValue) {
    PrefValue v;
    VrResult r = copyValue(name, v);
    if (r.isError() || v.kind != PrefValue::eData) {
        // A caller may pass one block both as result and as default; it then already holds the
        // right content.
        if (&out != &defaultValue) out = defaultValue;
        if (r.isError()) return r;
        return VrResult(v.kind == PrefValue::eNone ? VrError::eNotFound : VrError::eInvalidType);
    }
    VrResultCode resized = out.resize(v.bytes.size());
    if (VR_FAILED(resized)) return VrResult(resized);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.bytes.empty()) memcpy(out.getData(), v.bytes.data(), v.bytes.size());
    return VrResult(VrError::eNoError);
}

VrResult VrClearEntry::setString(const VrString& name, const char* value) {
    VR_CHECK_PARAM(value != NULL);
    // This string serves only to check the encoding and is released at once; the bytes stored are
    // those of value. Without the check, getString could later refuse what was written here.
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8);
    if (s == NULL) return VrResult(VrError::eBadSequence, "Text for %s is not valid UTF-8", fullKey(name).c_str());
    CFRelease(s);
    PrefValue v = PrefValue::makeString(value);
    return setValue(name, &v);
}

VrResult VrClearEntry::setStringList(const VrString& name, const std::list<VrString>& value) {
    VrString joined = joinStringList(value);
    return setString(name, joined.c_str());
}

VrResult VrClearEntry::setInt32(const VrString& name, vrint32 value) {
    // Both integer setters use makeNumber and both getters use copyNumber, so a value written in
    // one width can be read in the other if it fits.
    PrefValue v = PrefValue::makeNumber(value);
    return setValue(name, &v);
}

VrResult VrClearEntry::setInt64(const VrString& name, vrint64 value) {
    PrefValue v = PrefValue::makeNumber(value);
    return setValue(name, &v);
}

VrResult VrClearEntry::setBinary(const VrString& name, const VrMemBlock& value) {
    PrefValue v = PrefValue::makeData(value.getData(), value.getSize());
    return setValue(name, &v);
}

VrResult VrClearEntry::deleteValue(const VrString& name) { return setValue(name, NULL); }

VrResult VrClearEntry::reserved1() { return VrResult(VrError::eNotImplemented); }

VrResult VrClearEntry::reserved2() { return VrResult(VrError::eNotImplemented); }

// {"a", "b"} becomes "a\nb\n\n", an empty list "\n", and a list of one empty string "\n\n", so the
// last two stay distinct. Elements must not contain line feeds themselves, or they come back as
// several elements.
VrString VrClearEntry::joinStringList(const std::list<VrString>& list) {
    VrString joined;
    for (const VrString& element : list) {
        joined += element;
        joined += "\n";
    }
    joined += "\n";
    return joined;
}

void VrClearEntry::splitStringList(const VrString& text, std::list<VrString>& out) {
    size_t length = text.length();
    if (length == 0) {
        out.clear();
        return;
    }
    if (text.charAt(length - 1) != '\n') return;
    out.clear();
    // Drops the line feed that closes the list; the others each end an element. "a\nb\n\n" leaves
    // "a\nb\n" and gives a and b.
    VrString body = text.substr(0, length - 1);
    size_t pos = 0;
    size_t bodyLength = body.length();
    while (pos < bodyLength) {
        size_t lineFeed = body.find("\n", pos);
        if (lineFeed == VrString::npos) {
            // The last element may lack its own line feed, as in the stored text "a\nb\n".
            out.push_back(body.substr(pos));
            break;
        }
        out.push_back(body.substr(pos, lineFeed - pos));
        pos = lineFeed + 1;
    }
}

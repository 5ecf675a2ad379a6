/*
 * Finds the Firefox profile most likely in use, reads its preference files as plain text and turns
 * the proxy settings in them into candidates. load fills two texts, one from prefs.js and one from
 * user.js, and getValue searches them by key without parsing the JavaScript. The direct sniffer
 * passes manual proxies to the resolver, and the script sniffer passes the auto-config URL to the
 * script collector. Both build fresh settings on each run, so a changed profile is seen the next
 * time. The proxy mode only shifts the priority; settings that are present but not switched on are
 * still reported.
 */
#include "JFirefoxSniffers.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <new>

#include "JScriptCollector.h"
#include "JScriptSource.h"
#include "VrDirectory.h"
#include "VrLog.h"

namespace sockets {
namespace jinet {

namespace {

// Used for log lines, so that they show the path in its shortened form rather than with the full
// home directory.
VrString homeRelative(const std::string& path) { return VrDirectory::abbreviateHomePath(VrString(path.c_str())); }

// Digits only (blanks around allowed); false for anything else or a value beyond 32 bits.
bool readUnsigned(const std::string& text, vruint32& out) {
    // Text that is empty or all blanks has no start and is refused; out is left untouched on every
    // failure.
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    size_t end = text.find_last_not_of(" \t") + 1;
    std::string digits = text.substr(start, end - start);
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Ten digits at most cannot overflow 64 bits, so the range check below sees the true value:
    // 4294967295 passes and 4294967296 is refused.
    unsigned long long value = strtoull(digits.c_str(), NULL, 10);
    if (value > 0xFFFFFFFFull) return false;
    out = static_cast<vruint32>(value);
    return true;
}

bool startsWithNoCase(const VrString& text, const char* prefix) {
    // Compares only as many characters as the prefix has, so a longer text matches and a shorter
    // one does not.
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string joinPath(const std::string& folder, const std::string& value, bool relative) {
    return relative ? folder + "/" + value : value;
}

// The modification time of a file, -1 when it cannot be read.
long long modificationTime(const std::string& path) {
    struct stat info;
    // A folder or other non-regular file counts as unreadable too.
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    // Nanoseconds, so that two files written within the same second can still be told apart: 5 s
    // and 7 ns gives 5000000007.
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

// At most kMaxPreferencesSize bytes of the file, up to the first NUL byte; false when it cannot
// be opened.
bool readPreferencesFile(const std::string& path, size_t size, std::string& out) {
    out.clear();
    FILE* file = fopen(path.c_str(), "rb");
    if (file == NULL) return false;
    size_t wanted = size < kMaxPreferencesSize ? size : kMaxPreferencesSize;
    std::string bytes;
    try {
        bytes.resize(wanted);
    } catch (const std::bad_alloc&) {
        fclose(file);
        // The file did open, so this returns true with an empty text, and the caller does not log
        // a failure to open.
        return true;
    }
    size_t read = fread(&bytes[0], 1, wanted, file);
    fclose(file);
    // The size came from an earlier stat; if the file has shrunk since, the unread tail is cut off
    // here.
    bytes.resize(read);
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    out.swap(bytes);
    return true;
}

}  // namespace

// ---- settings ----

bool JSettingsMozillaBase::load() {
    // A text once loaded is kept for the life of the object. When both are empty the next call
    // looks again. Either file alone is enough for success.
    if (!_text.empty() || !_userText.empty()) return true;
    _readPreferences();
    return !_text.empty() || !_userText.empty();
}

bool JSettingsMozillaBase::findValue(const std::string& text, const std::string& key, std::string& out) {
    out.clear();
    if (text.empty() || key.empty()) return false;
    // The first occurrence of the key decides. Callers end the key with the closing quote, so that
    // network.proxy.http" does not match network.proxy.http_port".
    size_t found = text.find(key);
    if (found == std::string::npos) return false;
    // For user_pref("network.proxy.type", 1); the key ends after the quote, the comma and blank
    // are skipped, and the value runs from 1 up to the bracket. A quoted value starts after its
    // opening quote instead.
    size_t pos = found + key.size();
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ',')) ++pos;
    if (pos >= text.size()) return false;
    size_t end;
    if (text[pos] == '"') {
        ++pos;
        end = text.find_first_of("\")", pos);
    } else {
        end = text.find_first_of(" ,\")", pos);
    }
    // A value with no end mark, as in a text cut off at the size limit, counts as not found rather
    // than being returned in part.
    if (end == std::string::npos) return false;
    out = text.substr(pos, end - pos);
    return true;
}

bool JSettingsMozillaBase::getValue(const char* key, VrString& out) const {
    // user.js is searched first because Firefox applies it over prefs.js at start-up. An empty
    // string set there still counts as found and hides the value in prefs.js. When neither has the
    // key, out is empty.
    std::string value;
    bool found = key != NULL && (findValue(_userText, key, value) || findValue(_text, key, value));
    out = value.c_str();
    return found;
}

void JSettingsMozillaBase::_readPreferences() {
    _text.clear();
    _userText.clear();
    VrString found = _findPrefs();
    std::string path(found.c_str());
    const char* browser = getBrowserName();
    if (path.empty()) {
        vrLog(0, NULL, NULL, "Could not find a %s profile", browser);
        return;
    }
    // The user's own file beside it, applied after the preferences; most profiles have none.
    size_t slash = path.rfind('/');
    // For /home/u/p/prefs.js this gives /home/u/p/user.js. It is read before prefs.js is checked,
    // so its settings count even when prefs.js is missing or empty.
    std::string user = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "user.js";
    struct stat userInfo;
    if (stat(user.c_str(), &userInfo) == 0 && S_ISREG(userInfo.st_mode) && userInfo.st_size > 0)
        readPreferencesFile(user, static_cast<size_t>(userInfo.st_size), _userText);
    VrString shown = homeRelative(path);
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        vrLog(0, NULL, NULL, "Missing %s preferences file %s", browser, shown.c_str());
        return;
    }
    if (!S_ISREG(info.st_mode) || info.st_size < 1) {
        vrLog(0, NULL, NULL, "The %s preferences file %s is empty", browser, shown.c_str());
        return;
    }
    if (!readPreferencesFile(path, static_cast<size_t>(info.st_size), _text))
        vrLog(0, NULL, NULL, "Failed to open the %s preferences file %s", browser, shown.c_str());
}

std::vector<std::string> JSettingsFirefox::firefoxFolders(const std::string& home) {
    std::vector<std::string> out;
    // Without a home directory the paths would start at the file system's root, so none are
    // offered.
    if (home.empty()) return out;
    // The usual folder, then those of the Snap and Flatpak packages, which keep their profiles
    // apart from it.
    out.push_back(home + "/.mozilla/firefox");
    out.push_back(home + "/snap/firefox/common/.mozilla/firefox");
    out.push_back(home + "/.var/app/org.mozilla.firefox/.mozilla/firefox");
    return out;
}

void JSettingsFirefox::findProfile(const std::list<JIniSection>& sections, const std::string& folder,
                                   std::string& path) {
    path.clear();
    // Firefox 67 and later run the profile their installation names; the legacy default
    // profile is left unused then.
    for (const JIniSection& section : sections) {
        if (!startsWithNoCase(section.name, "Install")) continue;
        VrString value;
        if (!section.getString("Default", "", value) || value.length() == 0) continue;
        std::string chosen(value.c_str());
        // A first guess from the path's form; the profile section with the same Path overrides it
        // with its own IsRelative.
        bool relative = chosen[0] != '/';
        for (const JIniSection& profile : sections) {
            VrString profilePath;
            vruint32 isRelative = 0;
            if (profile.getString("Path", "", profilePath) && chosen == profilePath.c_str() &&
                profile.getUInt("IsRelative", 0, isRelative)) {
                relative = isRelative != 0;
                break;
            }
        }
        // The first install section with a non-empty Default decides. With
        // Default=ab12.default-release and a relative path, the result is that name below folder.
        path = joinPath(folder, chosen, relative);
        return;
    }
    for (const JIniSection& section : sections) {
        if (strcasecmp(section.name.c_str(), "General") == 0) continue;
        VrString name;
        section.getString("Name", "", name);
        bool isDefault = strcasecmp(name.c_str(), "Default") == 0;
        // The first usable profile is kept as a fallback, and after it only one named Default, in
        // any case, can replace it. A name such as default-release does not count as Default.
        if (!isDefault && !path.empty()) continue;
        vruint32 isRelative = 0;
        if (!section.getUInt("IsRelative", 0, isRelative)) continue;
        VrString value;
        if (!section.getString("Path", "", value) || value.length() == 0) continue;
        path = joinPath(folder, value.c_str(), isRelative != 0);
        // A profile named Default ends the search only once its path has been accepted; one
        // without a usable path is passed over.
        if (isDefault) return;
    }
}

VrResult JSettingsFirefox::readProfileList(const std::string& folder, std::string& path) {
    path.clear();
    std::string list = folder + "/profiles.ini";
    struct stat info;
    // Only a missing list is an error. A list that names no usable profile succeeds with an empty
    // path.
    if (stat(list.c_str(), &info) != 0) return VrResult(VrError::eNotFound, "Mozilla registry list not found");
    JIniParser parser;
    parser.parse(list.c_str());
    findProfile(parser.sections, folder, path);
    return VrResult(VrError::eNoError);
}

std::string JSettingsFirefox::prefsPath(const std::string& profile) {
    // An empty profile must stay empty: adding the file name would give /prefs.js, and
    // _readPreferences could no longer tell that no profile was found.
    if (profile.empty()) return std::string();
    std::string path(profile);
    char last = path[path.size() - 1];
    if (last != '/' && last != '\\') path += "/";
    return path + "prefs.js";
}

VrString JSettingsFirefox::_findProfile_10() {
    std::string chosen;
    // Starts below the -1 that modificationTime gives for an unreadable file, so the first list
    // found is taken even if its prefs.js cannot be read. A later folder wins only with a newer
    // time; on a tie the earlier one stays.
    long long newest = -2;
    for (const std::string& folder : firefoxFolders(getHomeDirectory().c_str())) {
        std::string profile;
        if (readProfileList(folder, profile).isError()) continue;
        long long written = modificationTime(prefsPath(profile));
        if (written > newest) {
            newest = written;
            chosen = profile;
        }
    }
    vrLog(0, NULL, NULL, "CSettingsFirefox::_findProfile_10: %s", homeRelative(chosen).c_str());
    return VrString(chosen.c_str());
}

VrString JSettingsFirefox::_findPrefs() {
    std::string path = prefsPath(_findProfile_10().c_str());
    vrLog(0, NULL, NULL, "CSettingsFirefox::_findPrefs: %s", homeRelative(path).c_str());
    return VrString(path.c_str());
}

// ---- sniffers ----

vruint32 readProxyMode(const JSettingsMozillaBase& settings) {
    VrString value;
    vruint32 mode = 0;
    // A missing or malformed mode reads as 0, which neither sniffer takes as its own mode, so both
    // then lower their priority.
    if (!settings.getValue("network.proxy.type\"", value) || !readUnsigned(value.c_str(), mode)) return 0;
    return mode;
}

void JDirectSnifferMozilla::searchSettings(const char* logName, JSettingsMozillaBase& settings, vruint32 sourceBit) {
    vrLog(0, NULL, NULL, "%s: searching settings for proxy...", logName);
    ProxyPriority priority(100, 1);
    // Mode 1 is Firefox's manual proxy setting. In any other mode the stored hosts may be left
    // over from earlier use, so they are ranked lower but not dropped.
    if (readProxyMode(settings) != 1) priority.adjust(-20);
    struct Kind {
        const char* name;
        vruint32 type;
    };
    // The ssl entry is the proxy Firefox uses for https addresses; it is itself spoken to as an
    // HTTP proxy, hence the same type.
    const Kind kinds[] = {{"http", JProxyType::eHttp}, {"ssl", JProxyType::eHttp}, {"socks", JProxyType::eSocks}};
    for (const Kind& kind : kinds) {
        char hostKey[65];
        char portKey[65];
        // The closing quote belongs to the key: it ends the name exactly and leaves findValue
        // standing right before the comma.
        snprintf(hostKey, sizeof(hostKey), "network.proxy.%s\"", kind.name);
        snprintf(portKey, sizeof(portKey), "network.proxy.%s_port\"", kind.name);
        VrString hostValue, portValue;
        // The result is not needed: a missing host gives an empty string, which the length check
        // below turns away.
        settings.getValue(hostKey, hostValue);
        VrString host = trimProxyHost(hostValue.c_str());
        vruint32 port = 0;
        if (!settings.getValue(portKey, portValue) || !readUnsigned(portValue.c_str(), port)) continue;
        // A port beyond 16 bits names no proxy (its low bits would name another one).
        if (port == 0 || port > 65535 || host.length() == 0) continue;
        // The range check above makes this cast lossless; without it 65616 would become port 80.
        ProxyEndpoint endpoint(kind.type, host, static_cast<vruint16>(port));
        vrLog(0, NULL, NULL, "%s: PROXY(%s): %s", logName, kind.name, endpoint.toString().c_str());
        // A copy for each kind, so the SOCKS adjustment stays out of the shared priority. A SOCKS
        // proxy found in mode 0 is adjusted by -20 and then by -5.
        ProxyPriority reported(priority);
        if (kind.type == JProxyType::eSocks) reported.adjust(-5);
        if (_resolver != NULL) _resolver->resolveProxy(endpoint, reported, ProxySourceFlags(sourceBit, 0));
        if (kind.type == JProxyType::eSocks)
            DetectionStatistics::instance().recordSocksProxy(sourceBit);
        else
            DetectionStatistics::instance().recordProxy(sourceBit);
    }
}

void JDirectSnifferFirefox::handleSniff(jscheduler::IScheduler*) {
    vrLog(0, NULL, NULL, "JDirectSnifferFirefox: enter");
    JSettingsFirefox settings;
    // Fails only when neither preference file gave any text; a profile without proxy settings
    // loads and simply reports nothing.
    if (!settings.load()) {
        vrLog(0, NULL, NULL, "JDirectSnifferFirefox: Firefox settings are not available");
        return;
    }
    searchSettings("JDirectSnifferFirefox", settings, JProxySource::eFirefox);
}

void JScriptSnifferFirefox::handleSniff(jscheduler::IScheduler*) {
    vrLog(0, NULL, NULL, "JScriptSnifferFirefox: enter");
    JSettingsFirefox settings;
    if (!settings.load()) {
        vrLog(0, NULL, NULL, "JScriptSnifferFirefox: Firefox settings are not available");
        return;
    }
    ProxyPriority priority(100, 1);
    // Mode 2 is Firefox's automatic configuration by URL; in other modes a stored URL is still
    // registered, at a lower priority.
    if (readProxyMode(settings) != 2) priority.adjust(-20);
    VrString url;
    settings.getValue("network.proxy.autoconfig_url\"", url);
    // Covers both a URL that was never set and one set to an empty string.
    if (url.length() == 0) {
        vrLog(0, NULL, NULL, "JScriptSnifferFirefox: no auto-config url");
        return;
    }
    // The log gets the form made by scriptUrlForLog, while the collector gets the URL as it was
    // stored.
    vrLog(0, NULL, NULL, "JScriptSnifferFirefox: url=%s", scriptUrlForLog(url).c_str());
    if (_collector != NULL) _collector->registerScript(url, priority, JProxySource::eFirefoxScript);
}

}  // namespace jinet
}  // namespace sockets

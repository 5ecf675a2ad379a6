#pragma once
// Firefox's proxy settings: the preferences ("prefs.js", then "user.js", whose values win as
// Firefox applies it at every start) of the profile Firefox runs, found through "profiles.ini"
// in the user's Firefox folder (the classic one, the snap's or the
// flatpak's: of those with a profile list, the one whose chosen preferences were written last).
// JDirectSnifferFirefox reports the manual HTTP, SSL and SOCKS proxies, JScriptSnifferFirefox
// the proxy auto-configuration URL.
#include <list>
#include <string>
#include <vector>

#include "JIniParser.h"
#include "JProxySniffers.h"

namespace sockets {
namespace jinet {

// Preferences files (each of "prefs.js" and "user.js") larger than this are read only this far.
const size_t kMaxPreferencesSize = 1024 * 1024;

class JSettingsMozillaBase {
public:
    virtual ~JSettingsMozillaBase() {}

    // True when the preferences text is (now) loaded and not empty.
    bool load();
    // key: the preference name and the double quote that closes it. A value set in "user.js"
    // wins over the one in "prefs.js".
    bool getValue(const char* key, VrString& out) const;

    virtual VrString _findPrefs() = 0;
    virtual const char* getBrowserName() = 0;

    // One preference out of a preferences text; the rules getValue applies.
    static bool findValue(const std::string& text, const std::string& key, std::string& out);

protected:
    void _readPreferences();

    std::string _text;
    std::string _userText;  // "user.js" beside the preferences file; empty when there is none
};

class JSettingsFirefox : public JSettingsMozillaBase {
public:
    VrString _findPrefs() override;
    const char* getBrowserName() override { return "Firefox"; }
    // The profile folder Firefox runs; empty when there is none.
    VrString _findProfile_10();

    // The Firefox folders looked at, in order of preference when their preferences are as new.
    static std::vector<std::string> firefoxFolders(const std::string& home);
    // The profile folder that a profile list in folder names: an "[Install...]" section's
    // "Default" first, else the first default profile with a path, else the first profile with a
    // path. 2008 "Mozilla registry list not found" without "profiles.ini"; else 2000 (the path
    // possibly empty).
    static VrResult readProfileList(const std::string& folder, std::string& path);
    static void findProfile(const std::list<JIniSection>& sections, const std::string& folder, std::string& path);
    // The preferences file of a profile folder ("" for "").
    static std::string prefsPath(const std::string& profile);
};

class JDirectSnifferMozilla : public JDirectProxySniffer {
public:
    void searchSettings(const char* logName, JSettingsMozillaBase& settings, vruint32 sourceBit);
};

class JDirectSnifferFirefox : public JDirectSnifferMozilla {
public:
    void handleSniff(jscheduler::IScheduler* scheduler) override;
};

class JScriptSnifferFirefox : public JScriptProxySniffer {
public:
    void handleSniff(jscheduler::IScheduler* scheduler) override;
};

// "network.proxy.type" as an unsigned number; 0 when missing or not a number.
vruint32 readProxyMode(const JSettingsMozillaBase& settings);

}  // namespace jinet
}  // namespace sockets

// GNOME's proxy settings ("org.gnome.system.proxy") through GIO. Authentication keys are never
// read: a password kept there is not ours to carry.
#include "VrSystemProxySettings.h"

#ifdef VR_HAVE_GIO
#include <gio/gio.h>

#include <mutex>
#endif

namespace vrplatform {

#ifdef VR_HAVE_GIO
namespace {

void readEntry(GSettings* proxy, const char* child, const char* hostKey, const char* portKey, const char* enableKey,
               bool enabled, SystemProxySettings& out) {
    GSettings* settings = g_settings_get_child(proxy, child);
    if (settings == NULL) return;
    gchar* host = g_settings_get_string(settings, "host");
    if (host != NULL) out.texts[hostKey] = host;
    g_free(host);
    out.numbers[portKey] = g_settings_get_int(settings, "port");
    out.numbers[enableKey] = enabled ? 1 : 0;
    g_object_unref(settings);
}

}  // namespace

bool readGnomeProxySettings(SystemProxySettings& out) {
    out.texts.clear();
    out.numbers.clear();
    // Each detection thread may ask at once; GIO sets up its process-wide schema source and
    // settings backend lazily, behind locks a thread checker cannot see: one reader at a time.
    static std::mutex reading;
    std::lock_guard<std::mutex> hold(reading);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == NULL) return false;
    // Creating settings of a schema that is not installed aborts the process: look first.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (schema == NULL) return false;
    GSettings* proxy = g_settings_new_full(schema, NULL, NULL);
    g_settings_schema_unref(schema);
    if (proxy == NULL) return false;
    gchar* modeText = g_settings_get_string(proxy, "mode");
    std::string mode(modeText != NULL ? modeText : "");
    g_free(modeText);
    bool manual = mode == "manual";
    readEntry(proxy, "http", kProxyHttpHost, kProxyHttpPort, kProxyHttpEnable, manual, out);
    readEntry(proxy, "https", kProxyHttpsHost, kProxyHttpsPort, kProxyHttpsEnable, manual, out);
    readEntry(proxy, "socks", kProxySocksHost, kProxySocksPort, kProxySocksEnable, manual, out);
    gchar* url = g_settings_get_string(proxy, "autoconfig-url");
    if (url != NULL) out.texts[kProxyAutoConfigUrl] = url;
    g_free(url);
    out.numbers[kProxyAutoConfigEnable] = mode == "auto" ? 1 : 0;
    g_object_unref(proxy);
    return true;
}

#else

bool readGnomeProxySettings(SystemProxySettings& out) {
    out.texts.clear();
    out.numbers.clear();
    return false;
}

#endif

}  // namespace vrplatform

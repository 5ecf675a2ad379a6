/*
 * Runs a private squid proxy for a test. The constructor writes a password file, an optional hosts
 * file and squid.conf below the TempDir, gives them to the user squid will run as, starts the
 * process and waits until its port accepts a connection. Basic passwords pass through
 * sha256Crypt(), which runs the openssl tool once per user. Files have to be written and handed
 * over before the start; the logs are read back from the same folder.
 */
#include "VrSquidTestUtil.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vrtest {
namespace {

const char kSquid[] = "/usr/sbin/squid";
const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
const char kNtlmHelper[] = "/usr/lib/squid/ntlm_fake_auth";

// "openssl passwd -5" of the password, read from stdin so it shows in no process list.
std::string sha256Crypt(const TempDir& dir, const std::string& password) {
    std::string input = dir.file("squid-passwd-input");
    {
        std::ofstream out(input);
        out << password << "\n";
    }
    chmod(input.c_str(), 0600);
    std::string command = "openssl passwd -5 -stdin < '" + input + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == NULL) throw std::runtime_error("cannot run openssl passwd");
    char line[256] = {0};
    bool got = fgets(line, sizeof(line), pipe) != NULL;
    pclose(pipe);
    // Removed before the output is judged, so the clear password is gone from the folder when a
    // bad hash throws.
    unlink(input.c_str());
    std::string hash = got ? line : "";
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // A run that printed nothing leaves hash empty, which also differs from "$5$" and throws here.
    if (hash.compare(0, 3, "$5$") != 0) throw std::runtime_error("openssl passwd -5 gave no hash");
    return hash;
}

}  // namespace

bool haveSquid() {
    return access(kSquid, X_OK) == 0 && access(kBasicHelper, X_OK) == 0 && access(kNtlmHelper, X_OK) == 0;
}

SquidServer::SquidServer(const TempDir& dir, const SquidOptions& options) : _prefix(dir.file("squid")) {
    if (!haveSquid()) throw std::runtime_error("squid not installed");
    mkdir(_prefix.c_str(), 0700);
    _port = _reserved.port();

    // squid started by root runs as "proxy": that user must reach and write its folder.
    std::string user;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        struct passwd* proxy = getpwnam("proxy");
        if (proxy == NULL) throw std::runtime_error("no proxy user for squid");
        user = "proxy";
        uid = proxy->pw_uid;
        gid = proxy->pw_gid;
        // mkdtemp made the TempDir 0700; 0711 lets the proxy user pass through to the squid folder
        // without listing what lies beside it.
        chmod(dir.path().c_str(), 0711);
    } else {
        struct passwd* self = getpwuid(uid);
        user = self != NULL ? self->pw_name : "nobody";
    }

    std::string passwords = _prefix + "/passwd";
    {
        std::ofstream out(passwords);
        for (const auto& entry : options.basicUsers) out << entry.first << ":" << sha256Crypt(dir, entry.second) << "\n";
    }
    chmod(passwords.c_str(), 0600);

    std::string hosts = _prefix + "/hosts";
    if (!options.hostsFile.empty()) std::ofstream(hosts) << options.hostsFile;

    std::string conf = _prefix + "/squid.conf";
    {
        std::ofstream out(conf);
        out << "http_port 127.0.0.1:" << _port << "\n";
        for (unsigned short extra : options.extraPorts) out << "http_port 127.0.0.1:" << extra << "\n";
        // With caching denied, a repeated request goes to the origin again. The zero
        // shutdown_lifetime keeps squid from waiting for open connections when it is told to shut
        // down.
        out << "visible_hostname vrtest-squid\n"
            << "cache_effective_user " << user << "\n"
            << "pid_filename " << _prefix << "/squid.pid\n"
            << "cache_log " << _prefix << "/cache.log\n"
            << "access_log stdio:" << _prefix << "/access.log squid\n"
            << "cache_store_log none\n"
            << "coredump_dir " << _prefix << "\n"
            << "netdb_filename none\n"
            << "cache deny all\n"
            << "cache_mem 0 MB\n"
            << "memory_cache_shared off\n"
            << "shutdown_lifetime 0 seconds\n"
            << "icp_port 0\nhtcp_port 0\nsnmp_port 0\n"
            << "pinger_enable off\n"
            << "logfile_rotate 0\n";
        if (!options.hostsFile.empty()) out << "hosts_file " << hosts << "\n";
        const bool basic = !options.basicUsers.empty();
        if (basic)
            out << "auth_param basic program " << kBasicHelper << " " << passwords << "\n"
                << "auth_param basic children 2\n"
                << "auth_param basic realm " << options.basicRealm << "\n";
        if (options.ntlm)
            out << "auth_param ntlm program " << kNtlmHelper << "\n"
                << "auth_param ntlm children 2\n"
                << "auth_param ntlm keep_alive on\n";
        // squid takes the first http_access line that matches: an authenticated user is allowed,
        // others meet "deny all". With ntlm set and basicUsers empty, authed is still required,
        // through NTLM alone.
        if (basic || options.ntlm)
            out << "acl authed proxy_auth REQUIRED\n"
                << "http_access allow authed\n"
                << "http_access deny all\n";
        else
            out << "http_access allow all\n";
    }
    std::vector<std::string> owned = {_prefix, passwords, conf};
    if (!options.hostsFile.empty()) owned.push_back(hosts);
    for (const std::string& path : owned) {
        // As root this must succeed, because the password file is mode 0600 and the proxy user
        // could not read it otherwise. Without root, uid and gid are the process's own, so a
        // failure is ignored.
        if (chown(path.c_str(), uid, gid) != 0 && geteuid() == 0) throw std::runtime_error("cannot hand squid its files");
    }

    std::string outPath = _prefix + "/stdout.log";
    // -N keeps squid in the foreground, so the child that _process holds is the server itself.
    _process.start({kSquid, "-N", "-f", conf}, -1, outPath, outPath);
    int fd = _process.connect(_port);
    if (fd < 0) {
        std::string text = errors();
        // ~SquidServer() does not run when the constructor throws, so the process is stopped here,
        // after its logs were read.
        stop();
        throw std::runtime_error("squid did not come up: " + text);
    }
    close(fd);
}

SquidServer::~SquidServer() { stop(); }

void SquidServer::stop() { _process.stop(); }

std::string SquidServer::accessLog() const { return readFile(_prefix + "/access.log"); }

std::string SquidServer::errors() const {
    return readFile(_prefix + "/stdout.log") + readFile(_prefix + "/cache.log");
}

}  // namespace vrtest

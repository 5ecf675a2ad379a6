/*
 * The constructor writes a config for the reserved port, launches danted through ChildProcess and
 * returns only once a probe connection succeeds, so callers can connect at once. Config, pid file
 * and logs share one folder, which log() reads back, also for the error text when startup fails.
 */
#include "VrDanteTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace vrtest {
namespace {

const char kDantePath[] = "/usr/sbin/danted";

}  // namespace

bool haveDante() { return access(kDantePath, X_OK) == 0; }

DanteServer::DanteServer(const TempDir& dir) : _prefix(dir.file("dante")) {
    if (!haveDante()) throw std::runtime_error("danted not installed");
    mkdir(_prefix.c_str(), 0700);
    _port = _reserved.port();
    const std::string conf = _prefix + "/danted.conf";
    {
        // This scope closes the stream, so the config is on disk before danted reads it.
        std::ofstream out(conf);
        out << "logoutput: " << _prefix << "/danted.log\n"
            << "internal: 127.0.0.1 port = " << _port << "\n"
            << "external: 127.0.0.1\n"
            << "clientmethod: none\n"
            << "socksmethod: none\n";
        // Root must name the users dante switches to; anyone else runs it as themselves.
        if (getuid() == 0) out << "user.privileged: root\n" << "user.unprivileged: nobody\n";
        out << "client pass {\n"
            << "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
            << "}\n"
            << "socks pass {\n"
            << "  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
            << "  command: connect\n"
            << "  proxyprotocol: socks_v4\n"
            << "}\n";
        if (!out) throw std::runtime_error("cannot write danted.conf");
    }
    const std::string outPath = _prefix + "/stdout.log";
    // Without -D danted stays in the foreground, so the pid that stop() signals is the server's
    // own.
    _process.start({kDantePath, "-f", conf, "-p", _prefix + "/danted.pid"}, -1, outPath, outPath);
    int fd = _process.connect(_port);
    if (fd < 0) {
        std::string text = log();
        _process.stop();
        throw std::runtime_error("danted did not come up: " + text);
    }
    close(fd);
}

DanteServer::~DanteServer() { _process.stop(); }

std::string DanteServer::log() const { return readFile(_prefix + "/danted.log") + readFile(_prefix + "/stdout.log"); }

}  // namespace vrtest

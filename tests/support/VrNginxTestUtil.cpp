/*
 * Runs a private nginx for a test. The constructor lays out folders and nginx.conf below the
 * TempDir, stores the command line in _argv and calls launch(), which restart() uses again after
 * stop(). launch() returns only once a TCP connection to the port has succeeded, so requests may
 * follow straight away. Logs are files under the prefix, read afresh by accessLog() and errors().
 */
#include "VrNginxTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace vrtest {
namespace {

const char* nginxPath() {
    static const char* const kPaths[] = {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"};
    for (const char* path : kPaths)
        if (access(path, X_OK) == 0) return path;
    return NULL;
}

const char kEchoModule[] = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

}  // namespace

bool haveNginx() { return nginxPath() != NULL; }

NginxServer::NginxServer(const TempDir& dir, const std::string& certFile, const std::string& keyFile,
                         const NginxOptions& options)
    : _prefix(dir.file("nginx")), _root(dir.file("nginx/www")) {
    const char* binary = nginxPath();
    if (binary == NULL) throw std::runtime_error("nginx not installed");
    // The empty entry makes the prefix folder itself and has to come first, because mkdir creates
    // no missing parents.
    for (const char* sub : {"", "/www", "/logs", "/tmp"}) mkdir((_prefix + sub).c_str(), 0700);
    _port = _reserved.port();
    const bool tls = !certFile.empty();
    // This flag guards both load_module and the /chunked location: nginx refuses to start on a
    // module it cannot load or a directive it does not know.
    const bool echo = access(kEchoModule, R_OK) == 0;
    std::string conf = _prefix + "/nginx.conf";
    {
        std::ofstream out(conf);
        if (echo) out << "load_module " << kEchoModule << ";\n";
        // Without a daemon or master process nginx stays in the child that _process started, so
        // stopping that child stops the server.
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << _prefix << "/nginx.pid;\n"
            << "error_log " << _prefix << "/logs/error.log warn;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            // Which connection served each request, and its place on that connection.
            << "  log_format conn '$connection $connection_requests $request_method $request_uri $status';\n"
            << "  access_log " << _prefix << "/logs/access.log conn;\n"
            << "  client_body_temp_path " << _prefix << "/tmp/body;\n"
            << "  proxy_temp_path " << _prefix << "/tmp/proxy;\n"
            << "  fastcgi_temp_path " << _prefix << "/tmp/fastcgi;\n"
            << "  uwsgi_temp_path " << _prefix << "/tmp/uwsgi;\n"
            << "  scgi_temp_path " << _prefix << "/tmp/scgi;\n"
            << "  default_type application/octet-stream;\n"
            << "  client_max_body_size 0;\n";
        if (!options.httpDirectives.empty()) out << "  " << options.httpDirectives << "\n";
        out << "  server {\n"
            << "    listen 127.0.0.1:" << _port << (tls ? " ssl;\n" : ";\n");
        if (options.listenIpv6) out << "    listen [::1]:" << _port << (tls ? " ssl;\n" : ";\n");
        if (!options.serverDirectives.empty()) out << "    " << options.serverDirectives << "\n";
        if (tls)
            out << "    ssl_certificate " << certFile << ";\n"
                << "    ssl_certificate_key " << keyFile << ";\n"
                << "    ssl_protocols TLSv1.2;\n";
        out << "    root " << _root << ";\n"
            // Through the proxy module, which reads the whole body before anything answers: a
            // 204 sent before the body was in would be a success the client must not take.
            << "    location = /sink { client_body_buffer_size 1m; proxy_pass http://unix:" << _prefix
            << "/sink.sock:/; }\n"
            << "    location = /nocontent { return 204; }\n"
            << "    location /files/ { dav_methods PUT; create_full_put_path on; }\n";
        // The body is 5000 * 16 + 4 = 80004 bytes, since echo_duplicate adds no newline and echo
        // adds one.
        if (echo) out << "    location = /chunked { echo_duplicate 5000 \"0123456789abcdef\"; echo \"end\"; }\n";
        // The inner server behind /sink keeps no access log, so one /sink request leaves one line
        // in access.log, not two.
        out << "  }\n"
            << "  server { listen unix:" << _prefix << "/sink.sock; access_log off; return 204; }\n"
            << "}\n";
        if (!out) throw std::runtime_error("cannot write nginx.conf");
    }
    _argv = {binary, "-p", _prefix + "/", "-c", conf, "-e", _prefix + "/logs/stderr.log"};
    launch();
}

// _reserved stays bound between the two calls, so the port is still held while no nginx runs.
void NginxServer::restart() {
    stop();
    launch();
}

void NginxServer::launch() {
    std::string outPath = _prefix + "/logs/stdout.log";
    _process.start(_argv, -1, outPath, outPath);
    int fd = connect();
    if (fd < 0) {
        // The logs go into the message before the process is stopped. The explicit stop() matters
        // when the constructor called launch(): a constructor that throws leaves no object for
        // ~NginxServer() to run on.
        std::string text = errors();
        stop();
        throw std::runtime_error("nginx did not come up: " + text);
    }
    close(fd);
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() { _process.stop(); }

int NginxServer::connect() const { return _process.connect(_port); }

std::string NginxServer::accessLog() const { return readFile(_prefix + "/logs/access.log"); }

std::string NginxServer::errors() const {
    return readFile(_prefix + "/logs/stdout.log") + readFile(_prefix + "/logs/error.log") +
           readFile(_prefix + "/logs/stderr.log");
}

}  // namespace vrtest

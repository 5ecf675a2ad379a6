#include "VrNginxTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vrtest {
namespace {

const char* nginxPath() {
    static const char* const kPaths[] = {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"};
    for (const char* path : kPaths)
        if (access(path, X_OK) == 0) return path;
    return NULL;
}

}  // namespace

bool haveNginx() { return nginxPath() != NULL; }

NginxServer::NginxServer(const TempDir& dir, const std::string& certFile, const std::string& keyFile)
    : _prefix(dir.file("nginx")), _root(dir.file("nginx/www")) {
    const char* binary = nginxPath();
    if (binary == NULL) throw std::runtime_error("nginx not installed");
    signal(SIGPIPE, SIG_IGN);
    for (const char* sub : {"", "/www", "/logs", "/tmp"}) mkdir((_prefix + sub).c_str(), 0700);
    _port = _reserved.port();
    std::string conf = _prefix + "/nginx.conf";
    {
        std::ofstream out(conf);
        out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << _prefix << "/nginx.pid;\n"
            << "error_log " << _prefix << "/logs/error.log warn;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            << "  access_log off;\n"
            << "  client_body_temp_path " << _prefix << "/tmp/body;\n"
            << "  proxy_temp_path " << _prefix << "/tmp/proxy;\n"
            << "  fastcgi_temp_path " << _prefix << "/tmp/fastcgi;\n"
            << "  uwsgi_temp_path " << _prefix << "/tmp/uwsgi;\n"
            << "  scgi_temp_path " << _prefix << "/tmp/scgi;\n"
            << "  default_type application/octet-stream;\n"
            << "  client_max_body_size 0;\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << _port << " ssl;\n"
            << "    ssl_certificate " << certFile << ";\n"
            << "    ssl_certificate_key " << keyFile << ";\n"
            << "    ssl_protocols TLSv1.2;\n"
            << "    root " << _root << ";\n"
            << "    location = /sink { client_body_buffer_size 1m; return 204; }\n"
            << "  }\n"
            << "}\n";
        if (!out) throw std::runtime_error("cannot write nginx.conf");
    }
    std::vector<std::string> argv = {binary, "-p", _prefix + "/", "-c", conf, "-e", _prefix + "/logs/stderr.log"};
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(&arg[0]);
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string outPath = _prefix + "/logs/stdout.log";
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int rc = posix_spawn(&_pid, binary, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        _pid = -1;
        throw std::runtime_error("cannot start nginx");
    }
    int fd = connect();
    if (fd < 0) {
        std::string text = errors();
        stop();
        throw std::runtime_error("nginx did not come up: " + text);
    }
    close(fd);
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
    }
}

int NginxServer::connect() const {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(_port);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
        close(fd);
        if (_pid > 0 && waitpid(_pid, nullptr, WNOHANG) != 0) {
            _pid = -1;  // ended (and reaped): nothing left to stop
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

std::string NginxServer::errors() const {
    return readFile(_prefix + "/logs/stdout.log") + readFile(_prefix + "/logs/error.log") +
           readFile(_prefix + "/logs/stderr.log");
}

}  // namespace vrtest

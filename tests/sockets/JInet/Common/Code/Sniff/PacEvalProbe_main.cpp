// pac-eval-probe: a stand-in evaluator for the tests only. Started the way pac-eval is, it
// confines itself as pac-eval does, then tries what a script engine taken over by a script
// might: write, truncate, remove, rename or read files, make a folder, connect out, fork, clone,
// signal another process and exec. Its answer names the outcome of each: "open-write=EPERM ...".
// The script text it is given is "<file>|<folder>|<port>|<pid>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VrSandboxConfine.h"

namespace {

std::string gIn;

// The value of the record of this kind at pos, once read whole.
bool record(size_t& pos, char kind, std::string& value) {
    for (;;) {
        size_t colon = gIn.find(':', pos);
        if (pos < gIn.size() && gIn[pos] != kind) return false;
        if (colon != std::string::npos) {
            size_t n = strtoul(gIn.c_str() + pos + 1, NULL, 10);
            if (gIn.size() >= colon + 1 + n) {
                value = gIn.substr(colon + 1, n);
                pos = colon + 1 + n;
                return true;
            }
        }
        char buffer[4096];
        ssize_t got = read(0, buffer, sizeof(buffer));
        if (got <= 0) return false;
        gIn.append(buffer, static_cast<size_t>(got));
    }
}

std::string outcome(int rc) {
    if (rc >= 0) return "done";
    return errno == EPERM ? "EPERM" : strerror(errno);
}

}  // namespace

int main() {
    int confined = vrplatform::confineSandboxed();
    std::string value, script;
    size_t pos = 0;
    for (char kind : {'U', 'H', 'T', 'Z'}) record(pos, kind, value);
    if (!record(pos, 'S', script)) return 1;
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t bar; (bar = script.find('|', start)) != std::string::npos; start = bar + 1)
        parts.push_back(script.substr(start, bar - start));
    parts.push_back(script.substr(start));
    if (parts.size() != 4) return 1;
    const std::string& file = parts[0];
    const std::string& folder = parts[1];
    std::string report = confined == 0 ? "" : "unconfined ";
    report += "open-write=" + outcome(open(file.c_str(), O_WRONLY | O_TRUNC));
    report += " open-read=" + outcome(open(file.c_str(), O_RDONLY));
    report += " create=" + outcome(open((folder + ".file").c_str(), O_WRONLY | O_CREAT, 0600));
    report += " truncate=" + outcome(truncate(file.c_str(), 0));
    report += " unlink=" + outcome(unlink(file.c_str()));
    report += " rename=" + outcome(rename(file.c_str(), (file + ".moved").c_str()));
    report += " mkdir=" + outcome(mkdir(folder.c_str(), 0700));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    report += " socket=" + outcome(s);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(atoi(parts[2].c_str())));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    report += " connect=" + outcome(connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)));
    // A child that got away would stay a while, to be seen.
    pid_t forked = fork();
    if (forked == 0) {
        sleep(3);
        _exit(0);
    }
    report += " fork=" + outcome(forked);
    long cloned = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (cloned == 0) {
        sleep(3);
        _exit(0);
    }
    report += " clone=" + outcome(static_cast<int>(cloned));
    report += " kill=" + outcome(kill(static_cast<pid_t>(atoi(parts[3].c_str())), SIGKILL));
    char* const argv[] = {const_cast<char*>("/bin/true"), NULL};
    char* const envp[] = {NULL};
    execve("/bin/true", argv, envp);
    report += " exec=" + outcome(-1);
    std::string out = "R" + std::to_string(report.size()) + ":" + report;
    ssize_t ignored = write(1, out.data(), out.size());
    (void)ignored;
    return 0;
}

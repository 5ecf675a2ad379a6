/*
 * Runs a Python script as a child process and turns its start-up report into the values that tests
 * use. The constructor blocks until the script's redirected output holds the ready line, so the
 * port, the nginx pid and the paths are set once it returns; otherwise it throws. From then on
 * both sides meet only in files: a control file is put in place for the script to read, and the
 * records and the access log are read afresh at each call.
 */
#include "VrUploadServiceTestUtil.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "VrJsonParser.h"
#include "VrJsonValue.h"
#include "VrNginxTestUtil.h"
#include "VrString.h"

namespace vrtest {

bool haveUploadService() {
    return haveNginx() && system("python3 -c '' >/dev/null 2>&1") == 0 &&
           system("openssl version >/dev/null 2>&1") == 0;
}

// Each failing step gives its own marker text instead of throwing, so a failed comparison in a
// test shows which step went wrong.
std::string jsonMember(const std::string& document, const char* member) {
    VrJsonValue value, field;
    VrString text;
    if (VrJsonParser::parse(document.data(), document.size(), value).isError()) return "<not json>";
    if (value.getMember(member, field).isError()) return "<missing>";
    if (field.getString(text).isError()) return "<not a string>";
    return text.c_str();
}

UploadService::UploadService(const TempDir& dir, const UploadServiceOptions& options) {
    const std::string folder = dir.file("upload-service");
    const std::string out = dir.file("upload-service.out");
    const std::string err = dir.file("upload-service.err");
    std::vector<std::string> argv{"python3", VR_SOURCE_DIR "/tools/upload_service.py", "--dir", folder};
    // Port 0 and an empty host add no argument, which leaves both to the script.
    if (options.port != 0) argv.insert(argv.end(), {"--port", std::to_string(options.port)});
    if (!options.host.empty()) argv.insert(argv.end(), {"--host", options.host});
    _process.start(argv, -1, out, err);
    // Certificates are minted first, so allow for a slow machine; the loop ends at "ready" or
    // when the script has given up.
    std::map<std::string, std::string> values;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::string text = readFile(out);
        // The newline after "ready" shows that the line is complete, and with it the name=value
        // lines printed before. Until then a read may catch half a line, so nothing is parsed.
        if (text.find("\nready\n") != std::string::npos) {
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                // Splits at the first '=', so a value may hold more of them: "ca=/tmp/a=b" gives
                // "ca" the value "/tmp/a=b". Lines without one, such as "ready", are passed over.
                size_t eq = line.find('=');
                if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
            }
            break;
        }
        if (!_process.isRunning() || std::chrono::steady_clock::now() > deadline) {
            // A constructor that throws gets no ~UploadService(), so the child is stopped here,
            // before its error output is read for the message.
            stop();
            throw std::runtime_error("upload service did not come up: " + readFile(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A name the script did not print reads as "": std::stoi then throws std::invalid_argument,
    // while a path below would stay empty.
    _port = static_cast<unsigned short>(std::stoi(values["port"]));
    _nginxPid = static_cast<pid_t>(std::stoi(values["pid"]));
    _ca = values["ca"];
    _control = values["control"];
    _records = values["records"];
    _store = values["store"];
    _access = values["access"];
}

std::string UploadService::baseAddress() const { return baseAddressOf("localhost"); }

std::string UploadService::baseAddressOf(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(_port);
}

std::string UploadService::endpointUrl(const std::string& tenant) const {
    return baseAddress() + "/fileupload/tenants/" + tenant + "/public/path/endpoint-legacy?url";
}

void UploadService::setControl(const std::string& json) const {
    if (json.empty()) {
        // The result is ignored, so removing a control file that is not there is no error.
        unlink(_control.c_str());
        return;
    }
    // Whole or not at all: the script may read it at any moment.
    const std::string temporary = _control + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << json;
        if (!file) throw std::runtime_error("cannot write the control file");
    }
    // The block above has closed the stream and so flushed it; both names lie in one folder, where
    // rename replaces an earlier control file in one step.
    if (rename(temporary.c_str(), _control.c_str()) != 0) throw std::runtime_error("cannot place the control file");
}

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

std::vector<std::string> UploadService::records() const { return linesOf(readFile(_records)); }

std::vector<std::string> UploadService::accessLog() const { return linesOf(readFile(_access)); }

}  // namespace vrtest

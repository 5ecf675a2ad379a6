#pragma once
// Runs tools/upload_service.py (the local TLS file-upload service: nginx in front, the script
// behind the upload-URL endpoints) for a test, inside the test's TempDir, and reads what it
// recorded.
//
//   vrtest::UploadService service(dir);
//   vrtest::ScopedEnv trust("SSL_CERT_FILE", service.caFile());
//   POST service.endpointUrl("yemdev"), then PUT to the "uploadUrl" of its answer
//   service.setControl("{\"status\": 500, \"once\": true}");   // script the next answer
#include <sys/types.h>

#include <string>
#include <vector>

#include "VrChildProcessTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

struct UploadServiceOptions {
    unsigned short port = 0;  // 0: a free one (a test in its own network namespace may take 443)
    // A further name of the service: its certificate names it, and requests sent to it get upload
    // URLs on it (a service reached by a name only a proxy knows). Empty: "localhost" alone.
    std::string host;
};

class UploadService {
public:
    // Throws std::runtime_error when python3, openssl or nginx are missing or it does not come up.
    explicit UploadService(const TempDir& dir, const UploadServiceOptions& options = UploadServiceOptions());
    ~UploadService() { stop(); }
    UploadService(const UploadService&) = delete;
    UploadService& operator=(const UploadService&) = delete;

    unsigned short port() const { return _port; }
    // "https://localhost:<port>", a base address of the service.
    std::string baseAddress() const;
    // "https://<host>:<port>" with the further name (when given).
    std::string baseAddressOf(const std::string& host) const;
    // The upload-URL endpoint of a tenant ("yem", "yemdev"), with its "?url".
    std::string endpointUrl(const std::string& tenant) const;
    const std::string& caFile() const { return _ca; }
    // Where PUT /put/<name> stores <name>.
    const std::string& store() const { return _store; }
    pid_t nginxPid() const { return _nginxPid; }

    // The service's working folder (where the small server's "held" and "release" files go).
    std::string folder() const { return _control.substr(0, _control.rfind('/')); }
    // Replaces the control file (see the script's notes); "" removes it.
    void setControl(const std::string& json) const;
    // One JSON text per upload-URL request, in arrival order.
    std::vector<std::string> records() const;
    // nginx's access log, one line per request: method, path without its arguments, status,
    // request length and the quoted Content-Type.
    std::vector<std::string> accessLog() const;
    // SIGTERM to the script, which stops nginx by its pid; waits for both.
    void stop() { _process.stop(); }

private:
    ChildProcess _process;
    unsigned short _port = 0;
    pid_t _nginxPid = -1;
    std::string _ca, _control, _records, _store, _access;
};

bool haveUploadService();

// A string member of a JSON text (a record, an answer); "<not json>", "<missing>" or
// "<not a string>" when it has none.
std::string jsonMember(const std::string& document, const char* member);

}  // namespace vrtest

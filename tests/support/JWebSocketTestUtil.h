#pragma once
// WebSocket framing tests: python3-websockets' own codec (tools/websocket_frames.py) decodes the
// frames a client sent and encodes the frames a server sends; a deterministic random-data
// function; a frame handler that records its calls as text.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "IScheduler.h"
#include "ISocketEvent.h"
#include "JSocketFilter.h"
#include "JSocketTestPeer.h"
#include "JWebSocketFrame.h"
#include "JWebSocketKeepAlive.h"
#include "JWebSocketOutput.h"
#include "VrCryptoTestUtil.h"
#include "VrTestSupport.h"

namespace vrtest {

struct WsFrame {
    int opcode;
    bool fin;
    std::string payload;
};

// What python made of a client's bytes: the frames, then the bytes it left over, or its refusal.
struct WsDecoded {
    std::vector<WsFrame> frames;
    size_t leftOver = 0;
    std::string error;
    bool ran = false;
};

inline bool runFramesTool(const std::string& mode, const std::string& in, const std::string& out) {
    // Debian's interpreter: the package lives there, whatever python3 comes first on PATH.
    std::string command = "/usr/bin/python3 " VR_SOURCE_DIR "/tools/websocket_frames.py " + mode + " " + in + " " + out;
    return std::system(command.c_str()) == 0;
}

inline WsDecoded pythonDecode(const std::string& clientBytes) {
    WsDecoded decoded;
    TempDir dir;
    if (!writeFile(dir.file("in"), clientBytes)) return decoded;
    if (!runFramesTool("decode", dir.file("in"), dir.file("out"))) return decoded;
    decoded.ran = true;
    std::istringstream lines(readFile(dir.file("out")));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "error ") == 0) {
            decoded.error = line.substr(6);
        } else if (line.compare(0, 4, "end ") == 0) {
            decoded.leftOver = std::stoul(line.substr(4));
        } else if (!line.empty()) {
            std::istringstream fields(line);
            WsFrame frame;
            int fin = 0;
            std::string hex;
            fields >> frame.opcode >> fin >> hex;
            frame.fin = fin != 0;
            VrMemBlock bytes = fromHex(hex);
            frame.payload.assign(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
            decoded.frames.push_back(frame);
        }
    }
    return decoded;
}

// A plain reading of masked client frames for tables of many cases, where starting python for
// each would cost seconds; python's own codec checks the same frames in the framing tests.
inline WsDecoded localDecode(const std::string& clientBytes) {
    WsDecoded decoded;
    decoded.ran = true;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(clientBytes.data());
    size_t at = 0;
    const size_t size = clientBytes.size();
    while (at + 2 <= size) {
        if (!(p[at + 1] & 0x80)) {
            decoded.error = "incorrect masking";
            return decoded;
        }
        size_t header = 2;
        uint64_t n = p[at + 1] & 0x7F;
        if (n == 126) {
            if (at + 4 > size) break;
            n = (uint64_t(p[at + 2]) << 8) | p[at + 3];
            header = 4;
        } else if (n == 127) {
            if (at + 10 > size) break;
            n = 0;
            for (int i = 0; i < 8; ++i) n = (n << 8) | p[at + 2 + i];
            header = 10;
        }
        if (at + header + 4 + n > size) break;
        const uint8_t* key = p + at + header;
        WsFrame frame;
        frame.opcode = p[at] & 0x0F;
        frame.fin = (p[at] & 0x80) != 0;
        frame.payload.resize(n);
        for (uint64_t i = 0; i < n; ++i) frame.payload[i] = static_cast<char>(key[4 + i] ^ key[i & 3]);
        decoded.frames.push_back(frame);
        at += header + 4 + n;
    }
    decoded.leftOver = size - at;
    return decoded;
}

// The frames as a server sends them (unmasked), made by python's serializer.
inline std::string pythonEncode(const std::vector<WsFrame>& frames) {
    TempDir dir;
    std::string spec;
    for (const WsFrame& f : frames) spec += std::to_string(f.opcode) + " " + (f.fin ? "1" : "0") + " " + toHex(f.payload) + "\n";
    if (!writeFile(dir.file("in"), spec)) return "";
    if (!runFramesTool("encode", dir.file("in"), dir.file("out"))) return "";
    return readFile(dir.file("out"));
}

// Counts up from a start byte: keys are predictable and every call gives new ones.
struct CountingRandom {
    explicit CountingRandom(uint8_t start = 1) : next(start) {}
    VrResult operator()(vruint32 count, VrMemBlock& out) {
        if (VR_FAILED(out.resize(count))) return VrResult(VrError::eNoMemory);
        for (vruint32 i = 0; i < count; ++i) out.getData()[i] = next++;
        ++calls;
        return VrResult(VrError::eNoError);
    }
    uint8_t next;
    int calls = 0;
};

// Every call of the parser as one line of text.
class RecordingFrameHandler : public sockets::jinet::IWebSocketInputFrameHandler {
public:
    void onDataFrame(const uint8_t* p, size_t n, bool final) override { add("data", p, n, final); }
    void onContinuationFrame(const uint8_t* p, size_t n, bool final) override { add("cont", p, n, final); }
    void onPing(const uint8_t* p, size_t n) override { add("ping", p, n, true); }
    void onPong(const uint8_t* p, size_t n) override { add("pong", p, n, true); }
    void onPeerClosed(const VrResult& r) override { calls.push_back("closed " + std::to_string(r.getCode()) + " " + r.getMessage()); }
    void onProtocolClose(uint16_t code, const VrResult& r) override {
        calls.push_back("protocol " + std::to_string(code) + " " + std::to_string(r.getCode()) + " " + r.getMessage());
    }
    void onInputError(const VrResult& r) override { calls.push_back("error " + std::to_string(r.getCode()) + " " + r.getMessage()); }

    // Long payloads are recorded by size and a checksum, so the lines stay short.
    void add(const char* kind, const uint8_t* p, size_t n, bool final) {
        std::string payload;
        if (n <= 64) {
            payload = toHex(p, n);
        } else {
            unsigned long sum = 0;
            for (size_t i = 0; i < n; ++i) sum = sum * 31 + p[i];
            payload = "#" + std::to_string(n) + ":" + std::to_string(sum);
        }
        calls.push_back(std::string(kind) + (final ? " fin " : " more ") + payload);
    }
    std::vector<std::string> calls;
};

// Records the socket events it gets.
class RecordingSocketEvent : public sockets::jscheduler::ISocketEvent {
public:
    void handleSocketEvent(const std::shared_ptr<sockets::jscheduler::JSocket>&, vruint32 mask) override {
        masks.push_back(mask);
    }
    std::vector<vruint32> masks;
};

// Passes everything down and records the masks of the registrations that pass it.
class MaskRecordingFilter : public sockets::jscheduler::JSocketFilter {
public:
    VrResult monitor(sockets::jscheduler::IScheduler* scheduler, uint32_t mask,
                     const std::weak_ptr<sockets::jscheduler::ISocketEvent>& listener) override {
        masks.push_back(mask);
        return _next->monitor(scheduler, mask, listener);
    }
    VrResult write(const uint8_t* data, size_t length, size_t& written) override { return _next->write(data, length, written); }
    VrResult read(uint8_t* buffer, size_t length, size_t& got) override { return _next->read(buffer, length, got); }
    VrResult flush() override { return _next->flush(); }
    VrResultCode hasPendingOutput() override { return _next->hasPendingOutput(); }
    std::vector<uint32_t> masks;
};

// The sending half of the WebSocket pipeline (composer, keep-alive agent, monitor, frame stream,
// fragmenter) over a connected loopback socket; `far` is the server's end, read only when the
// test says.
struct WsOutputPipeline {
    explicit WsOutputPipeline(int farReceiveBuffer = 0, int sendBuffer = 0)
        : pair(AF_INET, -1, farReceiveBuffer) {
        if (!pair.ok()) return;
        if (sendBuffer > 0) pair.socket->setOption(sockets::jscheduler::JSocket::eOptionSendBuffer, sendBuffer);
        using namespace sockets::jinet;
        terminal = std::make_shared<sockets::jscheduler::JSocketTerminalFilter>(pair.socket.get());
        probe = std::make_shared<MaskRecordingFilter>();
        probe->setNext(terminal);
        composer = std::make_shared<JWebSocketFrameComposer>(true, std::ref(random));
        agent = std::make_shared<JWebSocketKeepAliveAgent>(composer);
        monitor = std::make_shared<JWebSocketMonitor>(agent);
        stream = std::make_shared<JWebSocketOutputFrameStream>(monitor);
        agent->setFrameTarget(stream);
        fragmenter = std::make_shared<JWebSocketOutputFragmenter>(composer, stream);
        monitor->setNextFilter(probe);
        stream->setNextFilter(probe);
        user = std::make_shared<RecordingSocketEvent>();
    }
    bool ok() const { return pair.ok(); }

    VrResult write(const std::string& data) {
        size_t written = 0;
        VrResult r = fragmenter->write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), written);
        lastWritten = written;
        return r;
    }
    // What the far side can read now, without waiting.
    std::string readAvailable() {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(pair.far, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // Runs the scheduler and reads the far side until the stream holds nothing (5 s at most).
    std::string drain(sockets::jscheduler::IScheduler& scheduler) {
        std::string out;
        for (int i = 0; i < 5000; ++i) {
            scheduler.runOnce(1);
            out += readAvailable();
            if (stream->hasPendingOutput() == VrStatus::eNo) break;
        }
        out += readAvailable();
        return out;
    }

    CountingRandom random;
    SocketPair pair;
    std::shared_ptr<sockets::jscheduler::JSocketFilter> terminal;
    std::shared_ptr<MaskRecordingFilter> probe;
    std::shared_ptr<sockets::jinet::JWebSocketFrameComposer> composer;
    std::shared_ptr<sockets::jinet::JWebSocketKeepAliveAgent> agent;
    std::shared_ptr<sockets::jinet::JWebSocketMonitor> monitor;
    std::shared_ptr<sockets::jinet::JWebSocketOutputFrameStream> stream;
    std::shared_ptr<sockets::jinet::JWebSocketOutputFragmenter> fragmenter;
    std::shared_ptr<RecordingSocketEvent> user;
    size_t lastWritten = 0;
};

}  // namespace vrtest

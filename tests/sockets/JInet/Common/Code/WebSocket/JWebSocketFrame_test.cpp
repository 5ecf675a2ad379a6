// WebSocket framing: composed frames decoded by python3-websockets' codec, the parser over
// frames from python's serializer and over hand-made byte strings (RFC 6455 section 5.7 among
// them), the close-code table and the random bytes of the mask keys.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "JWebSocketFrame.h"
#include "JWebSocketTestUtil.h"

using namespace sockets::jinet;
using vrtest::CountingRandom;
using vrtest::RecordingFrameHandler;
using vrtest::WsFrame;

namespace {

// Cycles through 26 letters from base, so index 26 is 'a' again. The changing pattern lets a
// payload comparison catch bytes that were shifted or lost, which a run of one letter would hide.
std::string text(size_t n, char base = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 26);
    return s;
}

// The size is passed explicitly, so zero bytes inside a frame survive the copy into the string.
std::string bytes(const VrMemBlock& b) { return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()); }

std::string hex(const std::string& h) {
    VrMemBlock b = vrtest::fromHex(h);
    return bytes(b);
}

// The parser's calls for the bytes, fed whole or one byte at a time.
std::vector<std::string> parse(const std::string& input, bool binary, bool byteByByte = false) {
    // A new handler and parser for each call, so no buffered bytes or recorded calls carry over
    // between inputs.
    auto handler = std::make_shared<RecordingFrameHandler>();
    auto parser = std::make_shared<JWebSocketFrameParser>(binary, handler);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(input.data());
    if (byteByByte) {
        // Splits the input at every possible boundary, inside headers and extended lengths too.
        // The recorded calls should be the same as for a single feed.
        for (size_t i = 0; i < input.size(); ++i) parser->feed(p + i, 1);
    } else {
        parser->feed(p, input.size());
    }
    return handler->calls;
}

// A recorded line without the context lines its result gathered on the way up.
std::string head(const std::string& line) {
    // Context lines follow the first newline, so cutting there leaves the text that the tables
    // spell out in full.
    size_t at = line.find('\n');
    return at == std::string::npos ? line : line.substr(0, at);
}

}  // namespace

TEST(JWebSocketComposer, TableDecodedByPython) {
    struct Case {
        const char* kind;
        size_t size;
    };
    // The sizes sit on both sides of each change in length encoding: 125 is the last that fits the
    // 7-bit field, 126 to 65535 take two extra bytes, 65536 and up take eight. The control frames
    // stop at 125, their limit. For ping and close the size is not handed to the composer; it only
    // appears in failure messages.
    std::vector<Case> cases;
    for (size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
        cases.push_back({"data", n});
        cases.push_back({"cont", n});
    }
    for (size_t n : {0u, 1u, 125u}) cases.push_back({"pong", n});
    cases.push_back({"ping", 4});
    cases.push_back({"close", 2});

    CountingRandom random(7);
    // std::ref makes the composer draw from this very object. With a copy, random.next would stand
    // still here and the expected key bytes below could not be worked out.
    JWebSocketFrameComposer composer(true, std::ref(random));
    std::string wire;
    std::vector<WsFrame> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string payload = text(c.size);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
        // The data and cont rows are added in pairs, so data falls on even indices and goes out
        // final, while cont falls on odd ones and goes out with FIN clear. A row inserted ahead of
        // them would swap the two. Control frames don't take the flag.
        const bool final = i % 2 == 0;
        // Has to be read before composing, because the call advances the counter. The first frame
        // starts at 7, so its key is 07 08 09 0a.
        const uint8_t keyStart = random.next;
        VrMemStore out;
        VrResult r;
        WsFrame want{2, final, payload};
        std::string kind = c.kind;
        if (kind == "data") {
            r = composer.composeData(p, payload.size(), final, out);
        } else if (kind == "cont") {
            r = composer.composeContinuation(p, payload.size(), final, out);
            want.opcode = 0;
        } else if (kind == "pong") {
            r = composer.composePong(p, payload.size(), out);
            want = {10, true, payload};
        } else if (kind == "ping") {
            r = composer.composePing(out);
            // The ping's payload is the random function's next 4 bytes, the key the 4 after.
            want = {9, true, std::string{char(keyStart), char(keyStart + 1), char(keyStart + 2), char(keyStart + 3)}};
        } else {
            r = composer.composeClose(1000, out);
            // 1000 is 0x03e8, sent with the high byte first.
            want = {8, true, hex("03e8")};
        }
        ASSERT_EQ(VrError::eNoError, r.getCode()) << kind << " " << c.size << r.getMessage();
        const uint8_t* f = out.getData();
        // MASK always set; the length code by size.
        ASSERT_TRUE(f[1] & 0x80);
        const size_t n = want.payload.size();
        // Offset of the mask key: two fixed bytes, then none, two or eight bytes of extended
        // length, which gives 2, 4 or 10.
        size_t keyAt = 2;
        if (n <= 125) {
            EXPECT_EQ(n, size_t(f[1] & 0x7F));
        } else if (n < 65536) {
            EXPECT_EQ(126, f[1] & 0x7F);
            // Big-endian: a payload of 126 has f[2] = 0x00 and f[3] = 0x7e.
            EXPECT_EQ(n, size_t(f[2] << 8 | f[3]));
            keyAt = 4;
        } else {
            EXPECT_EQ(127, f[1] & 0x7F);
            uint64_t len = 0;
            // Shifts in eight bytes from the highest down; 65536 arrives as 00 00 00 00 00 01 00
            // 00.
            for (int b = 0; b < 8; ++b) len = len << 8 | f[2 + b];
            EXPECT_EQ(n, len);
            keyAt = 10;
        }
        // A ping draws twice, payload first and key second, so its key starts four further on than
        // for the other kinds.
        const uint8_t key0 = kind == "ping" ? uint8_t(keyStart + 4) : keyStart;
        for (int b = 0; b < 4; ++b) EXPECT_EQ(uint8_t(key0 + b), f[keyAt + b]) << kind << " key byte " << b;
        // Header, key and payload with nothing after them: for 126 bytes that is 4 + 4 + 126 =
        // 134.
        EXPECT_EQ(keyAt + 4 + n, out.getSize());
        // All frames go to the decoder as one stream, so a wrong length in one of them would also
        // throw the frames behind it out of step.
        wire += bytes(out);
        expected.push_back(want);
    }
    vrtest::WsDecoded decoded = vrtest::pythonDecode(wire);
    ASSERT_TRUE(decoded.ran);
    EXPECT_EQ("", decoded.error);
    EXPECT_EQ(0u, decoded.leftOver);
    ASSERT_EQ(expected.size(), decoded.frames.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].opcode, decoded.frames[i].opcode) << i;
        EXPECT_EQ(expected[i].fin, decoded.frames[i].fin) << i;
        // Compared as a bool so that a mismatch reports the index and doesn't print payloads of up
        // to 70000 bytes.
        EXPECT_TRUE(expected[i].payload == decoded.frames[i].payload) << i;
    }
}

TEST(JWebSocketComposer, TextModeDataIsOpcodeOne) {
    CountingRandom random;
    JWebSocketFrameComposer composer(false, std::ref(random));
    VrMemStore out;
    ASSERT_EQ(VrError::eNoError, composer.composeData(reinterpret_cast<const uint8_t*>("hi"), 2, true, out).getCode());
    // 0x81 is FIN (0x80) plus opcode 1. The same call on a composer built with true gives opcode
    // 2.
    EXPECT_EQ(0x81, out.getData()[0]);
}

TEST(JWebSocketComposer, PongOver125AndCloseCode) {
    CountingRandom random;
    JWebSocketFrameComposer composer(true, std::ref(random));
    std::string payload(126, 'x');
    VrMemStore out;
    // 126 is one byte over the limit for control frames. The length is checked before a key is
    // drawn, which is why the random function has not been called afterwards.
    VrResult r = composer.composePong(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), out);
    EXPECT_EQ(VrError::eBadParameter, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("\"len <= kMaxSmallFramePayloadLength\""))
        << r.getMessage();
    EXPECT_EQ(0, random.calls);

    ASSERT_EQ(VrError::eNoError, composer.composeClose(1003, out).getCode());
    // Two header bytes, four key bytes and the two-byte code. The store is the one passed to the
    // refused pong, so the exact size also shows that nothing of that attempt is left in it.
    ASSERT_EQ(8u, out.getSize());
    EXPECT_EQ(0x88, out.getData()[0]);
    EXPECT_EQ(0x82, out.getData()[1]);
    const uint8_t* key = out.getData() + 2;
    // XOR with the key byte at the same index undoes the masking; 1003 is 0x03eb.
    EXPECT_EQ(0x03, out.getData()[6] ^ key[0]);
    EXPECT_EQ(0xEB, out.getData()[7] ^ key[1]);
}

TEST(JWebSocketComposer, FailingRandomFailsTheFrame) {
    // The error code of the random function has to come out of the composer unchanged, while the
    // message gains context on the way.
    JWebSocketFrameComposer composer(true, [](vruint32, VrMemBlock&) { return VrResult(VrError::eSomeError, "no entropy"); });
    VrMemStore out;
    VrResult r = composer.composeData(reinterpret_cast<const uint8_t*>("abc"), 3, true, out);
    EXPECT_EQ(VrError::eSomeError, r.getCode());
    EXPECT_NE(std::string::npos, std::string(r.getMessage()).find("Error returned"));
    EXPECT_EQ(VrError::eSomeError, composer.composePing(out).getCode());
    // A function that hands back fewer bytes than asked is refused as well.
    JWebSocketFrameComposer shortRandom(true, [](vruint32, VrMemBlock& b) { return VrResult(b.resize(2)); });
    EXPECT_EQ(VrError::eUnexpected, shortRandom.composeClose(1000, out).getCode());
}

TEST(JWebSocketComposer, GeneratorKeysDiffer) {
    JWebSocketFrameComposer composer(true, JWebSocketRandomDataGenerator);
    std::set<std::string> keys;
    for (int i = 0; i < 1000; ++i) {
        VrMemStore out;
        ASSERT_EQ(VrError::eNoError, composer.composeData(reinterpret_cast<const uint8_t*>("k"), 1, true, out).getCode());
        // With a one-byte payload the header is two bytes long, so the key is bytes 2 to 5.
        keys.insert(bytes(out).substr(2, 4));
    }
    // Among 1000 random 32-bit keys there are 499500 pairs, so even one repeat has a chance of
    // about 1 in 8600. One is tolerated to keep the test from failing by luck.
    EXPECT_GE(keys.size(), 999u);

    VrMemBlock a, b;
    ASSERT_EQ(VrError::eNoError, JWebSocketRandomDataGenerator(4, a).getCode());
    ASSERT_EQ(VrError::eNoError, JWebSocketRandomDataGenerator(4, b).getCode());
    EXPECT_EQ(4u, a.getSize());
    EXPECT_EQ(4u, b.getSize());
    EXPECT_NE(bytes(a), bytes(b));
}

TEST(JWebSocketFrameHeader, CreateWriteParse) {
    struct Case {
        uint64_t length;
        std::string wire;  // hex, key 01020304
    };
    // The second byte is the MASK bit plus the length code: 0x80 + 125 = fd, 0x80 + 126 = fe with
    // two length bytes after it, 0x80 + 127 = ff with eight. The key follows in big-endian order.
    std::vector<Case> cases = {{0, "8180" "01020304"},
                               {125, "81fd" "01020304"},
                               {126, "81fe007e" "01020304"},
                               {65535, "81feffff" "01020304"},
                               {65536, "81ff0000000000010000" "01020304"}};
    for (const Case& c : cases) {
        std::shared_ptr<JWebSocketFrameHeader> h;
        ASSERT_EQ(VrError::eNoError, JWebSocketFrameHeader::create(true, 1, 0x01020304, c.length, h).getCode());
        VrMemBlock out;
        VrMemWriter w(out);
        ASSERT_EQ(VrError::eNoError, h->write(w).getCode());
        EXPECT_EQ(c.wire, vrtest::toHex(out));
        VrMemReader reader(out);
        std::shared_ptr<JWebSocketFrameHeader> back;
        // Only the header is in the block, even for a length of 65536. Parsing succeeds without
        // the payload and stops right behind the key.
        ASSERT_EQ(VrError::eNoError, JWebSocketFrameHeader::parse(reader, back).getCode());
        EXPECT_EQ(c.length, back->getPayloadLength());
        EXPECT_EQ(0x01020304u, back->getMaskKey());
        EXPECT_TRUE(back->isFinal());
        EXPECT_TRUE(back->isMasked());
        EXPECT_EQ(1, back->getOpcode());
        EXPECT_EQ(out.getSize(), reader.getPosition());
    }
    // A short header is the reader's failure, the position unchanged.
    VrMemBlock cut = vrtest::fromHex("81fe00");
    VrMemReader reader(cut);
    std::shared_ptr<JWebSocketFrameHeader> none;
    EXPECT_EQ(VrError::eEnd, JWebSocketFrameHeader::parse(reader, none).getCode());
    EXPECT_EQ(0u, reader.getPosition());
}

TEST(JWebSocketParser, EdgeCaseTable) {
    // 1048576 is 0x100000, the largest payload the parser accepts.
    const std::string big(1048576, 'z');
    struct Case {
        std::string name;
        std::string input;
        bool binary;
        std::vector<std::string> calls;  // without source locations
    };
    // Expected lines hold the callback, fin or more, and the payload in hex, or its size after '#'
    // when it is long. An entry ending in ':' is matched as a prefix. In the reserved-bit rows
    // 0x82 gains 0x40, 0x20 or 0x10. An oversized length is refused from the header alone, with no
    // payload sent. Lengths in a longer form than needed are accepted, and a close payload of one
    // byte counts as no reason. After a violation the next frame is not reported.
    std::vector<Case> cases = {
        // RFC 6455 section 5.7: unmasked "Hello", fragmented, ping and pong.
        {"rfc single text", hex("810548656c6c6f"), false, {"data fin 48656c6c6f"}},
        {"rfc fragmented", hex("010348656c80026c6f"), false, {"data more 48656c", "cont fin 6c6f"}},
        {"rfc ping", hex("890548656c6c6f"), true, {"ping fin 48656c6c6f"}},
        {"rfc pong", hex("8a0548656c6c6f"), true, {"pong fin 48656c6c6f"}},
        {"rfc masked from server", hex("818537fa213d7f9f4d5158"), false,
         {"error 2025 Invalid header: received masked packet from the server"}},
        {"rfc 256 bytes", hex("827e0100") + std::string(256, 'q'), true, {"data fin #256:" }},
        {"rsv1", hex("c20161"), true, {"error 2025 Invalid header: reserved bits set without a negotiated extension"}},
        {"rsv2", hex("a20161"), true, {"error 2025 Invalid header: reserved bits set without a negotiated extension"}},
        {"rsv3", hex("920161"), true, {"error 2025 Invalid header: reserved bits set without a negotiated extension"}},
        {"control without fin", hex("0900"), true, {"error 2025 Invalid header: FIN bit not set for a control packet"}},
        {"ping length code 126", hex("897e007e"), true,
         {"error 2025 WebSocket control frames are limited to 125 bytes of payload"}},
        {"text in binary mode", hex("810161"), true, {"protocol 1003 2017 Textual data not supported"}},
        {"binary in text mode", hex("820161"), false, {"protocol 1003 2017 Binary data not supported"}},
        {"1 MiB accepted", hex("827f0000000000100000") + big, true, {"data fin #1048576:"}},
        {"1 MiB + 1 refused at its header", hex("827f0000000000100001"), true,
         {"error 2011 Invalid header: received packet whose size exceeds the operational limit"}},
        {"64-bit length with top bit", hex("827f8000000000000001"), true,
         {"error 2025 Invalid header: payload length with the most significant bit set"}},
        {"non-minimal 126", hex("827e0003616263"), true, {"data fin 616263"}},
        {"non-minimal 127", hex("827f0000000000000003616263"), true, {"data fin 616263"}},
        {"continuation in text mode unchecked", hex("8003ffffff"), false, {"cont fin ffffff"}},
        {"empty binary", hex("8200"), true, {"data fin "}},
        {"frame waits for its payload", hex("820561"), true, {}},
        {"close without payload", hex("8800"), true, {"closed 2001 WebSocket closed by peer with no close reason"}},
        {"close 1-byte payload", hex("880103"), true, {"closed 2001 WebSocket closed by peer with no close reason"}},
        {"violation stops the reading", hex("c20161") + hex("820162"), true,
         {"error 2025 Invalid header: reserved bits set without a negotiated extension"}},
    };
    // The opcodes left over from 0, 1, 2, 8, 9 and 10. Each input is two bytes, such as 83 00 for
    // opcode 3: FIN set and an empty payload.
    for (int op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        std::string name = "opcode " + std::to_string(op);
        cases.push_back({name, std::string{char(0x80 | op), 0}, true,
                         {"error 2025 Invalid header: invalid opcode [" + std::to_string(op) + "]"}});
    }
    for (const Case& c : cases) {
        for (bool oneByOne : {false, true}) {
            std::vector<std::string> got = parse(c.input, c.binary, oneByOne);
            // Stops the test on a differing count, since the loop below indexes both lists by the
            // same i.
            ASSERT_EQ(c.calls.size(), got.size()) << c.name << (oneByOne ? " byte by byte" : "");
            for (size_t i = 0; i < got.size(); ++i) {
                const std::string& want = c.calls[i];
                if (!want.empty() && want.back() == ':') {
                    EXPECT_EQ(0u, got[i].find(want)) << c.name << ": " << got[i];
                } else {
                    EXPECT_EQ(want, head(got[i])) << c.name;
                }
            }
        }
    }
}

TEST(JWebSocketParser, HeaderViolationsCarryTheirContext) {
    std::vector<std::string> got = parse(hex("c20161"), true);
    ASSERT_EQ(1u, got.size());
    // Searches the whole recorded line and not its head, because the context comes after the first
    // newline.
    EXPECT_NE(std::string::npos, got[0].find("Failed to parse frame header")) << got[0];
    got = parse(hex("827f0000000000100001"), true);
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].find("Error occurred")) << got[0];
}

TEST(JWebSocketParser, PythonFramesInOneFeedAndByteByByte) {
    // A fragmented message with a ping and a pong between its parts, which the protocol allows,
    // then a complete message of one zero byte and a close with 03e9, which is 1001. The payloads
    // need 7-bit, 16-bit and 64-bit lengths.
    std::vector<WsFrame> frames = {{2, false, "first "},        {9, true, "abc"},       {0, false, text(300)},
                                   {10, true, ""},              {0, true, text(70000)}, {9, true, ""},
                                   {2, true, std::string(1, '\0')}, {8, true, hex("03e9")}};
    std::string wire = vrtest::pythonEncode(frames);
    ASSERT_FALSE(wire.empty());
    std::vector<std::string> whole = parse(wire, true);
    ASSERT_EQ(frames.size(), whole.size());
    EXPECT_EQ("data more " + vrtest::toHex(std::string("first ")), whole[0]);
    EXPECT_EQ("ping fin 616263", whole[1]);
    EXPECT_EQ(0u, whole[2].find("cont more #300:"));
    EXPECT_EQ("pong fin ", whole[3]);
    EXPECT_EQ(0u, whole[4].find("cont fin #70000:"));
    EXPECT_EQ("ping fin ", whole[5]);
    EXPECT_EQ("data fin 00", whole[6]);
    EXPECT_EQ("closed 2035 WebSocket closed by peer with reason=1001", whole[7]);
    EXPECT_EQ(whole, parse(wire, true, true));
    // Cut in three uneven pieces.
    auto handler = std::make_shared<RecordingFrameHandler>();
    auto parser = std::make_shared<JWebSocketFrameParser>(true, handler);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(wire.data());
    // The first frame is 2 + 6 = 8 bytes, so this cut falls one byte before its end. The next, at
    // 4007, falls inside the 70000-byte payload, which starts at offset 329.
    parser->feed(p, 7);
    parser->feed(p + 7, 4000);
    parser->feed(p + 4007, wire.size() - 4007);
    EXPECT_EQ(whole, handler->calls);
    // The last frame was complete, so no bytes may be left waiting in the parser.
    EXPECT_EQ(0u, parser->getBufferedSize());
}

TEST(JWebSocketParser, CloseCodeTable) {
    struct Case {
        uint16_t code;
        VrResultCode result;
        const char* message;
    };
    // Codes without a result of their own, here 1004 to 1006 and 4000, fall back to 2001 with
    // "unexpected" in the message. The mapping is not one to one: 1002 and 1010 both give 2025.
    std::vector<Case> cases = {
        {1000, 2014, "WebSocket closed by peer with reason=1000"},
        {1001, 2035, "WebSocket closed by peer with reason=1001"},
        {1002, 2025, "WebSocket closed by peer with reason=1002"},
        {1003, 2017, "WebSocket closed by peer with reason=1003"},
        {1004, 2001, "WebSocket closed by peer with unexpected reason=1004"},
        {1005, 2001, "WebSocket closed by peer with unexpected reason=1005"},
        {1006, 2001, "WebSocket closed by peer with unexpected reason=1006"},
        {1007, 2034, "WebSocket closed by peer with reason=1007"},
        {1008, 2022, "WebSocket closed by peer with reason=1008"},
        {1009, 2033, "WebSocket closed by peer with reason=1009"},
        {1010, 2025, "WebSocket closed by peer with reason=1010"},
        {1011, 2020, "WebSocket closed by peer with reason=1011"},
        {4000, 2001, "WebSocket closed by peer with unexpected reason=4000"},
    };
    for (const Case& c : cases) {
        // Builds a four-byte unmasked close frame; for 1000 it is 88 02 03 e8.
        std::string frame = hex("8802") + std::string{char(c.code >> 8), char(c.code & 0xFF)};
        std::vector<std::string> got = parse(frame, true);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("closed " + std::to_string(c.result) + " " + c.message, got[0]);
        // The table function is also called directly, so it and the parser's path must agree on
        // each code.
        VrResult direct = webSocketCloseResult(c.code);
        EXPECT_EQ(c.result, direct.getCode());
    }
    // A reason text after the code does not change the result.
    std::vector<std::string> got = parse(hex("8805") + hex("03e8") + "bye", true);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("closed 2014 WebSocket closed by peer with reason=1000", got[0]);
}

TEST(JWebSocketParser, HandlerDroppingTheParserMidFeed) {
    // The handler releases the last reference to the parser from inside its call.
    struct Dropper : public RecordingFrameHandler {
        std::shared_ptr<JWebSocketFrameParser> parser;
        void onPing(const uint8_t* p, size_t n) override {
            // Records the ping before the reset, so the call is listed whatever the release leads
            // to.
            RecordingFrameHandler::onPing(p, n);
            parser.reset();
        }
    };
    auto handler = std::make_shared<Dropper>();
    handler->parser = std::make_shared<JWebSocketFrameParser>(true, handler);
    std::weak_ptr<JWebSocketFrameParser> watch = handler->parser;
    std::string wire = hex("8901aa") + hex("820162");
    // Feeds only the header 89 01. Without its payload byte the ping isn't reported yet, so the
    // handler still holds the parser after this call.
    handler->parser->feed(reinterpret_cast<const uint8_t*>(wire.data()), 2);
    // Taken and released at once, which leaves handler->parser as the only owner again.
    std::shared_ptr<JWebSocketFrameParser> keep = handler->parser;
    keep.reset();
    // The temporary from lock() owns the parser until the end of this statement. Byte aa completes
    // the ping and the handler drops its reference, yet the parser lives on to read 82 01 62 and
    // is destroyed only after feed returns. The weak pointer has therefore expired on the next
    // line, and both frames are recorded.
    watch.lock()->feed(reinterpret_cast<const uint8_t*>(wire.data()) + 2, wire.size() - 2);
    EXPECT_TRUE(watch.expired());
    ASSERT_EQ(2u, handler->calls.size());
    EXPECT_EQ("ping fin aa", handler->calls[0]);
    EXPECT_EQ("data fin 62", handler->calls[1]);
}

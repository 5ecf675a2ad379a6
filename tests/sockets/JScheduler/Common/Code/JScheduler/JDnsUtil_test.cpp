/*
 * Checks address parsing and printing, NAT64 mapping, and how JDnsUtil turns resolver answers into
 * lists, result codes and log lines. A fake resolver reads its next answer from the global g_seam
 * and writes back what it was asked, so a test sets g_seam first, makes the call, and then
 * inspects both. A capturing listener collects the log text for the tests that look at it. The
 * fixture resets all of this around each test; the localhost case at the end works without the
 * fixture and the fake.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "JDnsUtil.h"
#include "VrLog.h"
#include "VrLogInterfaces.h"
#include "VrLogger.h"
#include "VrLogCollapser.h"

using namespace sockets::jscheduler;

namespace {

// Stores log lines in a searchable form. The mutex covers both writing and searching, so a message
// logged on another thread cannot disturb has().
class CaptureListener : public ILogListener {
public:
    void onLog(vrint32 level, const char*, const char*, const char*, const char* function, const char*,
               const char* message) override {
        std::lock_guard<std::mutex> lock(_mutex);
        // Joined as level|function|message, with null parts left empty: a level 1 message without
        // a function begins with "1||".
        lines.push_back(std::to_string(level) + "|" + (function ? function : "") + "|" + (message ? message : ""));
    }
    bool has(const std::string& part) {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    std::mutex _mutex;
};

// What the seam answers next, and how often it was asked.
struct SeamState {
    // Any nonzero value is returned as the resolver's error, and the records are then ignored.
    int error = 0;
    std::vector<sockaddr_storage> records;
    int calls = 0;
    std::string lastHost;
    // Both stay at -1 when no lookup came or when it came without hints, which keeps that apart
    // from a real value of 0.
    int lastSocktype = -1;
    int lastFlags = -1;
} g_seam;

// Notes the request before choosing the answer, so failing lookups are counted and recorded as
// well.
int fakeLookup(const char* node, const char*, const struct addrinfo* hints, struct addrinfo** result) {
    ++g_seam.calls;
    g_seam.lastHost = node ? node : "";
    g_seam.lastSocktype = hints ? hints->ai_socktype : -1;
    g_seam.lastFlags = hints ? hints->ai_flags : -1;
    *result = NULL;
    if (g_seam.error != 0) return g_seam.error;
    // Points at the link to fill next, first the caller's result and then the last node's ai_next.
    // This keeps the order of the records, and no records means success with a null list.
    struct addrinfo** tail = result;
    for (const sockaddr_storage& ss : g_seam.records) {
        struct addrinfo* ai = new struct addrinfo();
        ai->ai_family = ss.ss_family;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addrlen = ss.ss_family == AF_INET    ? sizeof(sockaddr_in)
                         : ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                    : sizeof(sockaddr);
        // A whole sockaddr_storage is allocated whatever the family, so fakeRelease can delete
        // each address as that one type.
        ai->ai_addr = reinterpret_cast<sockaddr*>(new sockaddr_storage(ss));
        *tail = ai;
        tail = &ai->ai_next;
    }
    return 0;
}

void fakeRelease(struct addrinfo* list) {
    while (list) {
        struct addrinfo* next = list->ai_next;
        delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
        delete list;
        list = next;
    }
}

// Cleared first, so that the port and the unused bytes are zero. The text must be a valid literal,
// as the conversion result is not checked.
sockaddr_storage v4Record(const char* text) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return ss;
}

sockaddr_storage v6Record(const char* text) {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in6->sin6_addr);
    return ss;
}

// Neither IPv4 nor IPv6, for checking that such a record is passed over without spoiling the rest
// of the answer.
sockaddr_storage otherRecord() {
    sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_family = AF_UNIX;
    return ss;
}

class JDnsUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from default values, since g_seam is global and would carry counts and answers
        // over from the previous test.
        g_seam = SeamState();
        JDnsUtil::setResolver(fakeLookup, fakeRelease);
        // This belongs to the shared logger instance and would outlast the test, so TearDown turns
        // it on again.
        VrLogger::getInstance().getCollapser()->setEnabled(false);
        _capture = std::make_shared<CaptureListener>();
        vrLogRemoveListener();
        vrLogSetListener(_capture);
    }
    void TearDown() override {
        vrLogRemoveListener();
        VrLogger::getInstance().getCollapser()->setEnabled(true);
        JDnsUtil::setResolver(NULL, NULL);
    }
    std::shared_ptr<CaptureListener> _capture;
};

std::string v4Text(IPV4 ip) { return JDnsUtil::ipv4ToString(ip).c_str(); }
std::string v6Text(const IPV6& ip) { return JDnsUtil::ipv6ToString(ip).c_str(); }

}  // namespace

// Printing gives one normal form: "2001:DB8::1" and the fully written address both come out as
// "2001:db8::1". Names, an octet of 256, a second "::" and a bracketed address belong to neither
// family.
TEST_F(JDnsUtilTest, NumericAddressesParseAndPrint) {
    struct Case {
        const char* text;
        int family;  // 4, 6 or 0 (neither)
        const char* printed;
    } cases[] = {
        {"127.0.0.1", 4, "127.0.0.1"},
        {"10.1.2.3", 4, "10.1.2.3"},
        {"255.255.255.255", 4, "255.255.255.255"},
        {"::1", 6, "::1"},
        {"2001:DB8::1", 6, "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 6, "2001:db8::1"},
        {"::ffff:192.0.2.1", 6, "::ffff:192.0.2.1"},
        {"fe80::1:2:3:4", 6, "fe80::1:2:3:4"},
        {"localhost", 0, ""},
        {"example.invalid", 0, ""},
        {"256.1.1.1", 0, ""},
        {"1.2.3.4.5", 0, ""},
        {"2001:db8::1::2", 0, ""},
        {"[::1]", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // For the checking functions a text that is no address is a regular eNo answer, while the
        // parsing functions below report the same text as an eBadFormat error.
        EXPECT_EQ(JDnsUtil::isIpv4Address(c.text).getCode(), c.family == 4 ? VrStatus::eYes : VrStatus::eNo);
        EXPECT_EQ(JDnsUtil::isIpv6Address(c.text).getCode(), c.family == 6 ? VrStatus::eYes : VrStatus::eNo);
        EXPECT_EQ(JDnsUtil::isIpAddress(VrString(c.text)).getCode(), c.family ? VrStatus::eYes : VrStatus::eNo);
        IPV4 v4 = 0xdeadbeef;
        IPV6 v6;
        VrResult r4 = JDnsUtil::parseIpv4Address(c.text, v4);
        VrResult r6 = JDnsUtil::parseIpv6Address(VrString(c.text), v6);
        if (c.family == 4) {
            EXPECT_EQ(r4.getCode(), VrError::eNoError);
            EXPECT_EQ(v4Text(v4), c.printed);
        } else {
            EXPECT_EQ(r4.getCode(), VrError::eBadFormat);
            EXPECT_NE(std::string(r4.getMessage()).find("Not an IPv4 address"), std::string::npos);
        }
        if (c.family == 6) {
            EXPECT_EQ(r6.getCode(), VrError::eNoError);
            EXPECT_EQ(v6Text(v6), c.printed);
        } else {
            EXPECT_EQ(r6.getCode(), VrError::eBadFormat);
            EXPECT_NE(std::string(r6.getMessage()).find("Not an IPv6 address"), std::string::npos);
        }
    }
    EXPECT_EQ(g_seam.calls, 0);
}

TEST_F(JDnsUtilTest, AddressesAreInNetworkByteOrder) {
    IPV4 v4 = 0;
    ASSERT_EQ(JDnsUtil::parseIpv4Address("192.0.2.33", v4).getCode(), VrError::eNoError);
    // Read byte by byte, so the check does not depend on the byte order of the host: the first
    // octet, 192, must be at the lowest address.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&v4);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], 33);
    IPV6 v6;
    ASSERT_EQ(JDnsUtil::parseIpv6Address("2001:db8::ff", v6).getCode(), VrError::eNoError);
    EXPECT_EQ(v6.bytes[0], 0x20);
    EXPECT_EQ(v6.bytes[1], 0x01);
    EXPECT_EQ(v6.bytes[15], 0xff);
}

TEST_F(JDnsUtilTest, EmptyTexts) {
    IPV4 v4;
    IPV6 v6;
    // Null and "" must behave alike. The checking functions answer eBadFormat and the parsing
    // functions eBadParameter, so callers can meet two different codes for the same empty input.
    for (const char* text : {static_cast<const char*>(NULL), ""}) {
        VrResult check = JDnsUtil::isIpv4Address(text);
        EXPECT_EQ(check.getCode(), VrError::eBadFormat);
        EXPECT_NE(std::string(check.getMessage()).find("Empty name to check"), std::string::npos);
        EXPECT_EQ(JDnsUtil::isIpv6Address(text).getCode(), VrError::eBadFormat);
        EXPECT_EQ(JDnsUtil::isIpAddress(text).getCode(), VrError::eBadFormat);
        VrResult parse = JDnsUtil::parseIpv4Address(text, v4);
        EXPECT_EQ(parse.getCode(), VrError::eBadParameter);
        EXPECT_NE(std::string(parse.getMessage()).find("Empty name to parse"), std::string::npos);
        EXPECT_EQ(JDnsUtil::parseIpv6Address(text, v6).getCode(), VrError::eBadParameter);
    }
    // Filled beforehand to show that even a refused call empties both lists.
    TIpv4List l4{1, 2};
    TIpv6List l6(1);
    EXPECT_EQ(JDnsUtil::ipFromString("", l4, l6).getCode(), VrError::eBadParameter);
    EXPECT_TRUE(l4.empty());
    EXPECT_TRUE(l6.empty());
    EXPECT_EQ(JDnsUtil::ipFromString(VrString(""), l4, l6).getCode(), VrError::eBadParameter);
    EXPECT_TRUE(_capture->has("2|"));
    EXPECT_TRUE(_capture->has("empty host name"));
    EXPECT_EQ(g_seam.calls, 0);
}

TEST_F(JDnsUtilTest, Nat64) {
    struct Case {
        const char* v4;
        const char* v6;
    } cases[] = {
        {"192.0.2.33", "64:ff9b::c000:221"},  // RFC 6052 section 2.4
        {"0.0.0.0", "64:ff9b::"},
        {"255.255.255.255", "64:ff9b::ffff:ffff"},
        {"10.1.2.3", "64:ff9b::a01:203"},
    };
    for (const Case& c : cases) {
        IPV4 v4 = 0;
        ASSERT_EQ(JDnsUtil::parseIpv4Address(c.v4, v4).getCode(), VrError::eNoError);
        IPV6 nat = JDnsUtil::makeNat64Address(v4);
        EXPECT_EQ(v6Text(nat), c.v6);
        IPV6 parsed;
        ASSERT_EQ(JDnsUtil::parseIpv6Address(c.v6, parsed).getCode(), VrError::eNoError);
        // Compares the addresses themselves too, so the test does not rest on the printing
        // function alone.
        EXPECT_TRUE(parsed == nat);
    }
}

TEST_F(JDnsUtilTest, LiteralsAskNoResolver) {
    TIpv4List l4;
    TIpv6List l6;
    ASSERT_EQ(JDnsUtil::ipFromString("10.1.2.3", l4, l6).getCode(), VrError::eNoError);
    ASSERT_EQ(l4.size(), 1u);
    EXPECT_EQ(v4Text(l4[0]), "10.1.2.3");
    EXPECT_TRUE(l6.empty());
    // Uses the same lists again: the IPv4 entry of the first call has to be gone, because a call
    // replaces the contents and does not append.
    ASSERT_EQ(JDnsUtil::ipFromString(VrString("::1"), l4, l6).getCode(), VrError::eNoError);
    EXPECT_TRUE(l4.empty());
    ASSERT_EQ(l6.size(), 1u);
    EXPECT_EQ(v6Text(l6[0]), "::1");
    EXPECT_EQ(g_seam.calls, 0);
    EXPECT_FALSE(_capture->has("DNS lookup for"));
}

TEST_F(JDnsUtilTest, ResolverErrorTable) {
    struct Case {
        int error;
        VrResultCode code;
    } cases[] = {
        {EAI_AGAIN, VrError::eBusy},          {EAI_BADFLAGS, VrError::eBadParameter},
        {EAI_FAMILY, VrError::eBadParameter}, {EAI_SOCKTYPE, VrError::eBadParameter},
        {EAI_MEMORY, VrError::eNoMemory},     {EAI_NONAME, VrError::eNotFound},
        {EAI_SERVICE, VrError::eNotFound},    {EAI_FAIL, VrError::eUnexpected},
        {EAI_NODATA, VrError::eUnexpected},   {EAI_SYSTEM, VrError::eUnexpected},
        {EAI_ADDRFAMILY, VrError::eUnexpected}, {EAI_OVERFLOW, VrError::eUnexpected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        g_seam.error = c.error;
        TIpv4List l4{7};
        TIpv6List l6(2);
        VrResult r = JDnsUtil::ipFromString("host.example", l4, l6);
        EXPECT_EQ(r.getCode(), c.code);
        // Searching with rfind from position 0 can match only at the start, so this is a prefix
        // test. The text after "at " is not compared.
        EXPECT_EQ(std::string(r.getMessage()).rfind("DNS resolution for \"host.example\" failed at ", 0), 0u)
            << r.getMessage();
        EXPECT_TRUE(l4.empty());
        EXPECT_TRUE(l6.empty());
        // Preset to 99 to show that a failing call still writes 0. The wrapper keeps the
        // resolver's code and changes only the message.
        IPV4 first = 99;
        VrResult wrapped = JDnsUtil::resolveFirstIpv4("host.example", first);
        EXPECT_EQ(wrapped.getCode(), c.code);
        EXPECT_NE(std::string(wrapped.getMessage()).find("Error occurred"), std::string::npos);
        EXPECT_EQ(first, 0u);
    }
    // Asking for stream sockets keeps getaddrinfo from listing an address once per socket type.
    // AI_ADDRCONFIG leaves out address families the host has no address configured for.
    EXPECT_EQ(g_seam.lastSocktype, SOCK_STREAM);
    EXPECT_TRUE(g_seam.lastFlags & AI_ADDRCONFIG);
    EXPECT_TRUE(_capture->has("1||DNS lookup for \"host.example\""));
}

TEST_F(JDnsUtilTest, RecordsKeepOrderAndDuplicates) {
    g_seam.records = {v6Record("2001:db8::2"), v4Record("192.0.2.7"), otherRecord(), v4Record("192.0.2.1"),
                      v4Record("192.0.2.7"), v6Record("2001:db8::1")};
    TIpv4List l4;
    TIpv6List l6;
    ASSERT_EQ(JDnsUtil::ipFromString("multi.example", l4, l6).getCode(), VrError::eNoError);
    ASSERT_EQ(l4.size(), 3u);
    EXPECT_EQ(v4Text(l4[0]), "192.0.2.7");
    EXPECT_EQ(v4Text(l4[1]), "192.0.2.1");
    EXPECT_EQ(v4Text(l4[2]), "192.0.2.7");
    ASSERT_EQ(l6.size(), 2u);
    EXPECT_EQ(v6Text(l6[0]), "2001:db8::2");
    EXPECT_EQ(v6Text(l6[1]), "2001:db8::1");
    EXPECT_EQ(g_seam.lastHost, "multi.example");

    IPV4 first = 0;
    ASSERT_EQ(JDnsUtil::resolveFirstIpv4(VrString("multi.example"), first).getCode(), VrError::eNoError);
    EXPECT_EQ(v4Text(first), "192.0.2.7");
}

// A lookup that succeeds without a usable address has its own code, eUnknownHost, whether it
// brought records of another family or none.
TEST_F(JDnsUtilTest, NoUsableRecords) {
    g_seam.records = {otherRecord()};
    TIpv4List l4;
    TIpv6List l6;
    VrResult r = JDnsUtil::ipFromString("odd.example", l4, l6);
    EXPECT_EQ(r.getCode(), VrNetworkError::eUnknownHost);
    EXPECT_EQ(std::string(r.getMessage()).rfind("No IP addresses found for \"odd.example\" at ", 0), 0u);
    g_seam.records.clear();
    EXPECT_EQ(JDnsUtil::ipFromString("none.example", l4, l6).getCode(), VrNetworkError::eUnknownHost);
}

// Having no IPv4 address is not an error here, so a caller must test the address for 0 and not
// only the result code.
TEST_F(JDnsUtilTest, FirstIpv4OfAnIpv6OnlyName) {
    g_seam.records = {v6Record("2001:db8::5")};
    IPV4 first = 1234;
    EXPECT_EQ(JDnsUtil::resolveFirstIpv4("v6only.example", first).getCode(), VrError::eNoError);
    EXPECT_EQ(first, 0u);
}

// The single byte e9 is Latin-1 for an accented e. The log holds its UTF-8 form c3 a9, so a host
// name in raw bytes still gives valid log text.
TEST_F(JDnsUtilTest, HostBytesAreLoggedAsLatin1) {
    g_seam.records = {v4Record("192.0.2.9")};
    TIpv4List l4;
    TIpv6List l6;
    ASSERT_EQ(JDnsUtil::ipFromString("caf\xe9.example", l4, l6).getCode(), VrError::eNoError);
    EXPECT_TRUE(_capture->has("DNS lookup for \"caf\xc3\xa9.example\""));
}

// Needs a machine that can resolve localhost. Either family will do, as the setup differs between
// hosts.
TEST(JDnsUtilSystem, LocalhostResolves) {
    JDnsUtil::setResolver(NULL, NULL);
    TIpv4List l4;
    TIpv6List l6;
    VrResult r = JDnsUtil::ipFromString("localhost", l4, l6);
    ASSERT_EQ(r.getCode(), VrError::eNoError) << r.getMessage();
    EXPECT_FALSE(l4.empty() && l6.empty());
    // One stream record per address, not one per socket type.
    for (size_t i = 0; i < l4.size(); ++i)
        for (size_t j = i + 1; j < l4.size(); ++j) EXPECT_NE(l4[i], l4[j]);
}

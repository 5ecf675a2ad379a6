// The stored command line and the option map parsed from it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "VrLogCaptureTestUtil.h"

namespace {

std::map<std::string, std::string> optionsOf(const VrQueryString& options) {
    std::map<std::string, std::string> out;
    for (const auto& pair : options.getParameters()) out[pair.first.c_str()] = pair.second.c_str();
    return out;
}

TEST(CommandLine, ParsesOptionsFromText) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> options;
    } cases[] = {
        {"", {}},
        {"  \"File=/a b&Env=rc\"", {{"File", "/a b"}, {"Env", "rc"}}},
        {"\n\r\t File=/x", {{"File", "/x"}}},
        {"File=a=b", {{"File", "a=b"}}},
        {"File=/a&File=/b", {{"File", "/b"}}},
        {"File=/a&junk&Env=live", {{"File", "/a"}, {"Env", "live"}}},
        {"File=/a  ", {{"File", "/a  "}}},
        {"File=/a Env=rc", {{"File", "/a Env=rc"}}},
        {"Env=&=x", {{"Env", ""}, {"", "x"}}},
        {"\"\"File=/q\"\"", {{"File", "/q"}}},
        {"File=\"/in quotes\"", {{"File", "\"/in quotes"}}},
        {"&&", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        VrQueryString options;
        options.update("Stale=1", false);
        parseCommandLine(options, c.text);
        EXPECT_EQ(c.options, optionsOf(options)) << "text: [" << c.text << "]";
    }
}

TEST(CommandLine, PieceWithoutEqualsIsSkippedWithDebugLine) {
    vrtest::LogCapture log;
    VrQueryString options;
    parseCommandLine(options, "junk&File=/a");
    EXPECT_EQ((std::map<std::string, std::string>{{"File", "/a"}}), optionsOf(options));
    EXPECT_TRUE(log.has(0, "void VrQueryString::update(const VrString &, bool) - Search for = in query key-value pair "
                           "failed (junk)"));
}

TEST(CommandLine, StoredArgumentsJoinWithOneBlank) {
    storeCommandLine(0, NULL);
    EXPECT_STREQ("", getStoredCommandLine());
    VrQueryString options;
    parseCommandLine(options, NULL);
    EXPECT_EQ(VrStatus::eYes, options.isEmpty());

    // Two arguments make one option: blanks do not separate options.
    const char* two[] = {"File=/a", "Env=rc"};
    storeCommandLine(2, two);
    EXPECT_STREQ("File=/a Env=rc", getStoredCommandLine());
    parseCommandLine(options, NULL);
    EXPECT_EQ((std::map<std::string, std::string>{{"File", "/a Env=rc"}}), optionsOf(options));

    const char* one[] = {"File=/a b&Env=rc"};
    storeCommandLine(1, one);
    parseCommandLine(options, NULL);
    EXPECT_EQ((std::map<std::string, std::string>{{"File", "/a b"}, {"Env", "rc"}}), optionsOf(options));

    // A later store replaces the text; an explicit text is parsed instead of the stored one.
    const char* blanks[] = {"", " x", ""};
    storeCommandLine(3, blanks);
    EXPECT_STREQ("  x ", getStoredCommandLine());
    parseCommandLine(options, "Env=stage");
    EXPECT_EQ((std::map<std::string, std::string>{{"Env", "stage"}}), optionsOf(options));
    storeCommandLine(0, NULL);
}

}  // namespace

/*
 * Writes the demo log with a frozen clock and compares the whole file, byte for byte, with a text
 * built here. The clock is set before the first line is logged and reset before the comparison, as
 * the formatter keeps it for the whole process.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "../../tools/VrLogDemo.h"
#include "VrLogFormatter.h"
#include "VrTestSupport.h"

namespace {

void fixedClock(struct timeval* now)
{
    now->tv_sec = 1641013200;  // 2022-01-01 05:00:00 UTC
    now->tv_usec = 42000;
}

TEST(LogDemo, WritesTheExactFile)
{
    VrLogFormatter::setClock(&fixedClock);
    vrtest::TempDir dir;
    std::string path = dir.file("demo.log");
    ASSERT_TRUE(logdemo::writeDemoLog(path.c_str()));
    VrLogFormatter::setClock(NULL);

    // 05:00 UTC less the eight hours of PST is 21:00 on the day before, and 42000 microseconds
    // show as .042.
    const std::string ts = "2021-12-31 21:00:00.042 PST ";
    // The file starts with the UTF-8 byte order mark. The refused line is written once and its 3
    // repeats collapse into a count, which makes the 4 attempts of the line after. kWrapLine
    // supplies the source line, so edits to the demo header need no new number here.
    const std::string expected =
        "\xEF\xBB\xBF" +
        ts + "i: [logdemo] <main> Log demo starting\n" +
        ts + "d: [logdemo] <main> Debug record logged before debug is switched on\n" +
        ts + "W: [logdemo] <main> {Demo} bool writeDemoLog(const char*) - Warning with function and component\n" +
        ts + "E: [logdemo] <main> {Demo} Connection refused, retrying\n" +
        ts + "E: [logdemo] <main> {Demo} The last log message in this thread was repeated 3 time(s)\n"
             "\t\"Connection refused, retrying\"\n" +
        ts + "i: [logdemo] <main> {Demo} Connected after 4 attempts\n" +
        ts + "E: [logdemo] <main> Loading settings failed\n"
             "\t(2008) \"VrError::eNotFound\"\n"
             "\tFile \"settings.json\" not found\n"
             "\tError returned at , vrlogdemo.h:" + std::to_string(logdemo::kWrapLine) + "\n" +
        ts + "[logdemo] <main> Line without a level letter\n" +
        ts + "C: [logdemo] <main> Assertion failure at , demo.cpp:1. shown as critical\n";
    EXPECT_EQ(expected, vrtest::readFile(path));
}

}  // namespace

/*
 * Checks the header list of a call without sending anything. A new call already holds its
 * User-Agent entry; addHeader then either overwrites the value of an entry with the same name or
 * appends a new one, so order follows first insertion.
 */
#include <gtest/gtest.h>

#include "RESTCall.h"

namespace {

std::vector<std::pair<std::string, std::string>> headersOf(const RESTCall& call) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : call.getHeaders()) out.emplace_back(h.first.c_str(), h.second.c_str());
    return out;
}

TEST(RESTCallTest, UserAgentFirstAndAHeaderAddedTwiceIsOneEntry) {
    RESTCall call(1);
    EXPECT_EQ(1u, call.getMethodCode());
    call.addHeader("Content-type", "text/plain");
    call.addHeader("Content-type", "application/json");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"User-Agent", "Quorvane/8.36.2.10982 (MacOSX)"}, {"Content-type", "application/json"}};
    EXPECT_EQ(expected, headersOf(call));
}

// Matching is case-sensitive, so content-type becomes a fourth entry beside Content-type.
// Replacing User-Agent changes its value but leaves it in first place.
TEST(RESTCallTest, NamesAreMatchedExactlyAndReplacedInPlace) {
    RESTCall call(2);
    call.addHeader("Content-type", "application/zip");
    call.addHeader("X-Trace", "1");
    call.addHeader("content-type", "other");
    call.addHeader("User-Agent", "Replaced/1.0");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"User-Agent", "Replaced/1.0"}, {"Content-type", "application/zip"}, {"X-Trace", "1"}, {"content-type", "other"}};
    EXPECT_EQ(expected, headersOf(call));
}

}  // namespace

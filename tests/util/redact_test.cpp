#include "util/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::util {
namespace {

TEST(RedactForLog, CountsCharactersAndHashesBytes) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "len=0 h=84222325"},
        {"a", "len=1 h=8601ec8c"},
        {"foobar", "len=6 h=f73967e8"},
        // One character of three UTF-8 bytes: counted once, hashed over all three.
        {"中", "len=1 h=678a02d4"},
        {"中a", "len=2 h=ef82998f"},
        // A stray byte counts as one character and still reaches the hash.
        {std::string("a\xff"), "len=2 h=b544c769"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_for_log(c.text), c.expected) << c.text;
    }
}

TEST(RedactForLog, OneByteChangesTheHashButNotTheShape) {
    auto a = redact_for_log("今天好累");
    auto b = redact_for_log("今天好果");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, 6), "len=4 ");
    EXPECT_EQ(b.substr(0, 6), "len=4 ");
    EXPECT_EQ(a.size(), std::string("len=4 h=").size() + 8);
}

TEST(Sha256Fingerprint, FirstFourDigestBytesOfLabelZeroValue) {
    EXPECT_EQ(sha256_fingerprint("orvane-test-label", "secret"), "a651cb4a");
    EXPECT_EQ(sha256_fingerprint("orvane-test-label", ""), "c7c1eeba");
    EXPECT_EQ(sha256_fingerprint("other-label", "secret"), "5b7f5923");

    const std::vector<std::uint8_t> bytes = {'s', 'e', 'c', 'r', 'e', 't'};
    EXPECT_EQ(sha256_fingerprint("orvane-test-label", std::span<const std::uint8_t>(bytes)), "a651cb4a");
}

}  // namespace
}  // namespace orvane::util

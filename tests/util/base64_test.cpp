#include "util/base64.h"

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    for (std::size_t n : {0, 1, 2, 3, 4, 255, 256}) {
        const std::string part = bytes.substr(0, n);
        const std::string text = base64_encode(part);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(std::string(back->begin(), back->end()), part);
    }
    EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
}

TEST(Base64, RefusesAnythingButStrictPaddedStandardBase64) {
    const struct {
        std::string_view text;
        std::string_view error;
    } cases[] = {
        {"QQ", "invalid Base64 length 2: padding missing"},
        {"QUJDRA", "invalid Base64 length 6: padding missing"},
        {"QQ=", "invalid Base64 length 3: padding missing"},
        {"QUJ$", "invalid Base64 symbol 0x24 at offset 3"},
        {"QU-_", "invalid Base64 symbol 0x2d at offset 2"},
        {"QU JD", "invalid Base64 symbol 0x20 at offset 2"},
        {"Q===", "invalid Base64 padding at offset 1"},
        {"QR==", "invalid Base64 padding at offset 2"},  // non-zero trailing bits
        {"QQ==QQ==", "invalid Base64: data after the padding at offset 4"},
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace orvane::util

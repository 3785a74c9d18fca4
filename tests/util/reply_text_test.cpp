#include "util/reply_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

using Bubbles = std::vector<std::string>;

TEST(SplitBubbles, Table) {
    struct Case {
        std::string text;
        Bubbles want;
    };
    const std::vector<Case> cases = {
        {"你吃饭了吗？我刚吃完\n下午去散步", {"你吃饭了吗？", "我刚吃完", "下午去散步"}},
        {"真的吗?!  太好了！！\t好。", {"真的吗?!", "太好了！！", "好。"}},
        {"！？！", {"！？！"}},
        {"!!开心", {"!!", "开心"}},
        {"好的。嗯，行吧…~", {"好的。嗯，行吧…~"}},
        {"第一行\r\n第二行？\r\n\r\n", {"第一行", "第二行？"}},
        {"\n  \n\t\r\n\u3000\n", {}},
        {"", {}},
        {"  前面有空白  ", {"前面有空白"}},
        {"a ! b", {"a !", "b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_bubbles(c.text), c.want) << c.text;
    }
}

TEST(SplitBubbles, KeepsAtMostEight) {
    std::string text;
    for (int i = 1; i <= 10; ++i) {
        text += "第" + std::to_string(i) + "句\r\n";
    }
    const Bubbles bubbles = split_bubbles(text);
    ASSERT_EQ(bubbles.size(), 8u);
    EXPECT_EQ(bubbles[6], "第7句");
    EXPECT_EQ(bubbles[7], "第8句\n第9句\n第10句");

    EXPECT_EQ(split_bubbles("1\n2\n3\n4\n5\n6\n7\n8").size(), 8u);
    EXPECT_EQ(split_bubbles("1\n2\n3\n4\n5\n6\n7\n8").back(), "8");
    EXPECT_EQ(split_bubbles("a?b?c?d?e?f?g?h?i").back(), "h?\ni");
}

TEST(StripAngleTags, Table) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"a<br>b<br />c<br/>d", "a\nb\ncd"},
        {"<p>一</p><DIV class=\"x\">二</Div>", "\n一\n\n二\n"},
        {"<b>粗</b><span style='a'>体</span>", "粗体"},
        {"1 < 2 and 3", "1 < 2 and 3"},
        {"a<b", "a<b"},
        {"x<<br>y", "xy"},  // the tag is "<br"
        {"a\n\n\n\n\nb", "a\n\nb"},
        {"<br><br><br><br><br>", "\n\n"},
        {"a\n \n\n\nb", "a\n \n\nb"},
        {"<  br>x</ P >", "\nx\n"},
        {"<pre>x<param>", "x"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strip_angle_tags(c.text), c.want) << c.text;
    }
}

TEST(IsMutterOnly, Table) {
    struct Case {
        const char* json;
        bool want;
    };
    const std::vector<Case> cases = {
        {R"([{"id":"1","type":"function","function":{"name":"mutter","arguments":"{}"}}])", true},
        {R"([{"function":{"name":"mutter"}},{"function":{"name":"mutter"}}])", true},
        {R"([{"function":{"name":"mutter"}},{"function":{"name":"set_timer"}}])", false},
        {R"([{"function":{"name":"Mutter"}}])", false},
        {R"([{"function":{}}])", false},
        {R"([{"name":"mutter"}])", false},
        {R"([{"function":{"name":["mutter"]}}])", false},
        {R"([{"function":"mutter"}])", false},
        {R"(["mutter"])", false},
        {"[]", false},
        {R"({"function":{"name":"mutter"}})", false},
        {"", false},
        {"[{", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_mutter_only(c.json), c.want) << c.json;
    }
}

}  // namespace
}  // namespace orvane::util

// mutter: a murmur that pops up as a small bubble on the desktop companion
// window for a few seconds and is neither stored in the chat nor sent to the
// user. The chat reply round shows the bubble and ends its loop; the query
// step only answers the call, always with the same text.

#include <memory>

#include "tools/catalog.h"
#include "tools/query_tool.h"

namespace orvane::tools {

namespace {

constexpr std::string_view kMutterAnswer =
    "（嘟囔只在桌面冒个小气泡，TA "
    "看不见、听不见，不会发生任何事，也不改变你正在做什么——别把这句嘟囔当成你已经做"
    "完的事，你该干嘛还在干嘛。）";

constexpr std::string_view kMutterDescription =
    "桌面嘟囔气泡：放那些「不会发在聊天记录里」的话——心里偷着乐的内心戏、嘴硬背后的另一面、碎碎念、小抱怨、没"
    "忍住"
    "漏出来的半句、自言自语、一下子的小情绪。两个通道不一样：聊天正文会发进微信聊天里；嘟囔只在桌面上冒个小气"
    "泡，"
    "几秒就散，不进聊天记录，也不会提醒 TA。判断标准：这句话让 TA "
    "在聊天里看到合不合适？合适就写进聊天正文；不该让 "
    "TA 看见、说不出口的，才用这个工具。\n"
    "规则：不超过 20 "
    "字，第一人称，不写动作、神态、外貌，不用第三人称描写。每次回复最多一次，宁可不用也别硬凑。它必"
    "须是你最后一个工具调用：一嘟囔这一轮就结束，系统不会再给你开口的机会，所以拍照、定时、状态这些工具要先调"
    "，想说"
    "的话要全部写在调用 mutter 那一轮的聊天正文里。\n"
    "素材只来自你自己的世界和感受（卡住的线稿、调错的颜色、楼下的猫、下雨、光线、自己累了饿了），绝不拿 TA "
    "的举动"
    "侧面点评（比如嘀咕 TA 怎么还不睡、又在刷手机）——那是变相查岗。嘟囔是你在过自己的日子，不是演给 TA "
    "看的背景音"
    "。\n"
    "（这个工具取代了以前在聊天正文里用括号写内心戏的做法。）";

constexpr std::string_view kMutterTextDescription =
    "嘟囔的那句短心里话（≤ 20 "
    "字）。例：「嘴角压不住」「哼，才没有很高兴」。第一人称，不放动作/神态/第三人称描写。";

class MutterTool final : public QueryTool {
public:
    std::string_view name() const override { return "mutter"; }

    std::optional<QueryReply> answer(const nlohmann::json& /*arguments*/,
                                     const QueryContext& /*context*/) const override {
        return QueryReply{std::string(kMutterAnswer), std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["text"] = typed_property("string", kMutterTextDescription);
        return function_entry(name(), kMutterDescription, object_schema(std::move(properties), {"text"}));
    }
};

}  // namespace

std::unique_ptr<QueryTool> make_mutter_tool() {
    return std::make_unique<MutterTool>();
}

}  // namespace orvane::tools

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "expression/decision.h"
#include "expression/request.h"
#include "expression_fixture.h"
#include "util/random.h"

namespace orvane::expression {
namespace {

using nlohmann::json;
using test::tool_call;

constexpr ExpressChannel kSayAmbientMessage[] = {ExpressChannel::Ambient, ExpressChannel::Say,
                                                 ExpressChannel::Message};

ExpressDecision parse(const json& calls, std::string_view text = "",
                      std::span<const ExpressChannel> offered = kSayAmbientMessage) {
    return parse_express_call(calls.is_null() ? "" : calls.dump(), text, offered);
}

const std::string kChannelFeedbackMessage =
    "你选的 channel=\"message\"这一轮不可用；请从【通道状态】里标可用的通道中重新选，或者 stay_silent。";

TEST(ExpressDecisionTest, FallbackAndSilenceRules) {
    constexpr ExpressChannel kSayOnly[] = {ExpressChannel::Say};
    struct Case {
        const char* name;
        json calls;
        std::string text;
        std::vector<ExpressChannel> offered;
        bool silent;
        std::string body;    // text, or silence reason when silent
        std::string reason;  // when not silent
    };
    const std::vector<Case> cases = {
        {"quoted plain text", nullptr, "  \"早呀\"  ", {kSayOnly[0]}, false, "早呀", "兜底：模型直出正文"},
        {"quotes and blanks only", nullptr, " \"\" ", {kSayOnly[0]}, true, "没有可用通道或模型未给决定", ""},
        {"no channel offered", nullptr, "早呀", {}, true, "没有可用通道或模型未给决定", ""},
        {"not an array", json{{"a", 1}}, "嗯", {ExpressChannel::Ambient}, false, "嗯", "兜底：模型直出正文"},
        {"stay_silent without arguments",
         json::array({tool_call("stay_silent", json::object())}),
         "",
         {},
         true,
         "模型选择沉默",
         ""},
        {"stay_silent with empty because",
         json::array({tool_call("stay_silent", {{"because", ""}})}),
         "",
         {},
         true,
         "",
         ""},
        {"blank text alone",
         json::array({tool_call("express", {{"channel", "say"}, {"text", "  "}})}),
         "",
         {kSayOnly[0]},
         true,
         "工具调用有问题，需要根据系统返回的原因重判",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpressDecision decision = parse(c.calls, c.text, c.offered);
        EXPECT_EQ(decision.silent, c.silent);
        if (c.silent) {
            EXPECT_EQ(decision.silence_reason, c.body);
        } else {
            EXPECT_EQ(decision.text, c.body);
            EXPECT_EQ(decision.reason, c.reason);
            EXPECT_EQ(decision.intent, ExpressIntent::Chat);
        }
    }
}

TEST(ExpressDecisionTest, RejectedCallFeedbackGoesWithTheNextAcceptedOne) {
    constexpr ExpressChannel kSay[] = {ExpressChannel::Say};
    ExpressDecision decision =
        parse(json::array({tool_call("express", {{"channel", "message"}, {"text", "在吗"}}),
                           tool_call("express", {{"channel", "say"}, {"text", "好"}})}),
              "", kSay);
    EXPECT_FALSE(decision.silent);
    EXPECT_EQ(decision.channel, ExpressChannel::Say);
    EXPECT_EQ(decision.text, "好");
    EXPECT_EQ(decision.feedback, std::vector<std::string>{kChannelFeedbackMessage});
}

TEST(ExpressDecisionTest, AttachmentsOffTheMessageChannelAreDroppedInOrder) {
    ExpressDecision decision = parse(json::array({tool_call(
        "express", {{"channel", "ambient"},
                    {"text", "画完啦"},
                    {"reason", "r"},
                    {"with_photo", {{"prompt", "画"}}},
                    {"send_sticker", {{"sticker_id", "happy_01"}}},
                    {"send_redpacket", {{"title", "奶茶"}, {"blessing", "请你"}, {"amount", 5}}},
                    {"change_avatar", {{"prompt", " 新发型 "}}},
                    {"post_moment", {{"visibility", "public"}, {"content", "今天画完了一整张"}}}})}));
    ASSERT_FALSE(decision.silent);
    EXPECT_EQ(decision.channel, ExpressChannel::Ambient);
    EXPECT_TRUE(decision.mutter_style);
    EXPECT_FALSE(decision.with_photo);
    EXPECT_FALSE(decision.sticker_id);
    EXPECT_FALSE(decision.send_redpacket);
    EXPECT_EQ(decision.change_avatar, "新发型");
    ASSERT_TRUE(decision.post_moment);
    EXPECT_EQ(decision.post_moment->content, "今天画完了一整张");
    ASSERT_EQ(decision.feedback.size(), 3u);
    EXPECT_TRUE(decision.feedback[0].starts_with("with_photo"));
    EXPECT_TRUE(decision.feedback[1].starts_with("send_sticker"));
    EXPECT_TRUE(decision.feedback[2].starts_with("send_redpacket"));
}

TEST(ExpressDecisionTest, FieldRules) {
    auto message = [](json extra) {
        json args{{"channel", "message"}, {"text", "今天好累！"}, {"reason", "r"}};
        args.update(extra);
        return parse(json::array({tool_call("express", args)}));
    };
    EXPECT_EQ(message({{"intent", " care "}}).intent, ExpressIntent::Care);
    EXPECT_EQ(message({{"intent", "Care"}}).intent, ExpressIntent::Chat);
    {
        util::ScopedRandom random([] { return 1.0 / 24 + 1e-9; });  // the second lucky amount, 6.66
        auto decision = message({{"send_redpacket", {{"title", "奶茶"}, {"blessing", "请你"}}}});
        ASSERT_TRUE(decision.send_redpacket);
        EXPECT_DOUBLE_EQ(decision.send_redpacket->amount, 6.66);
    }
    // The model's amount is kept within what a red packet may hold.
    for (auto [given, kept] : {std::pair{-3.0, 0.01}, {0.0, 0.01}, {1e9, 200.0}, {8.886, 8.89}}) {
        auto decision = message({{"send_redpacket", {{"title", "t"}, {"blessing", "b"}, {"amount", given}}}});
        ASSERT_TRUE(decision.send_redpacket);
        EXPECT_DOUBLE_EQ(decision.send_redpacket->amount, kept) << given;
    }
    auto same = message({{"post_moment", {{"visibility", "public"}, {"content", " 今天 好累 "}}}});
    EXPECT_FALSE(same.post_moment);
    ASSERT_EQ(same.feedback.size(), 1u);
    EXPECT_TRUE(same.feedback[0].starts_with(
        "post_moment.content（「今天 好累」）和你要说的 text（「今天好累！」）"));
    auto blank = message({{"post_moment", {{"visibility", "public"}, {"content", "  "}}}});
    EXPECT_FALSE(blank.post_moment);
    EXPECT_EQ(blank.feedback.size(), 1u);
    auto say_voice = parse(
        json::array({tool_call("express", {{"channel", "say"}, {"text", "嗯"}, {"want_voice", true}})}));
    EXPECT_FALSE(say_voice.want_voice);
    EXPECT_TRUE(message({{"want_voice", true}}).want_voice);
}

TEST(ExpressDecisionTest, NormalisingLeavesOnlyTheWords) {
    EXPECT_TRUE(same_after_normalising("今天好累！", "今天 好累"));
    EXPECT_TRUE(same_after_normalising("“好”…", "好"));
    EXPECT_FALSE(same_after_normalising("！？", "！？"));  // nothing left never matches
    EXPECT_FALSE(same_after_normalising("Abc", "abc"));
}

ExpressSituation sample_situation() {
    ExpressSituation situation;
    situation.material = {{"出发去杭州旅游了", "trip_departed", 59}, {"（背景心跳）", "ambient_tick", 3600}};
    situation.channels = {{ExpressChannel::Ambient, {{ChannelBlock::Kind::Away}}, false},
                          {ExpressChannel::Message, {}, true},
                          {ExpressChannel::Note,
                           {{ChannelBlock::Kind::Cooldown, 900}, {ChannelBlock::Kind::BudgetSpent}},
                           false}};
    situation.mood = "平静、放松";
    situation.directive = "  想到就说  ";
    situation.budget_left = 0.99f;
    situation.dnd = true;
    situation.away = true;
    situation.user_present = false;
    situation.force_channel = ExpressChannel::Message;
    return situation;
}

TEST(ExpressRequestTest, BodyOfASampleSituation) {
    ExpressRequest request;
    request.persona_id = "xiaoman";
    request.scene_facts = "facts";
    request.person_name = "小满";
    request.situation = sample_situation();
    request.thoughts = {"想喝奶茶"};
    request.time_anchor = "现在是下午三点";
    constexpr ExpressChannel kMessage[] = {ExpressChannel::Message};
    request.tools = express_tool_schema(kMessage);
    const json body = express_request_body(request);
    const json expected = {
        {"level", "express"},
        {"persona_id", "xiaoman"},
        {"scene", "proactive"},
        {"scene_facts", "facts"},
        {"person_name", "小满"},
        {"material",
         {"- [trip_departed] 出发去杭州旅游了（59秒前）", "- [ambient_tick] （背景心跳）（1小时前）"}},
        {"context",
         "你现在是平静、放松。你在外面/旅行中；TA 不在电脑前。TA "
         "现在在全屏/免打扰：你可以发微信写进记录，但这次不会弹系统通知。"},
        {"channels",
         "- ambient：不能用\n    · 你正在外面/旅行中，桌面气泡没人看\n- message：可用\n- note：不能用\n"
         "    · 这个通道刚用过，900 秒内先别再用\n    · 今天主动找 TA 的次数够多了，预算用完了\n"},
        {"budget_note", "今天主动表达额度快用完了，除非真的重要，否则沉默。"},
        {"special_directive", "想到就说；不许沉默，必须用 channel=\"message\" 表达"},
        {"mood", "平静、放松"},
        {"away", true},
        {"user_present", false},
        {"dnd", true},
        {"force_channel", "message"},
        {"thoughts", {"想喝奶茶"}},
        {"can_followup", false},
        {"time_anchor", "现在是下午三点"},
        {"force_speak_channel", ""},
        {"review_material", ""},
        {"reprompt_kind", ""},
        {"reprompt_errors", json::array()},
        {"reprompt_prev_channel", ""},
        {"reprompt_prev_text", ""},
        {"tools", json::parse(request.tools.dump())},
    };
    EXPECT_EQ(body, expected) << body.dump(2);
    EXPECT_EQ(body["tools"][0]["function"]["parameters"]["properties"]["channel"]["enum"], json({"message"}));
    EXPECT_EQ(body["tools"][1]["function"]["name"], "stay_silent");

    request.reprompt = Reprompt{Reprompt::Kind::ExecError, {"图片保存失败"}, "message", "看！"};
    request.situation.directive = " ";
    request.situation.budget_left = 1.0f;
    const json again = express_request_body(request);
    EXPECT_EQ(again["reprompt_kind"], "exec_error");
    EXPECT_EQ(again["reprompt_errors"], json({"图片保存失败"}));
    EXPECT_EQ(again["reprompt_prev_text"], "看！");
    EXPECT_EQ(again["special_directive"], "不许沉默，必须用 channel=\"message\" 表达");
    EXPECT_EQ(again["budget_note"], "");
}

TEST(ExpressRequestTest, AgesAndAnswers) {
    for (auto [secs, text] : {std::pair<std::uint64_t, const char*>{59, "59秒前"},
                              {60, "1分钟前"},
                              {3599, "59分钟前"},
                              {3600, "1小时前"},
                              {7199, "1小时前"}}) {
        EXPECT_EQ(age_text(secs), text);
    }
    auto empty = read_express_answer(json{{"ok", true}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(empty->tool_calls, "");
    for (const json& answer : {json{{"ok", "true"}}, json::array(), json{{"ok", false}}}) {
        auto failed = read_express_answer(answer);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "主动表达失败（服务端未返回结果）");
    }
    EXPECT_EQ(read_express_answer(json{{"ok", false}, {"error", "额度用完"}}).error(), "额度用完");
    auto calls = read_express_answer(json{{"ok", true}, {"tool_calls", json::array({1})}, {"text", 5}});
    EXPECT_EQ(calls->tool_calls, "[1]");
    EXPECT_EQ(calls->text, "");
}

}  // namespace
}  // namespace orvane::expression

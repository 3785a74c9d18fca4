#include "reply/persona_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "character/faceid_gallery.h"
#include "context_fixture.h"
#include "gateway/weather.h"
#include "storage/records/goals.h"
#include "storage/store_meta.h"
#include "storage/store_trips.h"
#include "support/fake_gateway.h"
#include "util/local_dates.h"

namespace orvane::reply::testing {
namespace {

using Headers = std::vector<std::string>;

// The face paragraph's headers where this machine has a face sidecar.
Headers face_headers() {
    const auto prompt = character::face_recognition_prompt();
    return prompt ? block_headers("\n\n" + *prompt) : Headers{};
}

Headers concat(Headers a, const Headers& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PersonaContextTest : public ContextTest {
protected:
    // A day with something of every kind: an errand, a kept photo failure, a
    // recent red packet, her activity, the user's new avatar and return
    // after seven hours, a promise, a goal, a user event, the user's recent
    // state, and the caller's perception and extra text.
    void seed_full_day() {
        ASSERT_TRUE(
            store().trips().add_trip(kPersonaId, "超市", "", kNow - kHour, kNow + 2 * kHour, "active"));
        put_meta("photo_failed_" + std::string(kPersonaId), std::to_string(kNow - 60));
        put_meta("user_avatar_changed_at", std::to_string(kNow - 2 * kDay - 5));
        put_meta("user_recent_state_" + std::string(kPersonaId),
                 R"({"items":["在准备考研"],"updated_at":)" + std::to_string(kNow - kDay) + "}");
        read_up_to(add_message("user", "我先去开会了，晚点聊", kNow - 7 * kHour - 30));
        add_promise(kNow + 3 * kHour, "提醒喝水");
        storage::Goal goal;
        goal.persona_id = kPersonaId;
        goal.title = "早睡";
        goal.created_at = kNow - kDay;
        test::add_goal(store(), goal);
        test::add_user_event(store(), kPersonaId, "周五面试", kNow + 3 * kDay);
    }
    PersonaContextInput full_input(ContextScene scene) {
        PersonaContextInput in = input(scene);
        in.now_activity = NowActivity{"在画稿", "她趴在桌上画画", 14, true};
        in.perception = "  【感知】窗外在下雨  ";
        in.extra_volatile = "【额外】刚收到快递";
        in.redpacket_recent = true;
        in.chat_record_hint = true;
        in.just_picked_up = true;
        return in;
    }
};

const Headers kSharedRules = {"【朋友圈·硬规则】", "【共同事件·硬规则】", "【现实便签·硬规则】"};

TEST_F(PersonaContextTest, ChatSceneHoldsEveryBlockInOrderAndFillsTheFacts) {
    seed_full_day();
    PersonaContextInput in = full_input(ContextScene::Chat);
    const PersonaContext context = build_persona_context(in);

    const Headers rules = concat(concat(kSharedRules, {"【回应方式·先判支持类型】", "【拍照/头像】",
                                                       "【语音】", "【表情包】", "【红包】", "【钱的事】"}),
                                 concat(face_headers(), {"【拉黑】", "【感受情绪与心情切片】"}));
    // full_text = rules + state + hints, text_without_state = rules + hints.
    const std::size_t rules_size = context.full_text.find(context.state_text);
    const std::string rules_text = context.full_text.substr(0, rules_size);
    const std::string hints = context.full_text.substr(rules_size + context.state_text.size());
    EXPECT_EQ(context.text_without_state, rules_text + hints);
    EXPECT_EQ(block_headers(rules_text), rules);
    EXPECT_TRUE(contains(rules_text, "\n【看照片】"));
    EXPECT_TRUE(contains(rules_text, "take_commission"));  // the default income mode is commission
    EXPECT_EQ(block_headers(context.state_text),
              (Headers{"【你现在的心理状态】", "【你最近的日子】", "【TA 近期似乎】", "【约定与承诺】",
                       "【你们的共同目标】", "【TA 手上的事（你记着的）】"}));
    EXPECT_TRUE(contains(context.state_text, "**只有跟当前聊的内容沾边时**"));
    EXPECT_EQ(block_headers(context.situation_text),
              (Headers{"【出门办事中怎么聊】", "【照片】", "【红包】", "【朋友刚换了头像】", "【TA 回来了】",
                       "【感知】", "【额外】"}));
    EXPECT_LT(context.situation_text.find("【红包】"), context.situation_text.find("\n\n# 现在的你"));
    EXPECT_LT(context.situation_text.find("\n\n# 现在的你"),
              context.situation_text.find("【朋友刚换了头像】"));
    EXPECT_EQ(block_headers(hints), (Headers{"【聊天记录】", "【刚看到手机】"}));
    EXPECT_EQ(context.persona_id, "xiaoya");
    EXPECT_EQ(context.scene, "chat");

    const ContextFacts& facts = context.facts;
    EXPECT_EQ(facts, in.facts);
    EXPECT_EQ(facts.query, "我先去开会了，晚点聊");
    // Her own life, as the state text holds it: the errand says where she is.
    EXPECT_TRUE(facts.plan_context.starts_with("\n\n# 你这几天的生活")) << facts.plan_context;
    EXPECT_TRUE(contains(facts.plan_context, "【现在】你出门去超市办事了"));
    EXPECT_TRUE(contains(context.state_text, facts.plan_context));
    EXPECT_EQ(facts.trip_mode, "errand");
    EXPECT_EQ(facts.avatar_changed, "TA 2天前换了微信头像");
    EXPECT_TRUE(facts.return_gap.starts_with(
        "【TA 回来了】距 TA 上一条消息已经过了约 7 个小时——走之前你们聊到「我先去开会了，晚点聊」。"));
    EXPECT_EQ(facts.perception, "【感知】窗外在下雨");
    EXPECT_EQ(facts.extra_volatile, "【额外】刚收到快递");
    EXPECT_EQ(facts.now_activity, "在画稿");
    EXPECT_EQ(facts.activity_screen, "她趴在桌上画画");
    EXPECT_EQ(facts.hour, 14u);
    EXPECT_TRUE(facts.activity_is_fact);
    EXPECT_EQ(facts.pad_hint, mood_hint(0.15, 0.35));
    EXPECT_EQ(facts.promises.size(), 1u);
    EXPECT_TRUE(facts.far_promises.empty());
    EXPECT_EQ(facts.goals, std::vector<std::string>{"- 《早睡》"});
    EXPECT_EQ(facts.user_events, (std::vector<UserEventLine>{{"- 周五面试（03月13日）", false}}));
    EXPECT_EQ(facts.user_recent_lines, std::vector<std::string>{"在准备考研"});
    EXPECT_TRUE(facts.has_economy);
    EXPECT_TRUE(facts.takes_commission);
    EXPECT_TRUE(facts.photo_failed);
    EXPECT_TRUE(facts.redpacket_recent);
    EXPECT_FALSE(facts.has_memories);
    EXPECT_EQ(facts.face_engine_ready, character::face_recognition_prompt().has_value());
    // Without the consume flag the notice stays for the next request.
    EXPECT_EQ(store().meta().get_meta("user_avatar_changed_at"), std::to_string(kNow - 2 * kDay - 5));
}

TEST_F(PersonaContextTest, TheUsersUnreadNotesAreMentionedWithoutBeingMarkedRead) {
    add_message("user", " 记得早点睡 ", kNow - 60, "note", "note");
    PersonaContextInput in = input(ContextScene::Chat);
    const PersonaContext context = build_persona_context(in);
    EXPECT_TRUE(
        contains(context.state_text, "\n\n【TA 塞给你的纸条，你还没回】\nTA 塞给你一张纸条：\n记得早点睡"));
    EXPECT_EQ(in.facts.unread_notes, std::vector<std::string>{"TA 塞给你一张纸条：\n记得早点睡"});
    EXPECT_EQ(store().meta().get_meta("note_read_" + std::string(kPersonaId)), std::nullopt);

    put_meta("note_read_" + std::string(kPersonaId), "999");
    PersonaContextInput read = input(ContextScene::Chat);
    EXPECT_FALSE(contains(build_persona_context(read).state_text, "【TA 塞给你的纸条，你还没回】"));
    EXPECT_TRUE(read.facts.unread_notes.empty());
}

TEST_F(PersonaContextTest, ProactiveSceneHasItsOwnAdviceAndOnlyTheCallersFacts) {
    seed_full_day();
    persona_->economic_profile->income.mode = "salary";
    PersonaContextInput in = full_input(ContextScene::Proactive);
    in.chat_record_hint = false;
    in.just_picked_up = false;
    const PersonaContext context = build_persona_context(in);

    EXPECT_EQ(block_headers(context.text_without_state),
              concat(kSharedRules, {"【拍照/头像】", "【语音】", "【表情包】", "【红包】", "【钱的事】"}));
    EXPECT_FALSE(contains(context.text_without_state, "take_commission"));
    EXPECT_EQ(block_headers(context.state_text),
              (Headers{"【你现在的心理状态】", "【你最近的日子】", "【TA 近期似乎】", "【约定与承诺】",
                       "【你们的共同目标】", "【TA 手上的事（你记着的）】"}));
    EXPECT_TRUE(contains(context.state_text, "主动开场时，「就是今天/就在明天」的事最值得自然问一句"));
    EXPECT_TRUE(contains(context.state_text, "还没到点的约定不要主动提"));
    EXPECT_EQ(block_headers(context.situation_text), (Headers{"【出门办事中怎么聊】", "【照片】", "【红包】",
                                                              "【朋友刚换了头像】", "【感知】", "【额外】"}));
    EXPECT_TRUE(contains(context.situation_text, "TA 2天前换了微信头像。你要是想看一眼"));

    ContextFacts expected;
    expected.perception = "【感知】窗外在下雨";
    expected.extra_volatile = "【额外】刚收到快递";
    EXPECT_EQ(context.facts, expected);
    EXPECT_EQ(in.facts, expected);
}

TEST_F(PersonaContextTest, DecisionSceneKeepsStateTripAndActivityOnly) {
    seed_full_day();
    persona_->economic_profile.reset();
    PersonaContextInput in = full_input(ContextScene::Decision);
    const PersonaContext context = build_persona_context(in);

    EXPECT_EQ(context.text_without_state, "");
    EXPECT_EQ(context.full_text, context.state_text);
    EXPECT_EQ(block_headers(context.state_text),
              (Headers{"【你现在的心理状态】", "【你最近的日子】", "【TA 近期似乎】", "【约定与承诺】",
                       "【你们的共同目标】"}));
    EXPECT_TRUE(contains(context.state_text, "别把连续天数当 KPI 念。"));
    EXPECT_EQ(block_headers(context.situation_text), Headers{"【出门办事中怎么聊】"});
    EXPECT_TRUE(context.situation_text.ends_with(current_activity_block(*in.now_activity, character::Pad{})));
    EXPECT_EQ(context.facts, ContextFacts{});
    EXPECT_EQ(context.scene, "decision");
}

TEST_F(PersonaContextTest, MinimalSceneIsTheMemoryAndTheTimeLine) {
    seed_full_day();
    PersonaContextInput in = full_input(ContextScene::Minimal);
    const PersonaContext context = build_persona_context(in);
    EXPECT_EQ(context.full_text, "");  // nothing to remember yet
    EXPECT_EQ(context.situation_text, "");
    EXPECT_EQ(context.facts, ContextFacts{});
    EXPECT_EQ(context.time_anchor,
              "\n\n【时间】现在是 " + util::local_time_line(kNow) + "——这就是真实时间。");
}

TEST_F(PersonaContextTest, TripTalkByTheSpanOfTheActiveTripElsePending) {
    struct Case {
        std::int64_t active_span;  // 0: no active trip
        bool pending;
        std::string mode;
        std::string header;
    };
    const std::vector<Case> cases = {
        {11 * kHour, false, "errand", "【出门办事中怎么聊】"},
        {43'199, true, "errand", "【出门办事中怎么聊】"},
        {43'200, true, "trip", "【旅游中怎么聊】"},
        {0, true, "pending", "【商量旅游怎么聊】"},
        {0, false, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        persona_->id = fmt::format("p{}", n++);
        if (c.active_span > 0) {
            ASSERT_TRUE(store().trips().add_trip(persona_->id, "海边", "", kNow - 10 * kHour,
                                                 kNow - 10 * kHour + c.active_span, "active"));
        }
        if (c.pending) {
            ASSERT_TRUE(store().trips().add_trip(persona_->id, "山里", "", kNow + 3 * kDay, kNow + 5 * kDay,
                                                 "pending"));
        }
        PersonaContextInput in = input(ContextScene::Chat);
        const PersonaContext context = build_persona_context(in);
        EXPECT_EQ(context.facts.trip_mode, c.mode) << c.active_span;
        EXPECT_EQ(block_headers(context.situation_text), c.header.empty() ? Headers{} : Headers{c.header})
            << c.active_span;
        PersonaContextInput decision = input(ContextScene::Decision);
        EXPECT_EQ(build_persona_context(decision).facts.trip_mode, "");
    }
}

TEST_F(PersonaContextTest, AFestivalDayIsToldAfterTheTripTalkWithEachScenesOwnEnding) {
    constexpr std::int64_t kNationalDay = 1'790'834'400;  // 2026-10-01 14:00 in Shanghai
    ASSERT_TRUE(store().trips().add_trip(kPersonaId, "山里", "", kNationalDay + 3 * kDay,
                                         kNationalDay + 5 * kDay, "pending"));
    put_meta("photo_failed_" + std::string(kPersonaId), std::to_string(kNow - 60));
    struct Case {
        ContextScene scene;
        Headers headers;
        std::string ending;  // what follows "今天是国庆。"
    };
    const std::vector<Case> cases = {
        {ContextScene::Chat,
         {"【商量旅游怎么聊】", "【今天节日】", "【照片】"},
         "你可以在回复里自然地带一句节日祝福"},
        {ContextScene::Proactive,
         {"【商量旅游怎么聊】", "【今天节日】", "【照片】"},
         "你可以主动带一句节日祝福"},
        {ContextScene::Decision, {"【商量旅游怎么聊】", "【今天节日】"}, ""},
        {ContextScene::Minimal, {}, ""},
    };
    for (const auto& c : cases) {
        PersonaContextInput in = input(c.scene, kNationalDay);
        const PersonaContext context = build_persona_context(in);
        EXPECT_EQ(block_headers(context.situation_text), c.headers) << static_cast<int>(c.scene);
        if (c.scene != ContextScene::Minimal) {
            const std::size_t day = context.situation_text.find("【今天节日】今天是国庆。");
            ASSERT_NE(day, std::string::npos);
            const std::string after =
                context.situation_text.substr(day + std::string("【今天节日】今天是国庆。").size());
            EXPECT_TRUE(c.ending.empty() ? !after.starts_with("你可以") : after.starts_with(c.ending))
                << static_cast<int>(c.scene);
        }
        EXPECT_EQ(in.facts.festival, c.scene == ContextScene::Chat ? "国庆" : "")
            << static_cast<int>(c.scene);
    }
    PersonaContextInput ordinary = input(ContextScene::Chat);
    EXPECT_FALSE(contains(build_persona_context(ordinary).situation_text, "【今天节日】"));
}

TEST_F(PersonaContextTest, AvatarNoticeForThirtyDaysClearedOnlyWhenConsumed) {
    struct Case {
        std::string stored;
        std::string label;  // empty: no notice
    };
    const std::vector<Case> cases = {
        {std::to_string(kNow - 86'399), "刚刚"},
        {std::to_string(kNow - 86'400), "昨天"},
        {std::to_string(kNow - 30 * kDay), "30天前"},
        {"+" + std::to_string(kNow - 3 * kDay), "3天前"},
        {std::to_string(kNow - 31 * kDay), ""},
        {" " + std::to_string(kNow), ""},
        {std::to_string(kNow) + " ", ""},
        {"", ""},
        {"abc", ""},
        {"99999999999999999999", ""},
        {std::to_string(std::numeric_limits<std::int64_t>::min()), ""},
        {std::to_string(kNow + 2 * kDay), ""},
        {std::to_string(kNow + 60), ""},
    };
    for (const auto& c : cases) {
        put_meta("user_avatar_changed_at", c.stored);
        PersonaContextInput proactive = input(ContextScene::Proactive);
        const PersonaContext shown = build_persona_context(proactive);
        EXPECT_EQ(contains(shown.situation_text, "【朋友刚换了头像】TA " + c.label + "换了微信头像。"),
                  !c.label.empty())
            << c.stored;
        EXPECT_EQ(store().meta().get_meta("user_avatar_changed_at"), c.stored);

        PersonaContextInput chat = input(ContextScene::Chat);
        chat.consume_avatar_notice = true;
        const PersonaContext consumed = build_persona_context(chat);
        EXPECT_EQ(consumed.facts.avatar_changed, c.label.empty() ? "" : "TA " + c.label + "换了微信头像")
            << c.stored;
        EXPECT_EQ(store().meta().get_meta("user_avatar_changed_at"), c.label.empty() ? c.stored : "")
            << c.stored;
    }
}

TEST_F(PersonaContextTest, ReturnGapFromSixHoursWithATwentyCharacterSnippet) {
    struct Case {
        std::int64_t ago;
        std::string hours;  // empty: no block
    };
    const std::vector<Case> cases = {{21'599, ""}, {21'600, "6"}, {25 * kHour + 59 * 60, "25"}};
    int n = 0;
    for (const auto& c : cases) {
        persona_->id = fmt::format("g{}", n++);
        test::add_message(store(), persona_->id, "user",
                          "  一二三四五六七八九十一二三四五六七八九十多出来的 ", kNow - c.ago);
        // Stickers, blank texts and her own words after it do not move the gap.
        test::add_message(store(), persona_->id, "user", "[开心]", kNow - 60, "sticker");
        test::add_message(store(), persona_->id, "user", "  ", kNow - 50, "image");
        const std::int64_t last = test::add_message(store(), persona_->id, "assistant", "在吗", kNow - 40);
        put_meta("chat_read_" + persona_->id, std::to_string(last));
        // An unread text does not count either.
        test::add_message(store(), persona_->id, "user", "刚发的", kNow - 30);

        PersonaContextInput in = input(ContextScene::Chat);
        const PersonaContext context = build_persona_context(in);
        if (c.hours.empty()) {
            EXPECT_EQ(context.facts.return_gap, "") << c.ago;
            EXPECT_FALSE(contains(context.situation_text, "【TA 回来了】")) << c.ago;
        } else {
            EXPECT_TRUE(context.facts.return_gap.starts_with(
                "【TA 回来了】距 TA 上一条消息已经过了约 " + c.hours +
                " 个小时——走之前你们聊到「一二三四五六七八九十一二三四五六七八九十」。"))
                << context.facts.return_gap;
            EXPECT_TRUE(contains(context.situation_text, "\n\n" + context.facts.return_gap));
        }
        PersonaContextInput proactive = input(ContextScene::Proactive);
        EXPECT_FALSE(contains(build_persona_context(proactive).situation_text, "【TA 回来了】"));
    }
}

TEST(MoodHint, ValenceAndArousalPickTheHint) {
    const double nan = std::nan("");
    struct Case {
        double v;
        double a;
        std::string_view hint;
    };
    const std::vector<Case> cases = {
        {-0.01, 0.5, "你现在有点烦躁，语气容易冲，带点火气没关系，但别真的呛人。"},
        {-0.01, 0.49, "你现在提不起劲，回复可以短一点、淡一点，懒得展开就说少些。"},
        {0.0, 0.5, "你现在兴致正高，话会多一些、热络一些，忍不住想找人分享。"},
        {0.0, 0.49, "你现在心情不错又很放松，说话可以慢悠悠的，温吞一点也没关系。"},
        {nan, 0.9, "你现在兴致正高，话会多一些、热络一些，忍不住想找人分享。"},
        {-0.5, nan, "你现在提不起劲，回复可以短一点、淡一点，懒得展开就说少些。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mood_hint(c.v, c.a), c.hint) << c.v << " " << c.a;
    }
}

TEST(CurrentActivityBlock, PartOfDayFactNoteScreenAndMood) {
    EXPECT_EQ(current_activity_block({"在画稿", "她趴在桌上画画", 14, true}, character::Pad{-0.2, 0.8, 0}),
              "\n\n# 现在的你（实时状态，会随时间变化）\n你正在 / 刚在：在画稿。"
              "（这是你现在的事实状态：引用它可以，但别把它换成别的活动、别编造刚才还做过别的事）"
              "（现在 14 点 下午，在画稿 "
              "必须是当下合乎常理的事——如果你看到这活动像深夜/晨间专属、却出现在不合理的时段，"
              "按你此刻真实在做的事重新表述，别机械引用。）\n"
              "此刻桌面上的画面：她趴在桌上画画。（这是 TA "
              "屏幕上真实看到的你：说的话要和这个画面对得上，别演另一出。）\n"
              "你现在有点烦躁，语气容易冲，带点火气没关系，但别真的呛人。");
    const std::vector<std::pair<std::uint32_t, std::string_view>> parts = {
        {0, "深夜"},  {4, "深夜"},  {5, "清晨"},  {8, "清晨"},  {9, "上午"},
        {11, "上午"}, {12, "中午"}, {13, "中午"}, {14, "下午"}, {17, "下午"},
        {18, "晚上"}, {21, "晚上"}, {22, "深夜"}, {23, "深夜"}, {30, "深夜"},
    };
    for (const auto& [hour, part] : parts) {
        const std::string block = current_activity_block({"发呆", "", hour, false}, std::nullopt);
        EXPECT_TRUE(block.ends_with(
            fmt::format("（现在 {} 点 {}，发呆 必须是当下合乎常理的事——如果你看到这活动像深夜/"
                        "晨间专属、却出现在不合理的时段，按你此刻真实在做的事重新表述，别机械引用。）",
                        hour, part)))
            << hour;
    }
}

TEST_F(PersonaContextTest, TimeAnchorAddsTheWeatherOfTheUsersCityWhenKnown) {
    const std::string time_line = "\n\n【时间】现在是 " + util::local_time_line(kNow) + "——这就是真实时间。";
    persona_->city = "杭州";
    put_meta("user_city", " 上海 ");
    test::FakeGateway weather_server;
    weather_server.on("/v1/forecast",
                      test::FakeReply::json({{"current", {{"temperature_2m", 23.6}, {"weather_code", 1}}}}));
    gateway::WeatherService weather(weather_server.base_url());
    std::vector<std::string> asked;
    const WeatherLookup lookup = [&](std::string_view city) {
        asked.emplace_back(city);
        return weather.fetch(city);
    };

    PersonaContextInput before = input(ContextScene::Decision);
    EXPECT_EQ(build_persona_context(before, lookup).time_anchor, time_line);  // the fetch has only started
    weather.wait_idle();
    PersonaContextInput after = input(ContextScene::Decision);
    EXPECT_EQ(build_persona_context(after, lookup).time_anchor, time_line + "\n【天气·上海】24℃，大致晴朗。");
    EXPECT_EQ(asked, (std::vector<std::string>{"上海", "上海"}));
}

TEST_F(PersonaContextTest, ReplyContextIsTheChatSceneAndHandsBackTheFilledFacts) {
    read_up_to(add_message("user", "明天面试好紧张", kNow - 10 * 60));
    add_promise(kNow + 2 * kHour, "提醒喝水");
    test::add_user_event(store(), kPersonaId, "面试", kNow + kDay);
    put_meta("user_avatar_changed_at", std::to_string(kNow - 60));

    const ReplyContext reply =
        build_reply_context(persona_, NowActivity{"在画稿", "", 14, false}, shared_store(),
                            gateway::LlmOverrides{}, kNow, true, false, "  【感知】她看了眼手机 ");
    EXPECT_EQ(reply.context.scene, "chat");
    EXPECT_EQ(reply.facts, reply.context.facts);
    EXPECT_EQ(reply.facts.query, "明天面试好紧张");
    EXPECT_EQ(reply.facts.promises.size(), 1u);
    EXPECT_EQ(reply.facts.user_events, (std::vector<UserEventLine>{{"- 面试（就在明天）", false}}));
    EXPECT_EQ(reply.facts.perception, "【感知】她看了眼手机");
    EXPECT_EQ(reply.facts.avatar_changed, "TA 刚刚换了微信头像");
    EXPECT_FALSE(reply.facts.redpacket_recent);
    EXPECT_TRUE(contains(reply.context.full_text, "【聊天记录】"));
    EXPECT_TRUE(contains(reply.context.full_text, "【刚看到手机】"));
    EXPECT_EQ(store().meta().get_meta("user_avatar_changed_at"), "");  // consumed
}

TEST_F(PersonaContextTest, TheRoundsBuilderTakesTheirSceneAndPresence) {
    storage::Store& db = store();
    character::Presence presence;
    presence.activity = "在煮面";
    presence.hour = 14;
    const gateway::LlmOverrides overrides;
    const character::ContextBuilder builder = persona_context_builder();
    const character::ContextTexts texts =
        builder({*persona_, db, presence, kNow, overrides, ContextScene::Decision});
    EXPECT_EQ(block_headers(texts.full_text), (Headers{"【你现在的心理状态】", "【约定与承诺】"}));
    EXPECT_TRUE(contains(texts.situation_text, "你正在 / 刚在：在煮面。"));
    EXPECT_TRUE(texts.time_anchor.starts_with("\n\n【时间】现在是 "));

    presence.activity = "  ";
    const character::ContextTexts idle =
        builder({*persona_, db, presence, kNow, overrides, ContextScene::Decision});
    EXPECT_EQ(idle.situation_text, "");
}

}  // namespace
}  // namespace orvane::reply::testing

#include "gateway/tts.h"

#include <gtest/gtest.h>

#include "gateway/media_fixture.h"
#include "support/captured_log.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/redact.h"

namespace orvane::gateway {
namespace {

using nlohmann::json;

TEST(TtsRequestBody, TrimsTextAndEmotionAndOmitsABlankEmotion) {
    const struct {
        std::optional<std::string_view> emotion;
        json expected_emotion;  // null: no key
    } cases[] = {
        {std::nullopt, nullptr},
        {"  \t ", nullptr},
        {"", nullptr},
        {"  开心 ", "开心"},
    };
    for (const auto& c : cases) {
        const json body = tts_request_body("  你好呀 \n", "persona_a", " say ", c.emotion);
        json expected = {{"text", "你好呀"}, {"persona_id", "persona_a"}, {"kind", " say "}};
        if (!c.expected_emotion.is_null()) {
            expected["emotion"] = c.expected_emotion;
        }
        EXPECT_EQ(body, expected) << body.dump();
    }
    // Keys go out in ascending byte order.
    EXPECT_EQ(tts_request_body("hi", "p", "say", "calm").dump(),
              R"({"emotion":"calm","kind":"say","persona_id":"p","text":"hi"})");
}

TEST(TtsDuration, CountsTheBytesAfterTheWavHeaderAt48000BytesASecond) {
    const struct {
        std::size_t bytes;
        float seconds;
    } cases[] = {{0, 0.0f}, {10, 0.0f}, {44, 0.0f}, {48044, 1.0f}, {24044, 0.5f}, {96044, 2.0f}};
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(estimate_speech_duration(c.bytes), c.seconds) << c.bytes;
    }
}

TEST(TtsAnswer, RefusesMissingEmptyAndBadAudio) {
    const struct {
        json answer;
        std::string error;
    } cases[] = {
        {json::object(), "语音合成失败（返回音频为空）"},
        {nullptr, "语音合成失败（返回音频为空）"},
        {json::array({1}), "语音合成失败（返回音频为空）"},
        {{{"audio_b64", ""}}, "语音合成失败（返回音频为空）"},
        {{{"audio_b64", 12}}, "语音合成失败（返回音频为空）"},
        {{{"audio_b64", "UklGRg"}}, "语音解码失败: invalid Base64 length 6: padding missing"},
        {{{"audio_b64", "UklG*g=="}}, "语音解码失败: invalid Base64 symbol 0x2a at offset 4"},
    };
    for (const auto& c : cases) {
        auto clip = read_tts_answer(c.answer, "p");
        ASSERT_FALSE(clip) << c.answer.dump();
        EXPECT_EQ(clip.error(), c.error) << c.answer.dump();
    }
}

TEST(TtsAnswer, DecodesTheAudioWhateverTheMime) {
    const std::string audio(48044, 'a');
    for (const json& mime : {json("audio/mpeg"), json(5), json(nullptr)}) {
        json answer = {{"audio_b64", util::base64_encode(audio)}};
        if (!mime.is_null()) {
            answer["mime"] = mime;
        }
        auto clip = read_tts_answer(answer, "p");
        ASSERT_TRUE(clip) << clip.error();
        EXPECT_EQ(std::string(clip->audio.begin(), clip->audio.end()), audio);
        EXPECT_FLOAT_EQ(clip->duration_seconds, 1.0f);
    }
}

}  // namespace
}  // namespace orvane::gateway

namespace orvane::gateway {
namespace {

using nlohmann::json;

class SynthesizeSpeech : public test::MediaGatewayTest {};

TEST_F(SynthesizeSpeech, BlankTextSendsNothing) {
    auto clip = synthesize_speech(ctx, " \t\n　", "p", "say", "开心");
    ASSERT_FALSE(clip);
    EXPECT_EQ(clip.error(), "空文本");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(SynthesizeSpeech, PostsTheBodyAndReturnsTheClip) {
    test::CapturedLog log;
    const std::string audio(48044, 'w');
    fake.on("/v1/tts",
            test::FakeReply::json({{"audio_b64", util::base64_encode(audio)}, {"mime", "audio/mpeg"}}));
    auto clip = synthesize_speech(ctx, "  晚安 ", "persona_a", "say", " 温柔 ");
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->audio.size(), 48044u);
    EXPECT_FLOAT_EQ(clip->duration_seconds, 1.0f);
    EXPECT_EQ(log.lines_with("[tts] /v1/tts 合成完成 | persona_a | 48044 bytes / 1.00s | audio/mpeg").size(),
              1u)
        << log.text();

    auto speak = tts_speak(ctx, "hi", "persona_a", "page");
    ASSERT_TRUE(speak) << speak.error();
    EXPECT_EQ(*speak, (json{{"data", util::base64_encode(audio)}, {"mime", "audio/wav"}}));

    const auto sent = fake.requests_to("/v1/tts");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].json,
              (json{{"text", "晚安"}, {"persona_id", "persona_a"}, {"kind", "say"}, {"emotion", "温柔"}}));
    EXPECT_EQ(sent[1].json, (json{{"text", "hi"}, {"persona_id", "persona_a"}, {"kind", "page"}}));
}

TEST_F(SynthesizeSpeech, FailuresGiveTheUserTextAndASpentQuotaNoticeOncePerHour) {
    const struct {
        test::FakeReply reply;
        std::string error;
        std::size_t notices_after;
    } steps[] = {
        // First, while no connection is open that could be reused.
        {test::FakeReply::closed(), "连不上服务，检查一下网络再试", 0},
        {test::FakeReply::json({{"error", " 今天的额度用完啦 "}, {"retry_after_day", true}}, 429),
         "今天的额度用完啦", 1},
        {test::FakeReply::json({{"retry_after_day", true}}, 429), "聊得太快啦，歇一会儿再试～", 1},
        {test::FakeReply::json({{"retry_after_day", false}}, 429), "聊得太快啦，歇一会儿再试～", 1},
        {test::FakeReply::text("<html>oops</html>"), "服务响应异常，再试一次？", 1},
        {test::FakeReply::json({{"audio_b64", "AAA"}}),
         "语音解码失败: invalid Base64 length 3: padding missing", 1},
        {test::FakeReply::json({{"mime", "audio/wav"}}), "语音合成失败（返回音频为空）", 1},
    };
    test::CapturedLog log(spdlog::level::warn);
    for (const auto& step : steps) {
        fake.once("/v1/tts", step.reply);
        auto clip = synthesize_speech(ctx, "hello", "p", "say", std::nullopt);
        ASSERT_FALSE(clip);
        EXPECT_EQ(clip.error(), step.error);
        EXPECT_EQ(notices(), step.notices_after) << step.error;
    }
    // The gateway's own words and bodies reach the log only redacted.
    EXPECT_EQ(
        log.lines_with("[tts] /v1/tts 失败: " + util::redact_for_log("今天的额度用完啦") + " ()").size(), 1u)
        << log.text();
    EXPECT_EQ(log.lines_with("[tts] /v1/tts 失败: 服务响应异常，再试一次？ (" +
                             util::redact_for_log("<html>oops</html>") + ")")
                  .size(),
              1u);
    EXPECT_EQ(log.lines_with("[tts] /v1/tts 失败: 连不上服务，检查一下网络再试 (").size(), 1u);
    // An hour later a spent quota is told again.
    util::set_now_override(kStart + 3600);
    fake.once("/v1/tts", test::FakeReply::json({{"retry_after_day", true}}, 429));
    EXPECT_FALSE(synthesize_speech(ctx, "hello", "p", "say", std::nullopt));
    ASSERT_EQ(notices(), 2u);
    EXPECT_EQ(events.events_named("app-notice").back().payload,
              (json{{"kind", "warn"}, {"text", "额度不足了，明天再来找她吧～"}}));
}

}  // namespace
}  // namespace orvane::gateway

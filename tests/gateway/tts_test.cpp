#include "gateway/tts.h"

#include <gtest/gtest.h>

#include "util/base64.h"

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

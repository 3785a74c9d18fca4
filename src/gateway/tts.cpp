#include "gateway/tts.h"

#include <spdlog/spdlog.h>

#include "gateway/media_failure.h"
#include "util/base64.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::gateway {

using util::trim_white_space;

nlohmann::json tts_request_body(std::string_view text, std::string_view persona_id, std::string_view kind,
                                std::optional<std::string_view> emotion) {
    nlohmann::json body = {
        {"text", std::string(trim_white_space(text))},
        {"persona_id", std::string(persona_id)},
        {"kind", std::string(kind)},
    };
    if (emotion) {
        if (auto trimmed = trim_white_space(*emotion); !trimmed.empty()) {
            body["emotion"] = std::string(trimmed);
        }
    }
    return body;
}

float estimate_speech_duration(std::size_t byte_count) {
    const std::size_t samples_bytes = byte_count < 44 ? 0 : byte_count - 44;
    return static_cast<float>(samples_bytes) / 48000.0f;
}

util::Result<SpeechClip, std::string> read_tts_answer(const nlohmann::json& answer,
                                                      std::string_view persona_id) {
    std::string mime = "audio/wav";
    const nlohmann::json* audio_b64 = nullptr;
    if (answer.is_object()) {
        if (auto it = answer.find("mime"); it != answer.end() && it->is_string()) {
            mime = it->get<std::string>();
        }
        if (auto it = answer.find("audio_b64"); it != answer.end() && it->is_string()) {
            audio_b64 = &*it;
        }
    }
    if (audio_b64 == nullptr || audio_b64->get_ref<const std::string&>().empty()) {
        return std::unexpected("语音合成失败（返回音频为空）");
    }
    auto audio = util::base64_decode(audio_b64->get_ref<const std::string&>());
    if (!audio) {
        return std::unexpected("语音解码失败: " + audio.error());
    }
    if (audio->empty()) {
        return std::unexpected("语音合成失败（音频为空）");
    }
    SpeechClip clip{std::move(*audio), 0.0f};
    clip.duration_seconds = estimate_speech_duration(clip.audio.size());
    spdlog::info("[tts] /v1/tts 合成完成 | {} | {} bytes / {:.2f}s | {}", persona_id, clip.audio.size(),
                 clip.duration_seconds, mime);
    return clip;
}

util::Result<SpeechClip, std::string> synthesize_speech(GatewayContext& ctx, std::string_view text,
                                                        std::string_view persona_id, std::string_view kind,
                                                        std::optional<std::string_view> emotion) {
    if (trim_white_space(text).empty()) {
        return std::unexpected("空文本");
    }
    auto answer =
        gateway_post(ctx, "/v1/tts", tts_request_body(text, persona_id, kind, emotion), kMaxMediaAnswerBytes);
    if (!answer) {
        return std::unexpected(report_media_failure(ctx, "[tts]", "/v1/tts", answer.error()));
    }
    return read_tts_answer(*answer, persona_id);
}

util::Result<nlohmann::json, std::string> tts_speak(GatewayContext& ctx, std::string_view text,
                                                    std::string_view persona_id, std::string_view kind) {
    ORVANE_TRY(clip, synthesize_speech(ctx, text, persona_id, kind, std::nullopt));
    return nlohmann::json{{"data", util::base64_encode(clip->audio)}, {"mime", "audio/wav"}};
}

}  // namespace orvane::gateway

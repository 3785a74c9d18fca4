#pragma once
// Speech synthesis through the gateway's "/v1/tts": the character's voice clips.
//
// No state of its own; calls may run at once from any number of threads. The
// calls block on the gateway (up to the shared client's time-out), so run them
// on a worker thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway.h"
#include "util/result.h"

namespace orvane::gateway {

struct SpeechClip {
    std::vector<std::uint8_t> audio;
    float duration_seconds = 0.0f;  // estimated from the size, as 16-bit mono WAV at 24 kHz
};

// {"emotion"?, "kind", "persona_id", "text"}: text and emotion trimmed, the
// emotion only when not blank.
nlohmann::json tts_request_body(std::string_view text, std::string_view persona_id, std::string_view kind,
                                std::optional<std::string_view> emotion);

// (bytes − 44 WAV header bytes, 0 below that) ÷ 48,000.
float estimate_speech_duration(std::size_t byte_count);

// A successful answer's audio, or the user text of what is wrong with it.
util::Result<SpeechClip, std::string> read_tts_answer(const nlohmann::json& answer,
                                                      std::string_view persona_id);

// Sends the text to "/v1/tts" and returns the clip, or a user text: "空文本"
// (blank text, nothing sent), the gateway error's text (a spent quota raises the
// quota notice), or what read_tts_answer finds wrong.
util::Result<SpeechClip, std::string> synthesize_speech(GatewayContext& ctx, std::string_view text,
                                                        std::string_view persona_id, std::string_view kind,
                                                        std::optional<std::string_view> emotion);

// The page command tts_speak: {"data": <clip in Base64>, "mime": "audio/wav"},
// always "audio/wav" whatever the gateway named; on failure the user text.
util::Result<nlohmann::json, std::string> tts_speak(GatewayContext& ctx, std::string_view text,
                                                    std::string_view persona_id, std::string_view kind);

}  // namespace orvane::gateway

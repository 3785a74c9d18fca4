#pragma once
// What the model decided in answer to an expression request: one
// ExpressDecision read from its tool calls (or, when it wrote plain text,
// from that), and every rule it broke as a feedback text for the re-ask.
//
// Pure; any thread. The red-packet fallback amount draws from the
// injectable random source.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::expression {

// One byte; names "ambient", "say", "message", "note".
enum class ExpressChannel : std::uint8_t { Ambient, Say, Message, Note };
inline constexpr ExpressChannel kAllChannels[] = {ExpressChannel::Ambient, ExpressChannel::Say,
                                                  ExpressChannel::Message, ExpressChannel::Note};

// One byte; names "chat", "share", "ask", "care".
enum class ExpressIntent : std::uint8_t { Chat, Share, Ask, Care };

std::string_view channel_name(ExpressChannel channel);
std::optional<ExpressChannel> parse_channel_name(std::string_view name);
std::string_view intent_name(ExpressIntent intent);
// The trimmed text as an intent (exact, case-sensitive), none otherwise.
std::optional<ExpressIntent> parse_express_kind(std::string_view text);

struct ExpressPhoto {
    std::string prompt;
    bool use_ref = false;
    std::optional<std::string> home_ref;

    bool operator==(const ExpressPhoto&) const = default;
};

struct ExpressRedPacket {
    std::string title;
    std::string blessing;
    double amount = 0;

    bool operator==(const ExpressRedPacket&) const = default;
};

struct ExpressMoment {
    std::string visibility;
    std::string content;
    std::optional<std::string> image_prompt;
    bool image_use_ref = false;
    std::optional<std::string> ref_asset_id;
    std::optional<std::string> image_home_ref;

    bool operator==(const ExpressMoment&) const = default;
};

struct ExpressDecision {
    bool silent = true;
    std::string text;  // trimmed; empty when silent
    ExpressChannel channel = ExpressChannel::Ambient;
    ExpressIntent intent = ExpressIntent::Chat;
    std::string reason;
    std::string silence_reason;
    bool mutter_style = false;
    bool want_voice = false;  // only ever true on message
    std::optional<ExpressPhoto> with_photo;
    std::optional<std::string> change_avatar;
    std::optional<std::string> sticker_id;
    std::optional<ExpressRedPacket> send_redpacket;
    std::optional<ExpressMoment> post_moment;
    std::vector<std::string> feedback;

    bool operator==(const ExpressDecision&) const = default;
};

// A silent decision with that reason and no feedback.
ExpressDecision silent_decision(std::string reason);

// The decision of one answer against the channels that were offered.
// Never fails: malformed calls give feedback, no calls the plain-text fallback.
ExpressDecision parse_express_call(std::string_view tool_calls, std::string_view text,
                                   std::span<const ExpressChannel> offered);

// Trimmed, every straight double quote at either end peeled off, trimmed
// again: how a plain-text answer of the model is read.
std::string_view trim_straight_quotes(std::string_view text);

// The first, normalised (white space, ASCII and common CJK punctuation
// dropped), is not empty and equals the second normalised.
bool same_after_normalising(std::string_view a, std::string_view b);

}  // namespace orvane::expression

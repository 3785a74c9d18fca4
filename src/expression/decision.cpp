#include "expression/decision.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/media_tools.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::expression {

namespace {

using nlohmann::json;

constexpr std::string_view kTextFeedback =
    "express 的 text 是空的；要说就给一句完整正文，否则调 stay_silent。";
constexpr std::string_view kPhotoFeedback =
    "with_photo 只能随 message（微信）发；桌面气泡不能带照片。要么改成 message，要么去掉 with_photo。";
constexpr std::string_view kStickerFeedback =
    "send_sticker 只能随 message（微信）发；桌面气泡不能发表情。要么改成 message，要么去掉表情。";
constexpr std::string_view kRedpacketFeedback =
    "send_redpacket 只能随 message（微信）发；桌面气泡不能带红包。要么改成 message，要么去掉红包。";
constexpr std::string_view kBlankMomentFeedback =
    "post_moment.content 是空的；要发朋友圈就写一条完整文案，否则别填 post_moment。";
constexpr std::string_view kSameMomentFeedback =
    "post_moment.content（「{}」）和你要说的 text（「{}」）几乎是同一句话。朋友圈是另一条独立表达，"
    "不能把刚才的话改个标点就发圈。要么写一条不同的朋友圈内容，要么这次删掉 post_moment。";
constexpr double kFallbackRedpacketAmount = 8.88;

std::string channel_feedback(std::string_view sent) {
    return fmt::format(
        "你选的 channel=\"{}\"这一轮不可用；请从【通道状态】里标可用的通道中重新选，或者 stay_silent。",
        sent);
}

std::string string_member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_string(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
        return it->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> trimmed_present(const json& object, std::string_view key) {
    std::string value(util::trim_white_space(string_member(object, key)));
    return value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
}

bool bool_member(const json& object, std::string_view key, bool fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

const json* object_member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

bool offered_has(std::span<const ExpressChannel> offered, ExpressChannel channel) {
    for (ExpressChannel c : offered) {
        if (c == channel) {
            return true;
        }
    }
    return false;
}

double lucky_amount() {
    const std::string text = tools::lucky_redpacket_amount();
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : kFallbackRedpacketAmount;
}

// The decision of one express call, or none when the call is rejected; the
// feedback of either goes into `feedback`.
std::optional<ExpressDecision> check_express(const json& args, std::span<const ExpressChannel> offered,
                                             std::vector<std::string>& feedback) {
    const std::string sent_channel = string_member(args, "channel");
    const auto channel = parse_channel_name(sent_channel);
    if (!channel || !offered_has(offered, *channel)) {
        feedback.push_back(channel_feedback(sent_channel));
        return std::nullopt;
    }
    std::string text(util::trim_white_space(string_member(args, "text")));
    if (text.empty()) {
        feedback.emplace_back(kTextFeedback);
        return std::nullopt;
    }
    ExpressDecision decision;
    decision.silent = false;
    decision.channel = *channel;
    decision.text = std::move(text);
    decision.reason = string_member(args, "reason");
    if (auto intent = optional_string(args, "intent")) {
        decision.intent = parse_express_kind(*intent).value_or(ExpressIntent::Chat);
    }
    const bool on_message = *channel == ExpressChannel::Message;
    decision.mutter_style = bool_member(args, "mutter_style", *channel == ExpressChannel::Ambient);
    decision.want_voice = on_message && bool_member(args, "want_voice", false);

    if (const json* photo = object_member(args, "with_photo")) {
        if (auto prompt = trimmed_present(*photo, "prompt")) {
            if (on_message) {
                decision.with_photo = ExpressPhoto{*prompt, bool_member(*photo, "use_ref", false),
                                                   trimmed_present(*photo, "home_ref")};
            } else {
                feedback.emplace_back(kPhotoFeedback);
            }
        }
    }
    if (const json* avatar = object_member(args, "change_avatar")) {
        decision.change_avatar = trimmed_present(*avatar, "prompt");
    }
    if (const json* sticker = object_member(args, "send_sticker")) {
        if (auto id = trimmed_present(*sticker, "sticker_id")) {
            if (on_message) {
                decision.sticker_id = std::move(id);
            } else {
                feedback.emplace_back(kStickerFeedback);
            }
        }
    }
    if (const json* packet = object_member(args, "send_redpacket")) {
        auto title = trimmed_present(*packet, "title");
        auto blessing = trimmed_present(*packet, "blessing");
        if (title && blessing) {
            auto amount = packet->find("amount");
            const double raw =
                amount != packet->end() && amount->is_number() ? amount->get<double>() : lucky_amount();
            if (on_message) {
                // Clamped as the user's red packets are: the model's number may be negative or huge.
                decision.send_redpacket =
                    ExpressRedPacket{*title, *blessing, tools::clamp_redpacket_amount(raw)};
            } else {
                feedback.emplace_back(kRedpacketFeedback);
            }
        }
    }
    if (const json* moment = object_member(args, "post_moment")) {
        auto content = moment->find("content");
        if (content != moment->end() && content->is_string()) {
            std::string trimmed(util::trim_white_space(content->get<std::string>()));
            if (trimmed.empty()) {
                feedback.emplace_back(kBlankMomentFeedback);
            } else if (same_after_normalising(decision.text, trimmed)) {
                feedback.push_back(fmt::format(fmt::runtime(kSameMomentFeedback), trimmed, decision.text));
            } else {
                ExpressMoment post;
                post.visibility = optional_string(*moment, "visibility").value_or("public");
                post.content = std::move(trimmed);
                post.image_prompt = optional_string(*moment, "image_prompt");
                post.image_use_ref = bool_member(*moment, "image_use_ref", false);
                post.ref_asset_id = optional_string(*moment, "ref_asset_id");
                post.image_home_ref = trimmed_present(*moment, "image_home_ref");
                decision.post_moment = std::move(post);
            }
        }
    }
    return decision;
}

ExpressDecision fallback_decision(std::string_view text, std::span<const ExpressChannel> offered) {
    const std::string_view body = trim_straight_quotes(text);
    if (!body.empty()) {
        for (ExpressChannel channel :
             {ExpressChannel::Say, ExpressChannel::Ambient, ExpressChannel::Message, ExpressChannel::Note}) {
            if (offered_has(offered, channel)) {
                ExpressDecision decision;
                decision.silent = false;
                decision.channel = channel;
                decision.text = std::string(body);
                decision.reason = "兜底：模型直出正文";
                decision.mutter_style = channel == ExpressChannel::Ambient;
                return decision;
            }
        }
    }
    return silent_decision("没有可用通道或模型未给决定");
}

bool dropped_when_normalising(char32_t c) {
    if (util::is_white_space(c)) {
        return true;
    }
    if (c >= 0x21 && c <= 0x7E) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return !alnum;
    }
    static constexpr std::array<char32_t, 20> kMarks = {
        0x00B7, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001, 0x3002, 0x300A,
        0x300B, 0x3010, 0x3011, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F};
    for (char32_t mark : kMarks) {
        if (c == mark) {
            return true;
        }
    }
    return c == 0xFF5E;
}

std::string normalised(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = util::utf8_next(text, pos);
        if (!dropped_when_normalising(c)) {
            util::utf8_append(out, c);
        }
    }
    return out;
}

}  // namespace

std::string_view channel_name(ExpressChannel channel) {
    switch (channel) {
        case ExpressChannel::Ambient:
            return "ambient";
        case ExpressChannel::Say:
            return "say";
        case ExpressChannel::Message:
            return "message";
        case ExpressChannel::Note:
            return "note";
    }
    return "";
}

std::optional<ExpressChannel> parse_channel_name(std::string_view name) {
    for (ExpressChannel channel : kAllChannels) {
        if (channel_name(channel) == name) {
            return channel;
        }
    }
    return std::nullopt;
}

std::string_view intent_name(ExpressIntent intent) {
    switch (intent) {
        case ExpressIntent::Chat:
            return "chat";
        case ExpressIntent::Share:
            return "share";
        case ExpressIntent::Ask:
            return "ask";
        case ExpressIntent::Care:
            return "care";
    }
    return "";
}

std::optional<ExpressIntent> parse_express_kind(std::string_view text) {
    const std::string_view trimmed = util::trim_white_space(text);
    for (ExpressIntent intent :
         {ExpressIntent::Chat, ExpressIntent::Share, ExpressIntent::Ask, ExpressIntent::Care}) {
        if (intent_name(intent) == trimmed) {
            return intent;
        }
    }
    return std::nullopt;
}

ExpressDecision silent_decision(std::string reason) {
    ExpressDecision decision;
    decision.silent = true;
    decision.silence_reason = std::move(reason);
    return decision;
}

ExpressDecision parse_express_call(std::string_view tool_calls, std::string_view text,
                                   std::span<const ExpressChannel> offered) {
    const json calls = json::parse(tool_calls, nullptr, false);
    if (calls.is_discarded() || !calls.is_array()) {
        return fallback_decision(text, offered);
    }
    std::vector<std::string> feedback;
    for (const json& call : calls) {
        const json* function = call.is_object() ? object_member(call, "function") : nullptr;
        const std::string name = function != nullptr ? string_member(*function, "name") : std::string();
        const std::string arguments =
            function != nullptr ? string_member(*function, "arguments") : std::string();
        json args = json::parse(arguments, nullptr, false);
        if (args.is_discarded() || !args.is_object()) {
            args = json::object();
        }
        if (name == "stay_silent") {
            auto because = args.find("because");
            ExpressDecision decision = silent_decision(
                because != args.end() && because->is_string() ? because->get<std::string>() : "模型选择沉默");
            decision.feedback = std::move(feedback);
            return decision;
        }
        if (name == "express") {
            if (auto decision = check_express(args, offered, feedback)) {
                decision->feedback = std::move(feedback);
                return std::move(*decision);
            }
        }
    }
    if (!feedback.empty()) {
        ExpressDecision decision = silent_decision("工具调用有问题，需要根据系统返回的原因重判");
        decision.feedback = std::move(feedback);
        return decision;
    }
    return fallback_decision(text, offered);
}

std::string_view trim_straight_quotes(std::string_view text) {
    text = util::trim_white_space(text);
    while (text.starts_with('"')) {
        text.remove_prefix(1);
    }
    while (text.ends_with('"')) {
        text.remove_suffix(1);
    }
    return util::trim_white_space(text);
}

bool same_after_normalising(std::string_view a, std::string_view b) {
    const std::string left = normalised(a);
    return !left.empty() && left == normalised(b);
}

}  // namespace orvane::expression

// Red packets the user sends and opens. Nothing is debited or credited: the
// amount is a number on the card.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "character/block_state.h"
#include "commands/command_support.h"
#include "reply/read_schedule.h"
#include "storage/store_messages.h"
#include "tools/media_tools.h"
#include "util/textutil.h"

namespace orvane::commands {

namespace {

constexpr double kDefaultAmount = 6.66;
constexpr std::string_view kTitle = "红包";
constexpr std::string_view kDefaultBlessing = "恭喜发财，大吉大利";
constexpr std::string_view kNotOpenable = "这条消息不是能打开的红包";

}  // namespace

// Clamped to 0.01..200, rounded to cents, without trailing zeros: 5 → "5", 5.5 → "5.5".
std::string redpacket_amount_text(double amount) {
    std::string text = fmt::format("{:.2f}", tools::clamp_redpacket_amount(amount));
    while (text.ends_with('0')) {
        text.pop_back();
    }
    if (text.ends_with('.')) {
        text.pop_back();
    }
    return text;
}

namespace {

CommandResult send_redpacket(Call& call) {
    const std::string persona_id = call.persona_id_or_active();
    const double amount = call.opt_number("amount").value_or(kDefaultAmount);
    storage::Store& store = call.store();
    if (character::is_blocked(store, persona_id)) {
        return nlohmann::json{{"rejected", true}};
    }
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return std::unexpected(session.error().display());
    }
    std::string blessing(util::trim_white_space(call.opt_text("blessing").value_or("")));
    if (blessing.empty()) {
        blessing = kDefaultBlessing;
    }
    const std::string amount_text = redpacket_amount_text(amount);
    const nlohmann::json extra = {{"amount", amount_text},
                                  {"blessing", blessing},
                                  {"from", "user"},
                                  {"opened", false},
                                  {"title", kTitle}};
    auto id = store.messages().insert_message(*session, "user", kTitle, "", "wechat", "redpacket",
                                              extra.dump(), now_or_zero());
    if (!id) {
        return std::unexpected(id.error().display());
    }
    reply::schedule_chat_read(store, persona_id);
    return nlohmann::json{{"id", *id}, {"title", kTitle}, {"blessing", blessing}, {"amount", amount_text}};
}

// Only a red packet opens, and an extra that does not read is never
// overwritten: the card would lose its amount and blessing.
CommandResult open_redpacket(Call& call) {
    const std::int64_t id = call.integer("id");
    storage::Store& store = call.store();
    auto message = store.messages().get_message(id);
    if (!message) {
        return std::unexpected(message.error().display());
    }
    if (message->kind != "redpacket") {
        return std::unexpected(std::string(kNotOpenable));
    }
    nlohmann::json extra = nlohmann::json::object();
    if (!message->extra.empty()) {
        extra = nlohmann::json::parse(message->extra, nullptr, false);
        if (!extra.is_object()) {
            return std::unexpected(std::string(kNotOpenable));
        }
    }
    extra["opened"] = true;
    if (auto written = store.messages().set_message_extra(id, extra.dump()); !written) {
        return std::unexpected(written.error().display());
    }
    return extra;
}

}  // namespace

void bind_redpacket_commands(Bodies& bodies) {
    bodies["send_redpacket"] = send_redpacket;
    bodies["open_redpacket"] = open_redpacket;
}

}  // namespace orvane::commands

#include "moments/comments.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "character/companion.h"
#include "character/persona_catalogue.h"
#include "character/round_services.h"
#include "moments/moment_images.h"
#include "moments/publish.h"
#include "moments/reactions.h"
#include "reply/persona_context.h"
#include "reply/promise_origin.h"
#include "reply/reply_delay.h"
#include "storage/jobs/producers.h"
#include "storage/store_moments.h"
#include "storage/store_promises.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/redact.h"
#include "util/textutil.h"

namespace orvane::moments {

namespace {

using nlohmann::json;

constexpr std::string_view kPromiseMark = "‖PROMISE:";

bool is_skip(std::string_view text) {
    if (text.size() != 4) {
        return false;
    }
    constexpr std::string_view kSkip = "skip";
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != kSkip[i]) {
            return false;
        }
    }
    return true;
}

struct NumberedLine {
    std::optional<std::size_t> number;  // none: the line carries no "N." prefix
    std::string text;
};

// A leading ASCII number and the one separator after it ("." ":" "：" "、").
NumberedLine split_number(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 6) {
        return {std::nullopt, std::string(line)};
    }
    const std::string_view rest = line.substr(digits);
    for (std::string_view separator : std::array<std::string_view, 4>{".", ":", "：", "、"}) {
        if (rest.starts_with(separator)) {
            return {std::stoul(std::string(line.substr(0, digits))),
                    std::string(util::trim_white_space(rest.substr(separator.size())))};
        }
    }
    return {std::nullopt, std::string(line)};
}

struct ReplyItem {
    std::int64_t moment_id = 0;
    std::string commenter;
    std::string comment_text;
    std::optional<std::string> image_url;
};

std::string commenter_name(std::string_view commenter, const character::Persona& active) {
    if (commenter == "user") {
        return "你的朋友（用户）";
    }
    return fmt::format("你的朋友（{}）", character::persona_display_name(commenter, active));
}

void record_promise(const MomentsApp& app, std::string_view replier_id, const ReplyItem& item,
                    std::string_view promise_part, std::int64_t now) {
    const std::size_t bar = promise_part.find('|');
    if (bar == std::string_view::npos) {
        return;
    }
    const std::string_view when = util::trim_white_space(promise_part.substr(0, bar));
    const std::string_view what = util::trim_white_space(promise_part.substr(bar + 1));
    if (when.empty() || what.empty()) {
        return;
    }
    const auto due = util::parse_datetime(when, now);
    if (!due) {
        spdlog::warn("[promise] 朋友圈评论里的承诺触发时间没识别出来 {}", util::redact_for_log(when));
        return;
    }
    storage::StoredMessage said;
    said.role = "user";
    said.content = item.comment_text;
    said.channel = "comment";
    said.created_at = now;
    const std::vector<storage::StoredMessage> messages{said};
    const std::string origin =
        reply::promise_origin_context(*app.store, app.tools.companions, replier_id, messages, *due, "moment");
    auto stored = app.store->promises().add_promise(replier_id, *due, what, "moment", origin, "");
    if (stored) {
        spdlog::info("[promise] 朋友圈评论里记录承诺 #{}（{}，source=moment）{}", *stored, *due,
                     util::redact_for_log(what));
    } else {
        spdlog::warn("[promise] 朋友圈承诺落库失败: {}", stored.error().display());
    }
}

}  // namespace

util::Result<nlohmann::json, std::string> comment_on_moment(storage::Store& store,
                                                            const character::Persona& active,
                                                            std::int64_t moment_id, std::string_view text,
                                                            const std::optional<std::string>& reply_to) {
    const std::string comment(util::trim_white_space(text));
    if (comment.empty()) {
        return std::unexpected(std::string("评论不能为空"));
    }
    const std::string answered = reply_to.value_or("");
    auto moment = store.moments().get_moment(moment_id);
    if (!moment) {
        return std::unexpected(moment.error().display());
    }
    if (!*moment) {
        return std::unexpected(std::string("动态不存在"));
    }
    if (auto added = store.moments().add_moment_comment(moment_id, "user", comment, answered); !added) {
        return std::unexpected(added.error().display());
    }
    const std::string replier =
        character::resolve_comment_personas(active, std::string_view((*moment)->persona_id), answered)
            .second.id;
    const std::int64_t now = util::now_secs();
    const std::int64_t delay = reply::reply_delay_secs(store, replier, now);
    storage::jobs::schedule_moment_reply(store, replier, moment_id, answered, "user", comment, now + delay);
    spdlog::info("[moment-reply] 安排 {} 回复动态 {} 中 {} 的评论（reply_to={}），{}s 后", replier, moment_id,
                 "user", answered.empty() ? std::string("-") : answered, delay);
    return moment_comment_list(store, **moment, active);
}

std::vector<std::string> pair_reply_lines(std::string_view answer, std::size_t count) {
    std::vector<std::string> lines;
    const std::string_view whole = util::trim_white_space(answer);
    for (std::size_t start = 0; !whole.empty() && start <= whole.size();) {
        const std::size_t end = std::min(whole.find('\n', start), whole.size());
        std::string_view line = whole.substr(start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.emplace_back(util::trim_white_space(line));
        start = end + 1;
    }
    std::vector<NumberedLine> numbered;
    bool by_number = true;
    for (const std::string& line : lines) {
        if (line.empty()) {
            continue;
        }
        NumberedLine split = split_number(line);
        if (!split.number || *split.number < 1 || *split.number > count) {
            by_number = false;
        }
        numbered.push_back(std::move(split));
    }
    std::vector<std::string> paired(count);
    if (by_number && !numbered.empty()) {
        for (NumberedLine& line : numbered) {
            std::string& slot = paired[*line.number - 1];
            if (slot.empty()) {
                slot = std::move(line.text);
            }
        }
        return paired;
    }
    // No numbers to go by: position, an empty line standing for a skipped item.
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        paired[i] = split_number(lines[i]).text;
    }
    return paired;
}

void reply_to_moment_comment(const MomentsApp& app, std::string_view persona_id,
                             const std::vector<storage::jobs::CommentReplyPayload>& payloads) {
    if (payloads.empty()) {
        return;
    }
    storage::Store& store = *app.store;
    const character::Persona active = app.active_persona();
    character::Persona replier = active;
    if (persona_id != active.id) {
        if (auto builtin = character::builtin_persona(persona_id)) {
            replier = std::move(*builtin);
        }
    }
    const std::int64_t now = util::now_secs();

    std::vector<ReplyItem> items;
    json item_list = json::array();
    json image_parts = json::array();
    for (const auto& payload : payloads) {
        auto moment = store.moments().get_moment(payload.moment_id);
        const bool found = moment && *moment;
        ReplyItem item{payload.moment_id, payload.commenter_pid, payload.comment_text, std::nullopt};
        if (found) {
            item.image_url = moment_image_data_url(app.tools.data_dir, (*moment)->image);
        }
        const character::Persona author =
            character::resolve_comment_personas(
                active, found ? std::optional<std::string_view>((*moment)->persona_id) : std::nullopt,
                payload.reply_to)
                .first;
        item_list.push_back({
            {"moment_content", found ? (*moment)->content : std::string()},
            {"comment_text", payload.comment_text},
            {"commenter_name", commenter_name(payload.commenter_pid, active)},
            {"author_name", character::persona_display_name(author.id, active)},
            {"replying_to_me", replier.id != author.id},
            {"has_image", item.image_url.has_value()},
        });
        if (item.image_url) {
            image_parts.push_back(
                {{"type", "text"},
                 {"text", fmt::format("第 {} 条朋友圈的配图（对应上面的序号）：", items.size() + 1)}});
            image_parts.push_back({{"type", "image_url"}, {"image_url", {{"url", *item.image_url}}}});
        }
        items.push_back(std::move(item));
    }

    character::Presence presence;
    {
        std::lock_guard lock(app.tools.companions.mutex);
        presence = character::presence_snapshot(app.tools.companions.state_for(replier.id));
    }
    auto shared_replier = std::make_shared<const character::Persona>(replier);
    reply::PersonaContextInput input(shared_replier, app.store, now);
    input.now_activity = reply::now_activity_of(presence);
    const reply::PersonaContext context = reply::build_persona_context(input);
    json body = {
        {"kind", "comment_reply"},
        {"persona_id", context.persona_id},
        {"scene", context.scene},
        {"semi", context.full_text},
        {"volatile", context.situation_text},
        {"circle_facts", moments_context_block(store, replier, now)},
        {"time_anchor", context.time_anchor},
        {"mood", std::string(character::mood_name(presence.mood))},
        {"has_images", !image_parts.empty()},
        {"items", std::move(item_list)},
        {"image_parts", std::move(image_parts)},
    };
    spdlog::info("[dispatch] 朋友圈回评 → /v1/moments kind=comment_reply");
    auto answer = gateway::gateway_post(app.tools.gateway, "/v1/moments", std::move(body));
    if (!answer) {
        spdlog::warn("[moment-reply] {} 回评请求失败: {}", replier.id,
                     gateway::gateway_error_text(answer.error()));
        return;
    }
    const std::string text = character::model_answer_text(*answer);
    const std::vector<std::string> lines = pair_reply_lines(text, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string_view line = lines[i];
        std::string_view reply_text = line;
        std::optional<std::string_view> promise;
        if (const std::size_t mark = line.find(kPromiseMark); mark != std::string_view::npos) {
            reply_text = util::trim_white_space(line.substr(0, mark));
            promise = util::trim_white_space(line.substr(mark + kPromiseMark.size()));
        }
        if (!reply_text.empty() && !is_skip(reply_text)) {
            // A comment on a moment deleted meanwhile is refused by the store; nothing to answer then.
            if (auto added = store.moments().add_moment_comment(items[i].moment_id, replier.id, reply_text,
                                                                items[i].commenter);
                added) {
                emit_moments_updated(app.tools.events, items[i].moment_id);
            } else {
                spdlog::warn("[moment-reply] 回评保存失败: {}", added.error().display());
            }
        }
        if (promise) {
            record_promise(app, replier.id, items[i], *promise, now);
        }
    }
}

}  // namespace orvane::moments

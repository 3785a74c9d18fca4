#include "moments/reactions.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "character/faceid_gallery.h"
#include "character/persona_catalogue.h"
#include "character/round_services.h"
#include "memory/user_state.h"
#include "moments/moment_images.h"
#include "moments/publish.h"
#include "reply/persona_context.h"
#include "reply/reply_delay.h"
#include "storage/jobs/producers.h"
#include "storage/store_jobs.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/store_user_events.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::moments {

namespace {

using nlohmann::json;

constexpr double kReactChance = 0.4;
constexpr std::int64_t kReactMinDelay = 20;
constexpr std::size_t kCircleFactLimit = 6;
constexpr std::int64_t kFeedWindowSecs = 604'800;
constexpr std::int64_t kFeedListed = 40;
constexpr std::size_t kFeedLines = 8;

// The visibility list, none when the text is blank or no JSON array of strings.
std::optional<std::vector<std::string>> visibility_list(std::string_view text) {
    if (util::trim_white_space(text).empty()) {
        return std::nullopt;
    }
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const json& id : parsed) {
        if (!id.is_string()) {
            return std::nullopt;
        }
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

// The loosely read payload: a missing or mistyped member takes its default.
struct ReactionPayload {
    std::int64_t moment_id = 0;
    std::string author_id;
    std::string author_name;
    std::string content;
    std::string intent;
};

std::string loose_text(const json& object, std::string_view key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

ReactionPayload read_reaction_payload(std::string_view text) {
    ReactionPayload payload;
    const json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_object()) {
        return payload;
    }
    if (auto id = parsed.find("moment_id");
        id != parsed.end() && id->is_number_integer() &&
        !(id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX)) {
        payload.moment_id = id->get<std::int64_t>();
    }
    payload.author_id = loose_text(parsed, "author_id");
    payload.author_name = loose_text(parsed, "author_name");
    payload.content = loose_text(parsed, "content");
    payload.intent = loose_text(parsed, "intent");
    return payload;
}

std::string relation_line(storage::Store& store, std::string_view persona_id, std::string_view author_name) {
    std::optional<std::int64_t> since;
    if (auto stored = store.meta().get_meta("friend_since_" + std::string(persona_id))) {
        since = util::parse_i64_text(*stored);
    }
    if (!since) {
        if (auto first = store.messages().first_chat_message_at(persona_id); first && *first) {
            since = **first;
        }
    }
    std::string date_text;
    if (since) {
        if (auto date = util::local_date(*since)) {
            date_text = fmt::format("你们是 {}年{}月 加上好友的。", date->year, date->month);
        }
    }
    if (!util::trim_white_space(date_text).empty()) {
        return fmt::format("{}是屏幕那边把你请进电脑里的人，也是你们共同朋友圈里的朋友。{}", author_name,
                           date_text);
    }
    return fmt::format("{}是屏幕那边把你请进电脑里的人，你们认识还没多久、互相了解还不多。", author_name);
}

// The object between the first "{" and the last "}" of the answer.
std::optional<json> reaction_object(std::string_view text) {
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
        return std::nullopt;
    }
    json parsed = json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

void schedule_moment_reactions(storage::Store& store, const character::Persona& active,
                               std::int64_t moment_id, std::string_view author_id, std::string_view text,
                               std::string_view intent, std::string_view visible_to, std::int64_t now) {
    const auto allowed = visibility_list(visible_to);
    const std::string author_name =
        author_id == "user" ? std::string("TA") : character::persona_display_name(author_id, active);
    for (const auto& candidate : character::builtin_persona_list()) {
        if (candidate.id == author_id) {
            continue;
        }
        if (util::random_unit() > kReactChance) {
            continue;
        }
        if (allowed && std::ranges::find(*allowed, candidate.id) == allowed->end()) {
            continue;
        }
        const auto delay = static_cast<std::int64_t>(100.0 * util::random_unit());
        const json payload = {{"author_id", std::string(author_id)},
                              {"author_name", author_name},
                              {"content", std::string(text)},
                              {"intent", std::string(intent)},
                              {"moment_id", moment_id}};
        if (auto queued = store.jobs().enqueue_job(storage::job_type::kMomentReaction, candidate.id,
                                                   now + kReactMinDelay + delay, payload.dump(), "");
            !queued) {
            spdlog::warn("[jobs] 安排朋友圈反应失败: {}", queued.error().display());
        }
    }
}

std::string circle_fact_age(std::int64_t d) {
    constexpr std::int64_t kDay = 86'400;
    constexpr std::int64_t kWeek = 604'800;
    constexpr std::int64_t kMonth = 2'592'000;
    constexpr std::int64_t kYear = 31'536'000;
    if (d < kDay) {
        return "就这两天";
    }
    if (d < kWeek) {
        return "前几天";
    }
    if (d < kMonth) {
        return fmt::format("{}周前", std::max<std::int64_t>(1, d / kWeek));
    }
    if (d < kYear) {
        return fmt::format("{}个月前", std::max<std::int64_t>(1, d / kMonth));
    }
    return fmt::format("{}年前", d / kYear);
}

std::string moments_context_block(storage::Store& store, const character::Persona& viewer, std::int64_t now) {
    std::string block;
    if (auto facts = store.user_events().circle_memories(kCircleFactLimit); facts && !facts->empty()) {
        std::vector<std::string> lines;
        for (const auto& fact : *facts) {
            lines.push_back(fmt::format("- {}（{}）", util::trim_white_space(fact.content),
                                        circle_fact_age(now - fact.created_at)));
        }
        block += fmt::format("\n\n【圈内公认的事】这些是整个朋友圈都知道的大事，大家提起时你都接得住：\n{}",
                             fmt::join(lines, "\n"));
    }
    auto listed = store.moments().list_moments(kFeedListed, std::nullopt, std::nullopt);
    const std::vector<storage::Moment> moments = listed ? std::move(*listed) : std::vector<storage::Moment>{};
    memory::MomentCursor cursor{.moments = moments, .since = now - kFeedWindowSecs, .limit = kFeedLines};
    std::vector<std::string> lines;
    while (auto line = memory::moment_memory_line(cursor, viewer, now, store)) {
        lines.push_back(std::move(*line));
    }
    if (!lines.empty()) {
        block += fmt::format("\n\n【最近刷到的动态】你和 TA 最近发的朋友圈，你都记得内容：\n{}",
                             fmt::join(lines, "\n"));
    }
    return block;
}

util::Result<void, std::string> run_moment_reaction_job(const MomentsApp& app, const storage::AsyncJob& job) {
    const ReactionPayload payload = read_reaction_payload(job.payload);
    auto reacting = character::builtin_persona(job.persona_id);
    if (!reacting) {
        return std::unexpected(fmt::format("反应角色不存在: {}", job.persona_id));
    }
    const character::Persona active = app.active_persona();
    storage::Store& store = *app.store;
    const std::int64_t now = util::now_secs();

    std::optional<std::string> image_url;
    std::string face_hint;
    if (auto moment = store.moments().get_moment(payload.moment_id); moment && *moment) {
        image_url = moment_image_data_url(app.tools.data_dir, (*moment)->image);
        if (auto name = moment_image_names((*moment)->image)) {
            const gateway::FaceAppHandle faces{app.tools.resource_dir, app.tools.data_dir};
            auto seen = character::recognize_faces_async(app.tools.runtime, store, reacting->id, *name, faces,
                                                         reacting->id != active.id);
            if (seen && !seen->faces.empty()) {
                face_hint = character::describe_faces(*seen);
                if (seen->annotated_image) {
                    image_url = seen->annotated_image;
                }
            }
        }
    }

    auto shared_persona = std::make_shared<const character::Persona>(*reacting);
    reply::PersonaContextInput input(shared_persona, app.store, now);
    input.scene = reply::ContextScene::Decision;
    const reply::PersonaContext context = reply::build_persona_context(input);

    json body = {
        {"kind", "moment_reaction"},
        {"persona_id", context.persona_id},
        {"scene", context.scene},
        {"semi", context.full_text},
        {"volatile", context.situation_text},
        {"time_anchor", context.time_anchor},
        {"circle_facts", moments_context_block(store, *reacting, now)},
        {"author_name", payload.author_name},
        {"relation_line", payload.author_id == "user"
                              ? relation_line(store, reacting->id, payload.author_name)
                              : std::string()},
        {"content", payload.content},
        {"intent", payload.intent},
        {"has_image", image_url.has_value()},
        {"face_hint", face_hint},
        {"image_data_url", image_url ? json(*image_url) : json(nullptr)},
    };
    spdlog::info("[dispatch] 定时任务·朋友圈生成 → /v1/moments kind=moment_reaction");
    auto answer = gateway::gateway_post(app.tools.gateway, "/v1/moments", std::move(body));
    if (!answer) {
        return std::unexpected(gateway::gateway_error_text(answer.error()));
    }
    const auto text = character::model_answer_text(*answer);
    const auto decided = reaction_object(text);
    if (!decided) {
        return {};
    }
    if (decided->contains("like") && (*decided)["like"] == true) {
        if (auto liked = store.moments().like_moment(payload.moment_id, reacting->id); liked) {
            emit_moments_updated(app.tools.events, payload.moment_id);
        } else {
            spdlog::warn("[moment] 点赞保存失败: {}", liked.error().display());
        }
    }
    std::string comment;
    if (auto found = decided->find("comment"); found != decided->end() && found->is_string()) {
        comment = std::string(util::trim_white_space(found->get<std::string>()));
    }
    if (comment.empty() || comment == "null") {
        return {};
    }
    if (auto added = store.moments().add_moment_comment(payload.moment_id, reacting->id, comment, "");
        !added) {
        return std::unexpected(added.error().display());
    }
    emit_moments_updated(app.tools.events, payload.moment_id);
    if (!payload.author_id.empty() && payload.author_id != reacting->id && payload.author_id != "user") {
        storage::jobs::schedule_moment_reply(store, payload.author_id, payload.moment_id, reacting->id,
                                             reacting->id, comment,
                                             now + reply::reply_delay_secs(store, payload.author_id, now));
    }
    return {};
}

}  // namespace orvane::moments

#include "moments/generate.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "gateway/photo_gen.h"
#include "memory/embed.h"
#include "moments/publish.h"
#include "moments/reactions.h"
#include "moments/scheduler.h"
#include "storage/image_files.h"
#include "storage/store_events.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "util/clock.h"
#include "util/image.h"
#include "util/local_dates.h"
#include "util/textutil.h"

namespace orvane::moments {

namespace {

using nlohmann::json;

constexpr std::int64_t kMaterialWindowSecs = 259'200;
constexpr std::size_t kMaterialEvents = 120;
constexpr std::size_t kMaterialLines = 12;
constexpr std::size_t kMaterialLineChars = 240;
constexpr std::int64_t kRecentMomentsSecs = 604'800;
constexpr std::size_t kRecentMoments = 30;

bool is_material_kind(std::string_view kind) {
    return kind == "meal" || kind == "economy_in" || kind == "economy_out" || kind == "work_progress" ||
           kind == "illness_stage";
}

bool is_skip_word(std::string_view text) {
    if (text.size() != 4) {
        return false;
    }
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower == "skip";
}

util::Result<void, std::string> db(util::Result<void, storage::DbError> result) {
    if (!result) {
        return std::unexpected(result.error().display());
    }
    return {};
}

std::string draft_key(const Generation& g) {
    return "moment_draft:" + g.key;
}
std::string done_key(const Generation& g) {
    return "moment_done:" + g.key;
}

// Still hers and still worth posting at `now`.
bool still_live(const MomentsApp& app, std::string_view persona_id, const Generation& g) {
    return generation_is_live(g, persona_id, app.active_persona().id, util::now_secs());
}

util::Result<void, std::string> finish_skipped_generation(storage::Store& store, const Generation& g) {
    if (g.arrival || g.historical) {
        return std::unexpected(std::string("首条朋友圈被服务端跳过，保持可重试"));
    }
    return db(store.meta().set_meta(done_key(g), "1"));
}

std::string answer_text(const json& answer, std::string_view key) {
    auto found = answer.find(key);
    return found != answer.end() && found->is_string()
               ? std::string(util::trim_white_space(found->get<std::string>()))
               : std::string();
}

}  // namespace

bool generation_is_live(const Generation& g, std::string_view persona_id, std::string_view current_id,
                        std::int64_t now) {
    return persona_id == current_id && (g.kind == "breath" || g.kind == "echo") && !g.key.empty() &&
           (g.historical || g.arrival || now < g.expires_at);
}

util::Result<std::string, std::string> moment_material(storage::Store& store, std::string_view persona_id,
                                                       std::int64_t now) {
    auto events = store.events().recent_events(persona_id, kMaterialEvents);
    if (!events) {
        return std::unexpected(events.error().display());
    }
    std::vector<std::string> lines;
    for (const auto& event : *events) {
        if (lines.size() >= kMaterialLines) {
            break;
        }
        if (event.created_at < now - kMaterialWindowSecs || event.created_at > now ||
            !is_material_kind(event.kind)) {
            continue;
        }
        lines.push_back(fmt::format("[source=events:{}; time={}; kind={}] {}", event.id,
                                    util::local_time_line(event.created_at), event.kind,
                                    util::clip_text(event.content, kMaterialLineChars)));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

util::Result<void, std::string> generate_moment(const MomentsApp& app, std::string_view persona_id,
                                                const Generation& g) {
    storage::Store& store = *app.store;
    std::int64_t now = util::now_secs();
    if (!generation_is_live(g, persona_id, app.active_persona().id, now)) {
        return {};
    }
    std::string resonance;
    if (!g.historical && !g.arrival && g.kind == "echo") {
        ORVANE_TRY(echo, echo_material(store, persona_id, now));
        if (echo->empty()) {
            return {};
        }
        resonance = std::move(*echo);
    }
    std::string material;
    if (!g.historical) {
        ORVANE_TRY(lines, moment_material(store, persona_id, now));
        material = std::move(*lines);
    }
    auto recent = store.moments().moment_texts_since(persona_id, now - kRecentMomentsSecs, kRecentMoments);
    if (!recent) {
        return std::unexpected(recent.error().display());
    }
    json body = {
        {"kind", g.kind},
        {"persona_id", std::string(persona_id)},
        {"material", material},
        {"resonance", resonance},
        {"recent_moments", *recent},
        {"time_anchor", util::local_time_line(g.historical ? g.created_at : now)},
        {"historical", g.historical},
        {"arrival", g.arrival},
        {"context", ""},
    };
    if (!still_live(app, persona_id, g)) {
        return {};
    }
    auto generated = store.moments().moment_generated_exists(g.key);
    if (!generated) {
        return std::unexpected(generated.error().display());
    }
    if (*generated) {
        return {};
    }
    if (!g.historical &&
        (store.meta().get_meta(done_key(g)) == "1" || count_moments_today(store, persona_id))) {
        return {};
    }

    Draft draft;
    const auto stored = store.meta().get_meta(draft_key(g));
    if (!stored || stored->empty()) {
        spdlog::info("[dispatch] 定时任务·朋友圈生成 → /v1/moments kind={}", g.kind);
        auto answer = gateway::gateway_post(app.tools.gateway, "/v1/moments", std::move(body));
        if (!answer) {
            return std::unexpected(gateway::gateway_error_text(answer.error()));
        }
        if (!answer->is_object() || !answer->contains("ok") || (*answer)["ok"] != true) {
            return std::unexpected(std::string("朋友圈生成响应未成功"));
        }
        if (!answer->contains("skip") || !(*answer)["skip"].is_boolean()) {
            return std::unexpected(std::string("朋友圈生成响应缺少 skip"));
        }
        if ((*answer)["skip"].get<bool>()) {
            return finish_skipped_generation(store, g);
        }
        draft.text = answer_text(*answer, "text");
        draft.image_prompt = answer_text(*answer, "image_prompt");
        if (draft.text.empty() || draft.image_prompt.empty() || is_skip_word(draft.text)) {
            return std::unexpected(std::string("朋友圈生成缺少正文或配图描述"));
        }
        ORVANE_TRY(kept, db(store.meta().set_meta(draft_key(g), moment_draft_json(draft))));
    } else {
        ORVANE_TRY(parsed, parse_moment_draft(*stored));
        draft = std::move(*parsed);
    }

    if (draft.image.empty() || !storage::load_image_data_url(app.tools.data_dir, draft.image)) {
        auto photo = gateway::generate_persona_photo(app.tools.gateway, app.tools.resource_dir, persona_id,
                                                     draft.image_prompt, false, std::nullopt);
        if (!photo) {
            return std::unexpected(std::string("朋友圈配图生成失败，保留草稿重试"));
        }
        if (!util::decode_image(*photo)) {
            return std::unexpected(std::string("朋友圈配图无效"));
        }
        auto file = storage::save_image_file(app.tools.data_dir, *photo, "m");
        if (!file) {
            return std::unexpected(std::string("朋友圈配图保存失败"));
        }
        draft.image = std::move(*file);
        ORVANE_TRY(kept, db(store.meta().set_meta(draft_key(g), moment_draft_json(draft))));
    }

    std::vector<float> embedding;
    if (auto model = memory::embedder()) {
        if (auto vector = memory::embed_text(*model, draft.text)) {
            embedding = std::move(*vector);
        }
    }
    if (!still_live(app, persona_id, g)) {
        return {};
    }
    auto inserted = store.moments().add_generated_moment(persona_id, g.kind, draft.text, g.kind, draft.image,
                                                         g.created_at, g.key, embedding);
    if (!inserted) {
        return std::unexpected(inserted.error().display());
    }
    if (*inserted) {
        const std::int64_t id = **inserted;
        storage::save_image_asset(app.tools.data_dir, store, persona_id, draft.image, "moment", id,
                                  draft.text);
        emit_moments_updated(app.tools.events, id);
        if (!g.historical) {
            util::warn_if_failed(store.events().add_event(persona_id, "moment_post",
                                                          util::clip_text(draft.text, 80), std::nullopt, 0),
                                 "[moment] 动态事件记录失败");
            schedule_moment_reactions(store, app.active_persona(), id, persona_id, draft.text, g.kind, "",
                                      util::now_secs());
        }
    }
    if (g.historical || g.arrival) {
        auto exists = store.moments().moment_generated_exists(g.key);
        if (!exists) {
            return std::unexpected(exists.error().display());
        }
        if (!*exists) {
            ORVANE_TRY(cleared, db(store.meta().set_meta(draft_key(g), "")));
            return std::unexpected(std::string("动态重复或日期额度已满，清草稿后重试"));
        }
    }
    ORVANE_TRY(done, db(store.meta().set_meta(done_key(g), "1")));
    return db(store.meta().set_meta(draft_key(g), ""));
}

util::Result<void, std::string> run_moment_generate_job(const MomentsApp& app, const storage::AsyncJob& job) {
    ORVANE_TRY(generation, parse_generation(job.payload));
    return generate_moment(app, job.persona_id, *generation);
}

}  // namespace orvane::moments

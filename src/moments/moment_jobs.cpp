#include "moments/moment_jobs.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "character/persona_catalogue.h"
#include "gateway/geo_city.h"
#include "moments/publish.h"
#include "tools/moment_tool.h"
#include "util/redact.h"

namespace orvane::moments {

namespace {

using nlohmann::json;

std::string text_or(const json& object, std::string_view key, std::string_view fallback) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

std::optional<std::string> optional_text(const json& object, std::string_view key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? std::optional(found->get<std::string>())
                                                       : std::nullopt;
}

}  // namespace

tools::MomentPublisher moment_publisher(const MomentsApp& app) {
    return [app](const tools::MomentPost& post) {
        return publish_moment(*app.store, app.tools.events, app.tools.data_dir, app.active_persona(), post);
    };
}

util::Result<void, std::string> run_moment_post_job(const MomentsApp& app, const storage::AsyncJob& job) {
    json payload = json::parse(job.payload, nullptr, false);
    if (!payload.is_object()) {
        payload = json::object();
    }
    tools::MomentPost post{job.persona_id,
                           text_or(payload, "kind", "activity"),
                           text_or(payload, "content", ""),
                           text_or(payload, "source_intent", ""),
                           text_or(payload, "visibility", "public"),
                           std::nullopt};
    storage::Store& store = *app.store;
    if (post.visibility == "public" && tools::public_moment_cap_reached(store, job.persona_id)) {
        spdlog::info("[moment] 日闸拦截（异步任务）：今天公开圈已发满 2 条，丢弃 {}",
                     util::redact_for_log(post.content));
        return {};
    }
    auto builtin = character::builtin_persona(job.persona_id);
    tools::MomentPictureRequest picture;
    picture.persona_id = job.persona_id;
    picture.city = gateway::resolve_user_city(store, builtin ? builtin->city : std::string());
    picture.image_prompt = optional_text(payload, "image_prompt");
    picture.image_use_ref = payload.contains("image_use_ref") && payload["image_use_ref"] == true;
    picture.ref_asset_id = optional_text(payload, "ref_asset_id");
    picture.image_home_ref = optional_text(payload, "image_home_ref");
    post.picture = tools::moment_picture(app.tools, store, picture);
    // A refused or failed post is logged by the publisher; the job is done either way.
    (void)publish_moment(store, app.tools.events, app.tools.data_dir, app.active_persona(), post);
    return {};
}

}  // namespace orvane::moments

// The set-up steps that start the program's background work: the face
// state and the portrait faces, the job queue's recovery and the jobs
// thread with the program's executor, the start-up reads, and the replan
// after a chat.
#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <utility>

#include "app/job_executor.h"
#include "app/program_services.h"
#include "app/recap.h"
#include "app/round_services.h"
#include "app/setup.h"
#include "character/persona_catalogue.h"
#include "character/portraits.h"
#include "gateway/faceid.h"
#include "moments/comments.h"
#include "moments/generate.h"
#include "moments/initial_history.h"
#include "moments/moment_jobs.h"
#include "moments/reactions.h"
#include "moments/scheduler.h"
#include "platform/posix/paths.h"
#include "reply/chat_round.h"
#include "reply/note_round.h"
#include "reply/replan.h"
#include "reply/round_effects.h"
#include "reply/startup_reads.h"
#include "storage/jobs/recovery.h"
#include "util/clock.h"

namespace orvane::app {

void create_program_services(SetupContext& context, platform::DesktopShell& shell) {
    if (context.settings == nullptr) {
        context.own_settings = std::make_unique<storage::SettingsFile>(platform::data_dir());
        context.settings = context.own_settings.get();
    }
    if (!context.runtime) {
        context.runtime = std::make_shared<util::AsyncRuntime>(kRuntimeThreads);
    }
    context.services =
        std::make_unique<ProgramServices>(*context.settings, *context.key_store, shell, context.runtime);
    context.managed.manage(context.services->reading_lock);
    context.command_gateway->store(&context.services->gateway);
}

storage::jobs::JobsContext program_jobs_context(SetupContext& context, platform::DesktopShell& shell) {
    ProgramServices& services = *context.services;
    auto active_persona = [persona_state = context.states.persona] {
        std::lock_guard lock(persona_state->mutex);
        return persona_state->persona;
    };
    const moments::MomentsApp feed{program_tool_app(services, shell, *context.states.companions,
                                                    context.notifier, context.expression_hub),
                                   context.store, active_persona};
    tools::ToolApp tool_app = feed.tools;
    tool_app.publish_moment = moments::moment_publisher(feed);
    auto chat = std::make_shared<reply::ChatRoundServices>(reply::ChatRoundServices{
        std::move(tool_app),
        context.store,
        active_persona,
        *services.reading_lock,
        [sleeps = services.sleeps](std::chrono::milliseconds duration) { sleeps->sleep(duration); },
    });
    JobHandlers handlers;
    handlers.chat_round = [chat](std::string_view persona_id) {
        return reply::run_chat_reply(*chat, persona_id);
    };
    // A gateway failure fails the job, so the queue retries it with its back-off.
    auto notes = std::make_shared<reply::NoteRoundServices>(
        reply::NoteRoundServices{chat->app, context.store, chat->active_persona});
    handlers.note_read = [notes](const storage::AsyncJob& job) {
        return reply::run_note_read_job(*notes, job.persona_id);
    };

    handlers.moments["moment_post"] = [feed](const storage::AsyncJob& job) {
        return moments::run_moment_post_job(feed, job);
    };
    handlers.moments["moment_reaction"] = [feed](const storage::AsyncJob& job) {
        return moments::run_moment_reaction_job(feed, job);
    };
    handlers.moments["moment_history"] = [feed](const storage::AsyncJob& job) {
        return moments::run_moment_history_job(feed, job);
    };
    handlers.moments["moment_generate"] = [feed](const storage::AsyncJob& job) {
        return moments::run_moment_generate_job(feed, job);
    };
    handlers.comment_replies = [feed](std::string_view persona_id,
                                      const std::vector<storage::jobs::CommentReplyPayload>& replies) {
        moments::reply_to_moment_comment(feed, persona_id, replies);
    };

    storage::jobs::JobsContext jobs;
    jobs.store = context.store;
    jobs.runtime = services.runtime;
    jobs.executor = std::make_shared<AppJobExecutor>(context.store, std::move(handlers));
    jobs.active_persona_id = [persona_state = context.states.persona] {
        std::lock_guard lock(persona_state->mutex);
        return persona_state->persona.id;
    };
    jobs.plan_moment_slots = moments::plan_moment_slots;
    return jobs;
}

void start_background_work(SetupContext& context, platform::DesktopShell& shell,
                           const character::Persona& persona) {
    ProgramServices& services = *context.services;
    const gateway::FaceAppHandle face_app{platform::resource_dir(), platform::data_dir()};
    gateway::face_state_replace(face_app);
    services.runtime->post(
        [face_app, store = context.store] { character::portrait_face_task(face_app, *store); });
    services.jobs_thread = storage::jobs::recover_jobs(program_jobs_context(context, shell));
    // After the recovery, which puts back the watermark of a batch taken but
    // never answered.
    reply::schedule_startup_reads(*context.store, persona.id);
    services.gateway.set_on_reachable_again([store = context.store, persona_state = context.states.persona] {
        std::string persona_id;
        {
            std::lock_guard lock(persona_state->mutex);
            persona_id = persona_state->persona.id;
        }
        reply::schedule_read_when_unread(*store, persona_id);
    });

    reply::install_replan_after_chat(reply::replan_after_chat_starter(
        round_services(services.gateway, shell, *services.runtime), context.store, context.states.companions,
        [persona_state =
             context.states.persona](std::string_view persona_id) -> std::optional<character::Persona> {
            {
                std::lock_guard lock(persona_state->mutex);
                if (persona_state->persona.id == persona_id) {
                    return persona_state->persona;
                }
            }
            auto builtin = character::load_builtin_persona(persona_id);
            return builtin ? std::optional<character::Persona>(std::move(*builtin)) : std::nullopt;
        }));
}

void start_recap_when_due(SetupContext& context, platform::DesktopShell& shell,
                          const character::Persona& persona) {
    const std::int64_t now = util::now_secs();
    auto closed = recap_due(*context.store, now);
    if (!closed) {
        return;
    }
    ProgramServices& services = *context.services;
    expression::ExpressionServices recap{program_tool_app(services, shell, *context.states.companions,
                                                          context.notifier, context.expression_hub),
                                         context.store};
    const moments::MomentsApp feed{recap.app, context.store, [persona] { return persona; }};
    auto publish = moments::moment_publisher(feed);
    services.runtime->post(
        [recap = std::move(recap), publish = std::move(publish), persona, closed = *closed, now] {
            daily_recap(
                recap, persona, closed, now, [&publish](std::string_view persona_id, std::string_view text) {
                    // The publisher logs why nothing was stored.
                    return publish(tools::MomentPost{std::string(persona_id), "recap", std::string(text),
                                                     "关机期间", "public", std::nullopt})
                        .has_value();
                });
        });
}

}  // namespace orvane::app

#pragma once
// The shape of the model's action tools: what a call receives (ToolArgs, the
// reply's ToolContext, its RoundEffects) and what it gives back (ToolOutcome
// or a failure text, both of which reach the model).
//
// A tool family is one file in src/tools/: a ModelTool per tool (usually a
// TypedTool over its argument record) and the factory registry.h declares
// for it, named in its slot of registry.cpp. A record that other code reads
// from the parsed calls (the note round reads a few) goes in the family's
// header. Tools are stateless and shared by every reply.
//
// Threading: `parse_args` is pure. `call` runs on the reply round's task (a
// pool thread of the async runtime) and may block on the gateway or the
// store; the round awaits one call before it starts the next, so the tools
// of one answer never run side by side. Two replies may call the same tool
// at once on different contexts.

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/mood_events.h"
#include "character/persona.h"
#include "gateway/gateway.h"
#include "platform/event_sink.h"
#include "storage/records/messages.h"
#include "util/result.h"

namespace orvane::platform {
class DesktopShell;
class Notifier;
}  // namespace orvane::platform

namespace orvane::storage {
class Store;
}

namespace orvane::util {
class AsyncRuntime;
}

namespace orvane::tools {

// One of her finished posts on its way into the feed.
struct MomentPost {
    std::string persona_id;
    std::string kind;
    std::string content;
    std::string source_intent;
    std::string visibility;  // "public" or "to_user"
    std::optional<std::vector<std::uint8_t>> picture;
};

// Publishes a post of hers; the new moment's id, none when nothing was stored
// (the failure is logged by the publisher).
using MomentPublisher = std::function<std::optional<std::int64_t>(const MomentPost& post)>;

// What tools reach of the running application. The application builds one
// at start-up; tests build their own. Nothing here is owned: the referenced
// services outlive every reply.
struct ToolApp {
    gateway::GatewayContext& gateway;
    platform::EventSink& events;
    character::CompanionStates& companions;
    // platform::data_dir() in the program ("images", "voice" live below it).
    std::filesystem::path data_dir;
    // Windows (sticky notes); none without a display.
    platform::DesktopShell* shell = nullptr;
    // System notifications; none where no notification service was set up.
    platform::Notifier* notifier = nullptr;
    // For work a tool starts and does not await; none in tests that start none.
    util::AsyncRuntime* runtime = nullptr;
    // platform::resource_dir() in the program (portraits, home pictures);
    // none where no resource directory can be resolved.
    std::optional<std::filesystem::path> resource_dir;
    // Tells proactive expression that she finished a piece of work (the text
    // "《…》画完交付了"); empty where the application holds no event bus.
    // Proactive expression sits above the tools, so it plugs in here.
    std::function<void(std::string text)> work_finished;
    // The moments feed, which sits above the tools, plugs its publisher in
    // here; empty where no feed is set up.
    MomentPublisher publish_moment;
};

// A tool's parsed arguments, tagged with the tool that parsed them. Each
// tool keeps its own record type (TakePhotoArgs, ...) in its own file, so
// the registry needs no list of all records.
class ToolArgs {
public:
    template <class Args>
    static ToolArgs of(std::string_view tool, Args args) {
        ToolArgs made;
        made.tool_ = std::string(tool);
        made.value_ = std::move(args);
        return made;
    }

    // The tool whose parse_args made it.
    const std::string& tool() const { return tool_; }
    // The record when it is an `Args`, else null.
    template <class Args>
    const Args* get() const {
        return std::any_cast<Args>(&value_);
    }

private:
    std::string tool_;
    std::any value_;
};

struct ToolOutcome {
    std::string text;                    // what the model is told about the call
    std::optional<std::string> picture;  // a data URL the model sees with the text
};

// A failure is a text for the model, like a success text.
using ToolResult = util::Result<ToolOutcome, std::string>;

// "内部错误：{name} 载荷类型不匹配": a call handed another tool's arguments.
std::string payload_mismatch_text(std::string_view tool_name);

// What a reply knows, built once per reply and only read by the tools.
struct ToolContext {
    // Creation time for messages a tool stores in this reply; tools use the
    // current time when it is absent.
    std::optional<std::int64_t> message_time;
    ToolApp app;
    std::shared_ptr<storage::Store> store;
    // A copy of the persona the reply speaks as.
    character::Persona persona;
    // Her presence when the reply started (activity, hour, mood, intensity).
    character::Presence now_activity;
    // The reply's session as the round read it, oldest first.
    std::vector<storage::StoredMessage> messages;
    std::int64_t session_id = 0;
    bool blocked = false;  // she has blocked the user
    std::uint64_t round = 0;
    std::uint64_t max_rounds = 10;
};

// How a feel_event call describes its effect on one dimension's note.
struct DimensionUpdate {
    enum class Form : std::uint8_t { Unchanged, Clear, Set };
    Form form = Form::Unchanged;
    std::string state;   // Set: at most 30 characters
    std::string effect;  // Set: at most 40 characters, may be empty
    std::string why;     // Set: at most 50 characters, may be empty

    bool operator==(const DimensionUpdate&) const = default;
};

// A recorded feel_event, applied after the model loop.
struct FeelEventArgs {
    character::FeelEventKind kind = character::FeelEventKind::Neutral;
    std::uint8_t intensity = 1;  // 1..3
    std::string reason;
    std::optional<std::uint8_t> breach;  // 1..3, Attack, Neglect and Demand only
    DimensionUpdate valence;
    DimensionUpdate patience;
    DimensionUpdate willingness;
    DimensionUpdate attitude;
    bool earnest = false;  // set by the executor, never by parsing

    bool operator==(const FeelEventArgs&) const = default;
};

// A timer set_timer staged for the round to store after its model loop.
struct StagedTimer {
    std::string text;
    std::int64_t trigger_at = 0;
    std::string repeat;  // "daily", "weekly" or empty

    bool operator==(const StagedTimer&) const = default;
};

// What record-only tools leave for the reply round to apply once its model
// loop has ended. One per reply, empty at its start, shared by all its tool
// rounds; a later write of a field replaces the earlier value.
struct RoundEffects {
    std::optional<std::string> quote;          // quote
    std::optional<StagedTimer> timer;          // set_timer
    std::optional<std::string> behavior;       // do_action
    std::optional<std::string> emphasis;       // do_action
    std::optional<std::string> plan_decision;  // set_plan
    std::optional<FeelEventArgs> feel_event;   // feel_event
    std::optional<std::string> block_reason;   // block_user
    bool finish_outing = false;                // finish_outing
    bool finish_activity = false;              // finish_activity

    bool operator==(const RoundEffects&) const = default;
};

class ModelTool {
public:
    virtual ~ModelTool() = default;

    // The name the model calls it by ("take_photo").
    virtual std::string_view name() const = 0;
    // The call's arguments (JSON null when their text did not parse) read
    // into this tool's record; a failure means the call is not run and the
    // model hears that its arguments were invalid. The text says why (logs).
    virtual util::Result<ToolArgs, std::string> parse_args(const nlohmann::json& arguments) const = 0;
    // Runs the call. `args` came from this tool's parse_args.
    virtual ToolResult call(const ToolArgs& args, const ToolContext& context,
                            RoundEffects& effects) const = 0;
    // The catalogue entry offered to the model: {"type": "function",
    // "function": {"name", "description", "parameters"}}, members in that
    // order (function_entry in catalog.h builds it).
    virtual nlohmann::ordered_json catalog_entry() const = 0;
};

// A tool over its own argument record `Args`: derive, give the name, and
// implement `parse` and `run`; a payload of another tool fails with
// payload_mismatch_text before `run` is reached.
template <class Args>
class TypedTool : public ModelTool {
public:
    util::Result<ToolArgs, std::string> parse_args(const nlohmann::json& arguments) const final {
        ORVANE_TRY(parsed, parse(arguments));
        return ToolArgs::of(name(), std::move(*parsed));
    }

    ToolResult call(const ToolArgs& args, const ToolContext& context, RoundEffects& effects) const final {
        const Args* typed = args.get<Args>();
        if (typed == nullptr || args.tool() != name()) {
            return std::unexpected(payload_mismatch_text(name()));
        }
        return run(*typed, context, effects);
    }

protected:
    virtual util::Result<Args, std::string> parse(const nlohmann::json& arguments) const = 0;
    virtual ToolResult run(const Args& args, const ToolContext& context, RoundEffects& effects) const = 0;
};

// The action calls of one answer: one payload per registry tool name (the
// last well-formed call of that name).
using ActionCalls = std::unordered_map<std::string, ToolArgs>;

// One ran action call, in run order.
struct ActionResult {
    std::string tool;
    std::string text;
    std::optional<std::string> picture;
};

}  // namespace orvane::tools

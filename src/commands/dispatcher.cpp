#include "commands/dispatcher.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace orvane::commands {

namespace {

using A = ArgType;
using S = StateKind;

const WindowSet kChat{"chat"};
const WindowSet kMain{"main"};
const WindowSet kPages{"main", "chat"};
const WindowSet kRecovery{"memory-recovery"};

std::string_view state_name(StateKind kind) {
    switch (kind) {
        case StateKind::Store:
            return "store";
        case StateKind::PersonaState:
            return "personaState";
        case StateKind::Companion:
            return "companion";
        case StateKind::Region:
            return "region";
        case StateKind::Autostart:
            return "autostart";
    }
    return "state";
}

std::vector<CommandDefinition> build_table() {
    const Input store = state(S::Store);
    const Input persona = state(S::PersonaState);
    const Input companion = state(S::Companion);
    const Input persona_id = arg("personaId", A::OptText);
    const Input id = arg("id", A::Integer);
    return {
        {"chat",
         {arg("message", A::Text), persona_id, arg("quote", A::OptJson), store, companion, persona},
         Runs::InOrder,
         kChat},
        {"nudge", {companion, persona, store}, Runs::Async, kMain},
        {"send_note",
         {store, persona, persona_id, arg("fileName", A::Text), arg("content", A::Text)},
         Runs::Sync,
         kPages},
        {"get_notes", {store, persona, persona_id}, Runs::Sync, kChat},
        {"get_block", {store, persona, persona_id}, Runs::Sync, kPages},
        {"get_state", {companion, store, persona}, Runs::Sync, kMain},
        {"get_status", {store, persona, persona_id}, Runs::Sync, kChat},
        {"tts_speak",
         {arg("text", A::Text), arg("personaId", A::Text), arg("kind", A::Text)},
         Runs::Async,
         kPages},
        {"quota_get", {}, Runs::Async, kPages},
        {"reset_chat", {store, persona}, Runs::Sync, kChat},
        {"send_image",
         {store, persona, persona_id, arg("data", A::Bytes), arg("caption", A::OptText),
          arg("quote", A::OptJson)},
         Runs::Sync,
         kChat},
        {"sprite_dir", {}, Runs::Sync, kPages},
        {"get_history",
         {store, persona, persona_id, arg("beforeId", A::OptInteger), arg("limit", A::OptInteger)},
         Runs::Sync,
         kChat},
        {"pat_persona",
         {store, companion, persona, persona_id, arg("selfPat", A::OptBool)},
         Runs::Sync,
         kChat},
        {"get_persona", {persona}, Runs::Sync, kPages},
        {"get_moments",
         {store, persona, arg("limit", A::OptCountU64), arg("beforeId", A::OptInteger),
          arg("author", A::OptText)},
         Runs::Sync,
         kChat},
        {"like_moment", {store, id}, Runs::Sync, kChat},
        {"send_sticker", {store, persona, persona_id, arg("stickerId", A::Text)}, Runs::Sync, kChat},
        {"get_greeting", {store, persona, companion, persona_id}, Runs::Async, kChat},
        {"autostart_get", {state(S::Autostart)}, Runs::Sync, kChat},
        {"autostart_set", {store, arg("enabled", A::Bool), state(S::Autostart)}, Runs::Sync, kChat},
        {"factory_reset", {store}, Runs::Sync, kChat},
        {"unlike_moment", {store, id}, Runs::Sync, kChat},
        {"delete_moment", {store, id}, Runs::Sync, kChat},
        {"moment_images", {store, id}, Runs::Sync, kChat},
        {"message_image", {store, id}, Runs::Sync, kChat},
        {"message_audio", {id}, Runs::Sync, kChat},
        {"list_sessions", {store}, Runs::Sync, kChat},
        {"delete_message", {store, id}, Runs::Sync, kChat},
        {"recall_message", {store, persona_id, id}, Runs::Sync, kChat},
        {"open_redpacket", {store, id}, Runs::Sync, kChat},
        {"send_redpacket",
         {store, persona, persona_id, arg("blessing", A::OptText), arg("amount", A::OptNumber)},
         Runs::Sync,
         kChat},
        {"get_user_cover", {store}, Runs::Sync, kChat},
        {"get_user_avatar", {store}, Runs::Sync, kChat},
        {"save_user_cover", {store, arg("data", A::Bytes)}, Runs::Sync, kChat},
        {"sprite_download", {arg("persona", A::Text)}, Runs::Async, kPages},
        {"set_chat_viewing", {arg("viewing", A::Bool)}, Runs::Sync, kChat},
        {"ctx_class_report",
         {store, arg("personaId", A::Text), arg("days", A::OptCountU32)},
         Runs::Sync,
         kChat},
        {"post_user_moment",
         {store, arg("content", A::Text), arg("visibility", A::OptText), arg("visibleTo", A::OptTextList),
          arg("images", A::OptBytesList)},
         Runs::Sync,
         kChat},
        {"open_chat_window", {persona}, Runs::Sync, kMain},
        {"save_user_avatar", {store, arg("data", A::Bytes)}, Runs::Sync, kChat},
        {"update_state_get", {}, Runs::Sync, kPages},
        {"update_check_now", {}, Runs::Async, kPages},
        {"set_debug_prompts", {store, arg("enabled", A::Bool)}, Runs::Sync, kPages, true},
        {"ctx_awareness_get", {store}, Runs::Sync, kChat},
        {"ctx_awareness_set", {store, arg("enabled", A::Bool)}, Runs::Sync, kChat},
        {"chat_window_ready", {}, Runs::Sync, kChat},
        {"comment_on_moment",
         {store, persona, id, arg("text", A::Text), arg("replyTo", A::OptText)},
         Runs::Async,
         kChat},
        {"debug_anchor_clear", {store, arg("personaId", A::Text)}, Runs::Sync, kPages, true},
        {"get_persona_avatar", {store, arg("personaId", A::Text)}, Runs::Sync, kChat},
        {"update_enabled_set", {arg("on", A::Bool)}, Runs::Sync, kPages},
        {"update_install_now", {}, Runs::Async, kPages},
        {"debug_anchor_inject",
         {store, arg("personaId", A::Text), arg("kind", A::Text), arg("title", A::Text),
          arg("anchorAt", A::OptInteger)},
         Runs::Sync,
         kPages,
         true},
        {"sprite_is_installed", {arg("persona", A::Text)}, Runs::Sync, kPages},
        {"update_skip_version", {arg("version", A::Text)}, Runs::Sync, kPages},
        {"expr_baseline_report",
         {store, arg("personaId", A::Text), arg("days", A::OptCountU32)},
         Runs::Sync,
         kChat},
        {"memory_recovery_erase", {}, Runs::Sync, kRecovery},
        {"list_builtin_personas", {}, Runs::Sync, kPages},
        {"set_interactive_region",
         {state(S::Region), arg("x", A::Number), arg("y", A::Number), arg("width", A::Number),
          arg("height", A::Number)},
         Runs::Sync,
         kMain},
        {"onboarding_first_meet_complete", {store, persona}, Runs::Sync, kMain},
    };
}

// How the reader names a value it did not expect.
std::string found_text(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found_text(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found_text(value), expected);
}

// A JSON integer within [min, max]; none when it fits.
std::optional<std::string> check_integer(const nlohmann::json& value, std::int64_t min, std::uint64_t max,
                                         std::string_view expected) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > max) {
            return invalid_value(value, expected);
        }
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        std::int64_t v = value.get<std::int64_t>();
        if (v < min || (v >= 0 && static_cast<std::uint64_t>(v) > max)) {
            return invalid_value(value, expected);
        }
        return std::nullopt;
    }
    return invalid_type(value, expected);
}

std::optional<std::string> check_bytes(const nlohmann::json& value) {
    if (!value.is_array()) {
        return invalid_type(value, "a sequence");
    }
    for (const auto& element : value) {
        if (auto wrong = check_integer(element, 0, 255, "u8")) {
            return wrong;
        }
    }
    return std::nullopt;
}

std::optional<std::string> check_present(ArgType type, const nlohmann::json& value) {
    constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    switch (type) {
        case A::Text:
        case A::OptText:
            return value.is_string() ? std::nullopt : std::optional(invalid_type(value, "a string"));
        case A::Bool:
        case A::OptBool:
            return value.is_boolean() ? std::nullopt : std::optional(invalid_type(value, "a boolean"));
        case A::Integer:
        case A::OptInteger:
            return check_integer(value, std::numeric_limits<std::int64_t>::min(), kI64Max, "i64");
        case A::OptCountU32:
            return check_integer(value, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
        case A::OptCountU64:
            return check_integer(value, 0, std::numeric_limits<std::uint64_t>::max(), "u64");
        case A::Number:
        case A::OptNumber:
            return value.is_number() ? std::nullopt : std::optional(invalid_type(value, "f64"));
        case A::Bytes:
            return check_bytes(value);
        case A::OptTextList:
            if (!value.is_array()) {
                return invalid_type(value, "a sequence");
            }
            for (const auto& element : value) {
                if (!element.is_string()) {
                    return invalid_type(element, "a string");
                }
            }
            return std::nullopt;
        case A::OptBytesList:
            if (!value.is_array()) {
                return invalid_type(value, "a sequence");
            }
            for (const auto& element : value) {
                if (auto wrong = check_bytes(element)) {
                    return wrong;
                }
            }
            return std::nullopt;
        case A::OptJson:
            return std::nullopt;
    }
    return std::nullopt;
}

bool is_optional(ArgType type) {
    switch (type) {
        case A::Text:
        case A::Bool:
        case A::Integer:
        case A::Number:
        case A::Bytes:
            return false;
        default:
            return true;
    }
}

std::vector<std::uint8_t> to_bytes(const nlohmann::json& value) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
    return bytes;
}

[[noreturn]] void undeclared(std::string_view command, std::string_view key) {
    throw std::logic_error(fmt::format("command {} reads undeclared key {}", command, key));
}

CommandResult run_body(const Body& body, Call& call) {
    if (auto taken = call.take_inputs(); !taken) {
        return std::unexpected(std::move(taken.error()));
    }
    if (!body) {
        return std::unexpected(std::string(kNotBuiltText));
    }
    return body(call);
}

}  // namespace

Input arg(std::string_view key, ArgType type) {
    return Input{key, type, std::nullopt};
}

Input state(StateKind kind) {
    return Input{state_name(kind), std::nullopt, kind};
}

const std::vector<CommandDefinition>& command_table() {
    static const std::vector<CommandDefinition> table = build_table();
    return table;
}

const CommandDefinition* find_command(std::string_view name) {
    for (const CommandDefinition& definition : command_table()) {
        if (definition.name == name) {
            return &definition;
        }
    }
    return nullptr;
}

std::optional<std::string> check_argument(std::string_view command, std::string_view key, ArgType type,
                                          const nlohmann::json* value) {
    if (value == nullptr || (value->is_null() && is_optional(type))) {
        if (is_optional(type)) {
            return std::nullopt;
        }
        return fmt::format("command {} missing required key {}", command, key);
    }
    return check_present(type, *value);
}

std::string window_refusal(std::string_view command, std::string_view window_label) {
    return fmt::format("command {} not allowed from window {}", command, window_label);
}

bool window_allowed(const WindowSet& windows, std::string_view window_label) {
    return std::ranges::find(windows, window_label) != windows.end();
}

Call::Call(const CommandDefinition& definition, nlohmann::json args, std::string window_label,
           std::shared_ptr<CommandServices> services)
    : definition_(definition),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      services_(std::move(services)) {}

util::Result<void, std::string> Call::take_inputs() {
    auto missing = [this](std::string_view name) {
        return std::unexpected(fmt::format("state {} not managed for command {}", name, definition_.name));
    };
    for (const Input& input : definition_.inputs) {
        if (input.arg) {
            if (auto wrong = check_argument(definition_.name, input.key, *input.arg, value_of(input.key))) {
                return std::unexpected(std::move(*wrong));
            }
            continue;
        }
        switch (*input.state) {
            case StateKind::Store:
                store_ = services_->store ? services_->store() : nullptr;
                if (!store_) {
                    return missing(input.key);
                }
                break;
            case StateKind::PersonaState:
                if (!services_->active_persona) {
                    return missing(input.key);
                }
                break;
            case StateKind::Companion:
                if (!services_->companions) {
                    return missing(input.key);
                }
                break;
            case StateKind::Region:
                if (!services_->store_region) {
                    return missing(input.key);
                }
                break;
            case StateKind::Autostart:
                // A shell service registered at start: its absence is a broken build.
                if (services_->autostart == nullptr) {
                    throw std::logic_error("the launch-at-login service is not registered");
                }
                break;
        }
    }
    return {};
}

const nlohmann::json* Call::value_of(std::string_view key) const {
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

bool Call::given(std::string_view key) const {
    const nlohmann::json* value = value_of(key);
    return value != nullptr && !value->is_null();
}

std::string Call::text(std::string_view key) const {
    const nlohmann::json* value = value_of(key);
    if (value == nullptr || !value->is_string()) {
        undeclared(definition_.name, key);
    }
    return value->get<std::string>();
}

std::optional<std::string> Call::opt_text(std::string_view key) const {
    return given(key) ? std::optional(text(key)) : std::nullopt;
}

bool Call::boolean(std::string_view key) const {
    const nlohmann::json* value = value_of(key);
    if (value == nullptr || !value->is_boolean()) {
        undeclared(definition_.name, key);
    }
    return value->get<bool>();
}

std::optional<bool> Call::opt_bool(std::string_view key) const {
    return given(key) ? std::optional(boolean(key)) : std::nullopt;
}

std::int64_t Call::integer(std::string_view key) const {
    const nlohmann::json* value = value_of(key);
    if (value == nullptr || !(value->is_number_integer() || value->is_number_unsigned())) {
        undeclared(definition_.name, key);
    }
    return value->get<std::int64_t>();
}

std::optional<std::int64_t> Call::opt_integer(std::string_view key) const {
    return given(key) ? std::optional(integer(key)) : std::nullopt;
}

std::optional<std::uint64_t> Call::opt_count(std::string_view key) const {
    if (!given(key)) {
        return std::nullopt;
    }
    return value_of(key)->get<std::uint64_t>();
}

double Call::number(std::string_view key) const {
    const nlohmann::json* value = value_of(key);
    if (value == nullptr || !value->is_number()) {
        undeclared(definition_.name, key);
    }
    return value->get<double>();
}

std::optional<double> Call::opt_number(std::string_view key) const {
    return given(key) ? std::optional(number(key)) : std::nullopt;
}

std::vector<std::uint8_t> Call::bytes(std::string_view key) const {
    const nlohmann::json* value = value_of(key);
    if (value == nullptr || !value->is_array()) {
        undeclared(definition_.name, key);
    }
    return to_bytes(*value);
}

std::optional<std::vector<std::string>> Call::opt_texts(std::string_view key) const {
    if (!given(key)) {
        return std::nullopt;
    }
    return value_of(key)->get<std::vector<std::string>>();
}

std::optional<std::vector<std::vector<std::uint8_t>>> Call::opt_bytes_list(std::string_view key) const {
    if (!given(key)) {
        return std::nullopt;
    }
    std::vector<std::vector<std::uint8_t>> lists;
    for (const auto& element : *value_of(key)) {
        lists.push_back(to_bytes(element));
    }
    return lists;
}

std::optional<nlohmann::json> Call::opt_json(std::string_view key) const {
    return given(key) ? std::optional(*value_of(key)) : std::nullopt;
}

std::string Call::persona_id_or_active() {
    if (auto given_id = opt_text("personaId")) {
        return *given_id;
    }
    return active_persona().id;
}

void StoreGate::run_or_hold(std::string_view command, std::function<void()> start) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            spdlog::info("[dispatch] 记忆库还没打开，命令 {} 等它打开再执行", command);
            held_.push_back(std::move(start));
            return;
        }
    }
    start();
}

void StoreGate::open() {
    // One at a time and outside the lock: a command handed in meanwhile
    // queues behind the held ones, so the order stays the order they came.
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (held_.empty()) {
                open_ = true;
                return;
            }
            next = std::move(held_.front());
            held_.pop_front();
        }
        next();
    }
}

namespace {

// The strand of the InOrder commands, made on the first such call (the
// runtime may be managed after the commands are installed).
struct InOrderQueue {
    std::mutex mutex;  // guards strand
    std::optional<util::AsyncRuntime::Strand> strand;

    void post(util::AsyncRuntime& runtime, util::AsyncRuntime::Task task) {
        std::unique_lock lock(mutex);
        if (!strand) {
            strand.emplace(runtime.make_strand());
        }
        util::AsyncRuntime::Strand chosen = *strand;
        lock.unlock();
        runtime.post(chosen, std::move(task));
    }
};

// The body with its failures as answers: an exception becomes the text the
// registry gives one, for a body that runs outside the registry's call.
CommandResult guarded(const Body& body, Call& call) {
    try {
        return run_body(body, call);
    } catch (const std::exception& e) {
        spdlog::error("[dispatch] 命令 {} 出错: {}", call.definition().name, e.what());
        return std::unexpected(fmt::format("命令执行出错: {}", e.what()));
    } catch (...) {
        return std::unexpected(std::string("命令执行出错"));
    }
}

bool takes_store(const CommandDefinition& definition) {
    return std::ranges::any_of(definition.inputs,
                               [](const Input& input) { return input.state == StateKind::Store; });
}

struct Installed {
    const CommandDefinition* entry;
    std::shared_ptr<CommandServices> services;
    Body body;
    std::shared_ptr<InOrderQueue> in_order;

    // A call that passed the window check: a synchronous one runs here and
    // answers; the others go to the runtime and answer from there.
    void start(nlohmann::json args, const std::string& label, const platform::CommandReply& reply) const {
        if (entry->runs == Runs::Sync) {
            Call call(*entry, std::move(args), label, services);
            reply(guarded(body, call));
            return;
        }
        if (!services->runtime) {
            reply(std::unexpected(fmt::format("state runtime not managed for command {}", entry->name)));
            return;
        }
        auto call = std::make_shared<Call>(*entry, std::move(args), label, services);
        auto task = [call, body = body, reply] { reply(guarded(body, *call)); };
        if (entry->runs == Runs::InOrder) {
            in_order->post(*services->runtime, std::move(task));
        } else {
            services->runtime->post(std::move(task));
        }
    }
};

}  // namespace

void install_commands(platform::CommandRegistry& registry, std::shared_ptr<CommandServices> services,
                      const Bodies& bodies) {
    auto in_order = std::make_shared<InOrderQueue>();
    for (const CommandDefinition& definition : command_table()) {
        if (definition.debug_only && !services->debug_commands) {
            continue;
        }
        auto found = bodies.find(definition.name);
        Installed command{&definition, services, found == bodies.end() ? Body() : found->second, in_order};
        if (definition.runs == Runs::Sync && !takes_store(definition)) {
            registry.add(
                std::string(definition.name), [command](nlohmann::json args, const std::string& label) {
                    if (!window_allowed(command.entry->windows, label)) {
                        return CommandResult(std::unexpected(window_refusal(command.entry->name, label)));
                    }
                    Call call(*command.entry, std::move(args), label, command.services);
                    return run_body(command.body, call);
                });
            continue;
        }
        registry.add_async(std::string(definition.name), [command](nlohmann::json args,
                                                                   const std::string& label,
                                                                   platform::CommandReply reply) {
            if (!window_allowed(command.entry->windows, label)) {
                reply(std::unexpected(window_refusal(command.entry->name, label)));
                return;
            }
            const std::shared_ptr<StoreGate> gate = command.services->store_gate.lock();
            if (!gate || !takes_store(*command.entry)) {
                command.start(std::move(args), label, reply);
                return;
            }
            gate->run_or_hold(command.entry->name, [command, args = std::move(args), label, reply]() mutable {
                command.start(std::move(args), label, reply);
            });
        });
    }
}

void install_commands(platform::CommandRegistry& registry, std::shared_ptr<CommandServices> services) {
    install_commands(registry, std::move(services), built_bodies());
}

std::vector<std::string_view> unbuilt_commands(const Bodies& bodies) {
    std::vector<std::string_view> names;
    for (const CommandDefinition& definition : command_table()) {
        if (bodies.find(definition.name) == bodies.end()) {
            names.push_back(definition.name);
        }
    }
    return names;
}

}  // namespace orvane::commands

#pragma once
// The one entry of the pages into the native side: the table of every page
// command (its inputs in the order they are taken, whether it runs on the
// main thread or as a task, and the windows whose pages may call it), the
// decoding of the camelCase arguments, and its installation into the shell's
// command registry.
//
// A command whose body is not in the tree yet still decodes its inputs and
// then answers kNotBuiltText. Each family of commands binds its bodies in its
// own file (bind_*_commands); an unbound name keeps that answer.
//
// Threading: synchronous commands run on the main thread inside the
// registry's dispatch (or, held by the store gate, when it opens);
// asynchronous ones run on the services' runtime and answer from there.
// The dispatcher keeps no state of its own beyond the services it was
// installed with, which live as long as the registry.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/persona.h"
#include "character/round_services.h"
#include "expression/event_bus.h"
#include "gateway/gateway.h"
#include "platform/desktop_shell.h"
#include "platform/key_store.h"
#include "platform/notifier.h"
#include "platform/posix/autostart.h"
#include "storage/store.h"
#include "update/updater.h"
#include "util/async_runtime.h"

namespace orvane::commands {

using platform::CommandResult;

// The answer of every command whose subsystem is not built yet.
inline constexpr std::string_view kNotBuiltText = "这个功能还没做好（not built yet）";

// The companion page's interactive rectangle, as the page reports it.
struct InteractiveRegion {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// Holds the page commands that need the Store while the start does not know
// yet whether it opens (a first start waits for the keyring), so that none of
// them fails only for coming early; once the start knows, they go on in the
// order they came, and every later one at once. Commands that need no Store
// are never held.
//
// Threading: any thread may hand a command in; open() runs the held ones on
// its caller's thread (the main thread, where synchronous commands belong).
class StoreGate {
public:
    // Runs `start` now once the gate is open, else keeps it for open().
    void run_or_hold(std::string_view command, std::function<void()> start);
    // The Store is open, or will not be in this run: the held commands go on.
    void open();

private:
    std::mutex mutex_;  // guards open_ and held_
    bool open_ = false;
    std::deque<std::function<void()>> held_;
};

// What the commands reach of the running program. An empty function or a
// null pointer is a state that is not managed (yet): the commands that take
// it answer the state failure.
struct CommandServices {
    platform::DesktopShell* shell = nullptr;  // windows and events
    // Runs the asynchronous commands; owned by the application, outlives them.
    util::AsyncRuntime* runtime = nullptr;
    // `store`: null until the Store is open (never in recovery mode).
    std::function<std::shared_ptr<storage::Store>()> store;
    // `personaState`: a copy of the active persona, taken under its mutex.
    std::function<character::Persona()> active_persona;
    // `companion`.
    std::shared_ptr<character::CompanionStates> companions;
    // The expression event bus; optional for `chat`.
    std::function<std::shared_ptr<expression::ExpressionHub>()> expression;
    // Summarises ended sessions as a background task (memory maintenance);
    // empty where no gateway is wired, and then nothing is summarised.
    std::function<void(std::vector<std::int64_t> session_ids)> summarize_sessions;
    // `region`: stores the rectangle.
    std::function<void(const InteractiveRegion&)> store_region;
    // Shows the chat window, creating it with the title when there is none.
    std::function<platform::ShellResult<void>(const std::string& title)> show_chat_window;
    // Wipes the unreadable store in place and ends the process; the calling window's label.
    std::function<CommandResult(const std::string& window_label)> memory_recovery_erase;
    const platform::Autostart* autostart = nullptr;
    platform::Notifier* notifier = nullptr;
    // The gateway client's context; null until the program's services exist.
    std::function<gateway::GatewayContext*()> gateway;
    // The persona context of her model calls; empty: the reply pipeline's.
    character::ContextBuilder build_context;
    // The key store of the database key; null when none could be opened.
    std::function<platform::KeyStore*()> key_store;
    // Ends the event loop and starts the program afresh with the same
    // arguments once everything is closed. Callable from any thread.
    std::function<void()> restart;
    // The self-updater; null when the program has none.
    std::function<std::shared_ptr<update::Updater>()> updater;
    // The monotonic clock of her live state; empty: the steady clock.
    std::function<character::Instant()> steady_now;
    // The application data directory; empty when it could not be resolved.
    std::filesystem::path data_dir;
    // The program's resources (the animation packs it carries); none when unresolved.
    std::optional<std::filesystem::path> resource_dir;
    // The test-only commands without a page caller are registered only then.
    bool debug_commands = false;
    // For the program's own tests of a crash half-way: the named step (from
    // ORVANE_DEBUG_STOP_AT, with the debug commands) stops the process there.
    std::string debug_stop_at;
    // Holds the commands that take `store` until the start opens it; none
    // (or gone with the start that owns it): they run at once and find the
    // Store or not. Not owned here, as the held commands hold these services.
    std::weak_ptr<StoreGate> store_gate;
};

// Sync runs on the caller's thread; Async on the runtime's pool; InOrder on
// the pool one at a time, in the order the calls came (what the user sends is
// stored in the order sent).
enum class Runs : std::uint8_t { Sync, Async, InOrder };

// The JSON each argument accepts (absent and null both mean "none" for the
// optional ones).
enum class ArgType : std::uint8_t {
    Text,
    OptText,
    Bool,
    OptBool,
    Integer,
    OptInteger,
    OptCountU32,  // a non-negative integer up to 2^32 - 1
    OptCountU64,
    Number,
    OptNumber,
    Bytes,  // an array of integers 0..255
    OptTextList,
    OptBytesList,
    OptJson,
};

enum class StateKind : std::uint8_t {
    Store,
    PersonaState,
    Companion,
    Region,
    Autostart,
};

// One input of a command: an argument under its camelCase key, or a state.
struct Input {
    std::string_view key;  // the argument's key, or the state's name
    std::optional<ArgType> arg;
    std::optional<StateKind> state;
};

Input arg(std::string_view key, ArgType type);
Input state(StateKind kind);

// The labels of the windows whose pages may call a command.
using WindowSet = std::vector<std::string_view>;

class Call;
using Body = std::function<CommandResult(Call& call)>;

struct CommandDefinition {
    std::string_view name;
    std::vector<Input> inputs;
    Runs runs = Runs::Sync;
    WindowSet windows;
    bool debug_only = false;
};

// Every command name, in table order.
const std::vector<CommandDefinition>& command_table();
const CommandDefinition* find_command(std::string_view name);

// Bodies by command name; each family adds its own.
using Bodies = std::map<std::string, Body, std::less<>>;

// One invocation after its inputs were taken: the accessors read arguments
// that passed decoding (a wrong key or type is a programming error and
// throws, which the registry turns into a failure).
class Call {
public:
    Call(const CommandDefinition& definition, nlohmann::json args, std::string window_label,
         std::shared_ptr<CommandServices> services);

    const CommandDefinition& definition() const { return definition_; }
    const std::string& window_label() const { return window_label_; }
    CommandServices& services() { return *services_; }
    const std::shared_ptr<CommandServices>& shared_services() const { return services_; }

    // Step 1 of every command: each input in turn; the first that cannot be
    // had is the failure, and nothing of the command has run.
    util::Result<void, std::string> take_inputs();

    storage::Store& store() { return *store_; }
    const std::shared_ptr<storage::Store>& shared_store() const { return store_; }
    character::Persona active_persona() { return services_->active_persona(); }
    character::CompanionStates& companions() { return *services_->companions; }

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> opt_integer(std::string_view key) const;
    std::optional<std::uint64_t> opt_count(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> opt_number(std::string_view key) const;
    std::vector<std::uint8_t> bytes(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
    std::optional<std::vector<std::vector<std::uint8_t>>> opt_bytes_list(std::string_view key) const;
    std::optional<nlohmann::json> opt_json(std::string_view key) const;
    // Whether the key is present with a value other than null.
    bool given(std::string_view key) const;

    // "personaId" when given, else the active persona's id.
    std::string persona_id_or_active();

private:
    const nlohmann::json* value_of(std::string_view key) const;

    const CommandDefinition& definition_;
    nlohmann::json args_;
    std::string window_label_;
    std::shared_ptr<CommandServices> services_;
    std::shared_ptr<storage::Store> store_;
};

// Decodes one argument value against its type: none when it fits, else the
// reader's text. `value` null stands for an absent key.
std::optional<std::string> check_argument(std::string_view command, std::string_view key, ArgType type,
                                          const nlohmann::json* value);

// "command {} not allowed from window {}".
std::string window_refusal(std::string_view command, std::string_view window_label);
bool window_allowed(const WindowSet& windows, std::string_view window_label);

// The bodies of every family in the tree.
Bodies built_bodies();

// Adds every command of the table (the debug-only ones only when the
// services ask for them) to the registry. Commands without a body answer
// kNotBuiltText after decoding their inputs.
void install_commands(platform::CommandRegistry& registry, std::shared_ptr<CommandServices> services,
                      const Bodies& bodies);
void install_commands(platform::CommandRegistry& registry, std::shared_ptr<CommandServices> services);

// The names that answer kNotBuiltText with these bodies, in table order.
std::vector<std::string_view> unbuilt_commands(const Bodies& bodies);

}  // namespace orvane::commands

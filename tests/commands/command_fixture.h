#pragma once
// The page commands as the pages reach them: the dispatcher installed into a
// recording shell's registry, over a real encrypted Store, the companion map,
// the expression hub and a recording notifier. Calls go through the registry
// by name, with the calling window's label.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "character/companion.h"
#include "character/persona_catalogue.h"
#include "commands/dispatcher.h"
#include "expression/event_bus.h"
#include "gateway/gateway.h"
#include "platform/headless/memory_key_store.h"
#include "platform/headless/recording_shell.h"
#include "storage/secretstore.h"
#include "storage/settings_store.h"
#include "support/fake_gateway.h"
#include "support/recording_notifier.h"
#include "support/temp_store.h"
#include "util/async_runtime.h"

namespace orvane::test {

class CommandFixture {
public:
    explicit CommandFixture(bool debug_commands = false) {
        active_ = character::default_persona();
        services_ = std::make_shared<commands::CommandServices>();
        services_->shell = &shell;
        services_->runtime = &runtime;
        services_->store = [this] { return store_managed ? temp.shared() : nullptr; };
        services_->active_persona = [this] {
            std::lock_guard lock(persona_mutex_);
            return active_;
        };
        services_->companions = companions;
        services_->expression = [this] { return hub; };
        services_->store_region = [this](const commands::InteractiveRegion& r) { region = r; };
        services_->show_chat_window = [this](const std::string& title) -> platform::ShellResult<void> {
            chat_titles.push_back(title);
            return {};
        };
        services_->summarize_sessions = [this](std::vector<std::int64_t> ids) {
            summarized.push_back(std::move(ids));
        };
        services_->notifier = &notifier;
        services_->autostart = &autostart;
        services_->data_dir = temp.home().data_dir();
        services_->debug_commands = debug_commands;
        services_->gateway = [this]() -> gateway::GatewayContext* {
            return gateway_ ? &gateway_->context : nullptr;
        };
        services_->key_store = [this]() -> platform::KeyStore* { return &temp.keys(); };
        services_->restart = [this] { ++restarts; };
        services_->steady_now = [this] {
            std::lock_guard lock(persona_mutex_);
            return steady_;
        };
        commands::install_commands(shell.commands(), services_);
    }

    // The tasks end before what they use goes.
    ~CommandFixture() { runtime.stop(); }
    CommandFixture(const CommandFixture&) = delete;
    CommandFixture& operator=(const CommandFixture&) = delete;

    // The arguments are moved along, as the page bridge does: a picture's are large.
    platform::CommandResult call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                                 const std::string& window = "chat") {
        return shell.commands().dispatch(name, std::move(args), window);
    }
    // The answer of a call that must succeed.
    nlohmann::json ok(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                      const std::string& window = "chat") {
        auto answer = call(name, std::move(args), window);
        EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
        return answer ? *answer : nlohmann::json();
    }
    // The failure text of a call that must fail.
    std::string fails(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                      const std::string& window = "chat") {
        auto answer = call(name, std::move(args), window);
        EXPECT_FALSE(answer) << name << " answered " << (answer ? answer->dump() : "");
        return answer ? std::string() : answer.error();
    }

    // A fake gateway behind the commands that call one; made on first use.
    FakeGateway& gateway() {
        if (!gateway_) {
            gateway_ = std::make_unique<GatewayParts>(temp.home().root());
        }
        return gateway_->fake;
    }
    // From now on the commands that need the Store wait for this gate.
    void hold_store_commands(const std::shared_ptr<commands::StoreGate>& gate) {
        services_->store_gate = gate;
    }
    // The gateway client's context the commands reach, for the rounds a test
    // runs after them; the fake gateway is made with it.
    gateway::GatewayContext& gateway_context() {
        gateway();
        return gateway_->context;
    }
    // Her monotonic clock, moved by hand.
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(persona_mutex_);
        steady_ += by;
    }

    void set_active(character::Persona persona) {
        std::lock_guard lock(persona_mutex_);
        active_ = std::move(persona);
    }

    // The self-updater the update commands reach; none until set.
    void set_updater(std::shared_ptr<update::Updater> updater) {
        services_->updater = [updater] { return updater; };
    }

    const std::string& persona_id() const { return active_.id; }
    const std::string& persona_name() const { return active_.name; }
    storage::Store& store() { return temp.store(); }

    TempStore temp;
    // Before the shell: the commands' strand must go before the runtime does.
    util::AsyncRuntime runtime{2};
    platform::headless::RecordingShell shell;
    std::shared_ptr<character::CompanionStates> companions = std::make_shared<character::CompanionStates>();
    std::shared_ptr<expression::ExpressionHub> hub =
        std::make_shared<expression::ExpressionHub>(expression::kDefaultEventMaxAge);
    std::optional<commands::InteractiveRegion> region;
    std::vector<std::string> chat_titles;
    RecordingNotifier notifier;
    platform::Autostart autostart{platform::Autostart::current_program()};
    bool store_managed = true;
    std::atomic<int> restarts{0};
    // What reset_chat handed to the summary task, call by call.
    std::vector<std::vector<std::int64_t>> summarized;

private:
    struct GatewayParts {
        explicit GatewayParts(const std::filesystem::path& dir) : settings(dir) {}
        storage::SettingsFile settings;
        platform::MemoryKeyStore keys;
        storage::DeviceTokenLoader credential{settings, keys};
        platform::headless::RecordingShell pages;
        gateway::GatewayContext context{credential, pages};
        FakeGateway fake;
        ScopedGatewayUrl url{fake};
    };

    std::mutex persona_mutex_;
    character::Instant steady_ = character::Clock::now();
    std::unique_ptr<GatewayParts> gateway_;
    character::Persona active_;
    std::shared_ptr<commands::CommandServices> services_;
};

}  // namespace orvane::test

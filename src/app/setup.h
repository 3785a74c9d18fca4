#pragma once
// The set-up routine that the event loop runs once it is ready, on the main
// thread: the environment, the recovery self-test mode and the update
// bookkeeping. The steps that need windows, the Store and the background
// threads follow with the desktop shell.

#include <compare>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/managed_state.h"
#include "app/seams.h"
#include "app/shared_states.h"

namespace orvane::app {

struct SetupContext {
    SharedStates& states;
    ManagedState& managed;
    UpdateServices& updates;
    std::string_view running_version;
};

// Runs the routine. A value is the exit code of a process that must end now
// (the recovery self-test); none means the application goes on.
std::optional<int> setup_app(SetupContext& context);

// Compares versions split at "." number by number, a missing number counting
// as 0. Within a part only its leading digits count ("3-beta" is 3, "x" is 0).
std::strong_ordering compare_versions(std::string_view left, std::string_view right);

// Reads the update settings, keeps or forgets a pending version and clears a
// stale one (with its log line).
UpdateBookkeeping read_update_bookkeeping(UpdateServices& updates, std::string_view running_version,
                                          const std::filesystem::path& cache_base);

// Stores the bookkeeping and starts the update loop and the apply task.
void start_update_bookkeeping(UpdateServices& updates, const UpdateBookkeeping& bookkeeping);

}  // namespace orvane::app

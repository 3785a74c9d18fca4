#pragma once
// Starting the program afresh in the same process: the executable as it was
// launched, with the same arguments. Used after a factory reset and after an
// update has replaced the executable.
//
// Threading: remember_launch runs once at the start of main, before any
// thread; the rest may run on any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace orvane::platform {

// Records the arguments and the path of the running executable (its link in
// /proc resolves to " (deleted)" once an update renamed a new file over it).
void remember_launch(int argc, char** argv);

// The arguments remembered at launch, the program's name left out.
std::vector<std::string> launched_arguments();

// The path remembered at launch; /proc/self/exe's target read now when
// remember_launch was not called.
std::filesystem::path launched_program();

// Replaces the process image with the launched program and its arguments;
// every descriptor above stderr is closed on the way. Returns only on failure.
util::Result<void, std::string> exec_launched_program();

// Process-wide: the event loop is ending so that the program starts again.
void request_restart();
bool restart_requested();

}  // namespace orvane::platform

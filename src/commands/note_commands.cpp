// The note commands (send_note, get_notes). Until the notes subsystem binds
// them here, they decode their inputs and answer the not-built text.
#include "commands/command_support.h"

namespace orvane::commands {

void bind_note_commands(Bodies&) {}

}  // namespace orvane::commands

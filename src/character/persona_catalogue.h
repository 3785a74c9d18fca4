#pragma once
// The ten built-in personas: their documents (data files compiled into the
// program), role labels, the default persona, and the small name rules of
// the pages and the moment comments.
//
// The table is constant; every function here is pure and thread-safe. A
// document that fails to read counts as an id that is not built in, except
// the default persona's, which must read.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "character/persona.h"

namespace orvane::character {

// Every built-in id is this prefix followed by the character's name in Latin
// letters; code that needs the bare name strips it.
inline constexpr std::string_view kBuiltinPersonaIdPrefix = "dazi_";

struct BuiltinPersonaEntry {
    std::string_view id;
    std::string_view label;
};

// BUILTIN_PERSONAS, in table order; the first entry is the default persona.
std::span<const BuiltinPersonaEntry> builtin_persona_entries();

struct BuiltinPersonaInfo {
    std::string id;
    std::string name;
    std::string label;

    bool operator==(const BuiltinPersonaInfo&) const = default;
};

// The document of the entry whose id equals `id` byte for byte; none otherwise.
std::optional<std::string_view> builtin_persona_json(std::string_view id);

// Why a built-in persona cannot be had.
struct PersonaError {
    enum class Kind {
        Unknown,    // no entry has that id, or its document is not in the program
        Malformed,  // the document does not read; `message` says where
    };
    Kind kind = Kind::Unknown;
    std::string message;
};

// The built-in persona of `id`, read with parse_persona.
util::Result<Persona, PersonaError> load_builtin_persona(std::string_view id);

// The built-in persona of `id` when its document reads.
std::optional<Persona> builtin_persona(std::string_view id);

// Entry 1 read with parse_persona. A failure ends the process with
// "内置默认人设应当合法" and the read error: the program cannot run without her.
Persona default_persona();

// One item per entry whose document reads, in table order.
std::vector<BuiltinPersonaInfo> builtin_persona_list();

// "user" → "我"; a readable built-in id → its name; the active persona's id →
// her name; anything else → the id itself.
std::string persona_display_name(std::string_view id, const Persona& active);

// The two personas of a moment comment exchange: the moment's owner (none:
// the moment was not found) and the author of the comment being answered
// (empty when the comment answers the moment itself).
std::pair<Persona, Persona> resolve_comment_personas(const Persona& active,
                                                     std::optional<std::string_view> first_id,
                                                     std::string_view second_id);

}  // namespace orvane::character

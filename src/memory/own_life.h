#pragma once
// "你这几天的生活": her own recent life as the store recorded it, so what she
// says about herself agrees with it. Today in detail, the days before only
// roughly. Built anew for each prompt; a pure reader that logs nothing.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::storage {
class Store;
}

namespace orvane::memory {

// Empty when no section has content; else it starts with its own line
// breaks. A store read that fails counts as no records for its section.
std::string own_life_block(storage::Store& store, std::string_view persona_id, std::int64_t now);

}  // namespace orvane::memory

#include "character/persona_catalogue.h"

#include <fmt/core.h>

#include <array>

#include "util/resources.h"
#include "util/result.h"
#include "util/strict_json.h"

namespace orvane::character {

namespace strict_json = util::strict_json;
namespace {

constexpr std::array<BuiltinPersonaEntry, 10> kBuiltinPersonas{{
    {"dazi_xiaoman", "生活搭子"},
    {"dazi_anran", "生活搭子"},
    {"dazi_yining", "学习搭子"},
    {"dazi_zhiqiu", "学习搭子"},
    {"dazi_xuman", "工作搭子"},
    {"dazi_qiaoyi", "工作搭子"},
    {"dazi_xiazhi", "游戏搭子"},
    {"dazi_xiaolu", "游戏搭子"},
    {"dazi_baitao", "兴趣搭子（二次元）"},
    {"dazi_ruoxing", "兴趣搭子（二次元）"},
}};

}  // namespace

std::span<const BuiltinPersonaEntry> builtin_persona_entries() {
    return kBuiltinPersonas;
}

std::optional<std::string_view> builtin_persona_json(std::string_view id) {
    for (const BuiltinPersonaEntry& entry : kBuiltinPersonas) {
        if (entry.id == id) {
            return util::embedded_resource(fmt::format("character/data/personas/{}.json", entry.id));
        }
    }
    return std::nullopt;
}

util::Result<Persona, PersonaError> load_builtin_persona(std::string_view id) {
    const auto document = builtin_persona_json(id);
    if (!document) {
        return std::unexpected(
            PersonaError{PersonaError::Kind::Unknown, fmt::format("{}.json 不在程序里", id)});
    }
    auto persona = parse_persona(*document);
    if (!persona) {
        return std::unexpected(PersonaError{PersonaError::Kind::Malformed, std::move(persona.error())});
    }
    return std::move(*persona);
}

std::optional<Persona> builtin_persona(std::string_view id) {
    auto persona = load_builtin_persona(id);
    if (!persona) {
        return std::nullopt;
    }
    return std::move(*persona);
}

Persona default_persona() {
    auto persona = load_builtin_persona(kBuiltinPersonas.front().id);
    if (!persona) {
        strict_json::stop_on_broken_builtin(fmt::format("内置默认人设应当合法: {}", persona.error().message));
    }
    return std::move(*persona);
}

std::vector<BuiltinPersonaInfo> builtin_persona_list() {
    std::vector<BuiltinPersonaInfo> list;
    for (const BuiltinPersonaEntry& entry : kBuiltinPersonas) {
        if (auto persona = builtin_persona(entry.id)) {
            list.push_back({std::string(entry.id), std::move(persona->name), std::string(entry.label)});
        }
    }
    return list;
}

std::string persona_display_name(std::string_view id, const Persona& active) {
    if (id == "user") {
        return "我";
    }
    if (auto persona = builtin_persona(id)) {
        return std::move(persona->name);
    }
    if (id == active.id) {
        return active.name;
    }
    return std::string(id);
}

std::pair<Persona, Persona> resolve_comment_personas(const Persona& active,
                                                     std::optional<std::string_view> first_id,
                                                     std::string_view second_id) {
    Persona first = active;
    if (first_id && *first_id != active.id) {
        if (auto persona = builtin_persona(*first_id)) {
            first = std::move(*persona);
        }
    }
    if (second_id.empty() || second_id == "user") {
        return {first, first};
    }
    if (second_id == active.id) {
        return {std::move(first), active};
    }
    if (auto persona = builtin_persona(second_id)) {
        return {std::move(first), std::move(*persona)};
    }
    return {first, first};
}

}  // namespace orvane::character

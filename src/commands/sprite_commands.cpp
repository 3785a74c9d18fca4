// Her animation packs: where they live, whether one is there, fetching one.
#include "commands/command_support.h"
#include "sprites/sprite_packs.h"
#include "util/utf8.h"

namespace orvane::commands {

namespace {

CommandResult sprite_dir(Call& call) {
    auto dir = sprites::sprites_dir(call.services().data_dir);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    std::string text = dir->string();
    if (!util::is_valid_utf8(text)) {
        return std::unexpected(std::string("路径非 UTF-8"));
    }
    return text;
}

CommandResult sprite_is_installed(Call& call) {
    const std::string persona = call.text("persona");
    if (auto refused = sprites::persona_refusal(persona)) {
        return std::unexpected(std::move(*refused));
    }
    auto installed = sprites::sprite_pack_installed(call.services().data_dir, persona);
    if (!installed) {
        return std::unexpected(std::move(installed.error()));
    }
    return *installed;
}

CommandResult sprite_download(Call& call) {
    CommandServices& services = call.services();
    sprites::PackPlaces places;
    places.data_dir = services.data_dir;
    places.resource_dir = services.resource_dir;
    places.base_url = sprites::sprite_pack_base_url();
    places.events = services.shell;
    auto folder = sprites::download_sprite_pack(places, call.text("persona"));
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return *folder;
}

}  // namespace

void bind_sprite_commands(Bodies& bodies) {
    bodies["sprite_dir"] = sprite_dir;
    bodies["sprite_is_installed"] = sprite_is_installed;
    bodies["sprite_download"] = sprite_download;
}

}  // namespace orvane::commands

// The user's avatar and cover, and her avatar, as data URLs.
#include "commands/command_support.h"
#include "storage/image_files.h"
#include "storage/store_meta.h"

namespace orvane::commands {

namespace {

CommandResult picture_of_meta(Call& call, const std::string& key) {
    auto name = call.store().meta().get_meta(key);
    if (!name || name->empty()) {
        return nullptr;
    }
    auto url = stored_picture_url(call.services().data_dir, *name);
    return url ? nlohmann::json(*url) : nlohmann::json(nullptr);
}

// The same check as a picture sent in the chat; then the file and its name.
util::Result<std::string, std::string> save_user_picture(Call& call, std::string_view prefix,
                                                         std::string_view failure) {
    const std::vector<std::uint8_t> data = call.bytes("data");
    if (auto refused = picture_refusal(data)) {
        return std::unexpected(std::move(*refused));
    }
    auto name = storage::save_image_file(call.services().data_dir, data, prefix);
    if (!name) {
        return std::unexpected(std::string(failure));
    }
    return std::move(*name);
}

CommandResult save_user_avatar(Call& call) {
    ORVANE_TRY(name, save_user_picture(call, "av", "头像保存失败"));
    storage::Store& store = call.store();
    // The picture is saved; a lost pointer to it only shows the old avatar.
    (void)store.meta().set_meta("user_avatar", *name);
    (void)store.meta().set_meta("user_avatar_changed_at", std::to_string(now_or_zero()));
    if (platform::DesktopShell* shell = call.services().shell) {
        // No page to hear it is no failure: the next read of the avatar gets the new one.
        (void)shell->emit("user-avatar-changed", {{"name", *name}});
    }
    return nlohmann::json{{"name", *name}};
}

CommandResult save_user_cover(Call& call) {
    ORVANE_TRY(name, save_user_picture(call, "cv", "封面保存失败"));
    (void)call.store().meta().set_meta("user_cover", *name);
    return nlohmann::json{{"name", *name}};
}

}  // namespace

void bind_avatar_commands(Bodies& bodies) {
    bodies["save_user_avatar"] = save_user_avatar;
    bodies["save_user_cover"] = save_user_cover;
    bodies["get_user_avatar"] = [](Call& call) { return picture_of_meta(call, "user_avatar"); };
    bodies["get_user_cover"] = [](Call& call) { return picture_of_meta(call, "user_cover"); };
    bodies["get_persona_avatar"] = [](Call& call) {
        return picture_of_meta(call, "avatar_" + call.text("personaId"));
    };
}

}  // namespace orvane::commands

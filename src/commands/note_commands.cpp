// The note commands: send_note keeps a note the user leaves for her and
// queues her reading of it an hour or two later; get_notes gives the notes
// view every note between them.

#include <spdlog/spdlog.h>

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_support.h"
#include "storage/jobs/producers.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_notes.h"
#include "util/random.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::commands {

namespace {

constexpr std::size_t kFileNameMaxChars = 100;

// The page's file name goes into her prompt: no control characters (a line
// break would start a line of its own there), at most 100 characters.
std::string clean_file_name(std::string_view raw) {
    std::string kept;
    for (std::size_t pos = 0; pos < raw.size();) {
        const char32_t c = util::utf8_next(raw, pos);
        if (c >= 0x20 && !(c >= 0x7f && c <= 0x9f)) {
            util::utf8_append(kept, c);
        }
    }
    return std::string(util::utf8_prefix(util::trim_white_space(kept), kFileNameMaxChars));
}

CommandResult send_note(Call& call) {
    ORVANE_TRY(kept, limited_text(call.text("content"), kNoteLimit));
    const std::string text = std::move(*kept);
    const std::size_t length = util::utf8_char_count(text);
    const std::string persona_id = call.persona_id_or_active();
    storage::Store& store = call.store();
    auto session = store.messages().current_session_id(persona_id);
    if (!session) {
        return std::unexpected(session.error().message);
    }
    const std::string file_name = clean_file_name(call.text("fileName"));
    const nlohmann::json extra = {{"file_name", file_name}};
    auto id = store.messages().insert_message(*session, "user", text, "", "note", "note", extra.dump(),
                                              now_or_zero());
    if (!id) {
        return std::unexpected(id.error().message);
    }
    spdlog::info("[note] 收到纸条 #{} len={}", *id, length);
    // Read an hour or two later; a reading already queued moves to this time.
    const auto delay = 3600 + static_cast<std::int64_t>(std::floor(7200 * util::random_unit()));
    storage::jobs::schedule_note_read_job(store, persona_id, delay);
    return nlohmann::json{{"id", *id}, {"file_name", file_name}};
}

CommandResult get_notes(Call& call) {
    nlohmann::json items = nlohmann::json::array();
    auto notes = call.store().notes().persona_note_messages(call.persona_id_or_active());
    if (!notes) {
        spdlog::warn("[note] 纸条列表读取失败: {}", notes.error().message);
        return items;
    }
    for (const auto& note : *notes) {
        if (note.kind == "sticky") {
            continue;
        }
        items.push_back({{"id", note.id},
                         {"role", note.role},
                         {"content", note.content},
                         {"ts", note.created_at},
                         {"kind", note.kind},
                         {"extra", note.extra}});
    }
    return items;
}

}  // namespace

void bind_note_commands(Bodies& bodies) {
    bodies["send_note"] = send_note;
    bodies["get_notes"] = get_notes;
}

}  // namespace orvane::commands

// write_note: she leaves the user a paper note, which opens as a sticky note
// on the desktop and is kept in the note channel; two a week.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "reply/notes.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_notes.h"
#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace orvane::tools {

namespace {

constexpr std::size_t kNoteMaxChars = 2000;
constexpr std::string_view kQuotaFailure = "本周的纸条额度用完了（每周两张），下周再写吧。这条没有留下。";

struct WriteNoteArgs {
    std::string text;
};

void log_quota_refusal(std::uint32_t count) {
    spdlog::info("[note] 周额度拦截（chat 侧）：本周纸条已写满 {} 张", count);
}

class WriteNoteTool final : public TypedTool<WriteNoteArgs> {
public:
    std::string_view name() const override { return "write_note"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json p;
        p["text"] = typed_property("string", "纸条内容：以你的口吻、像真的写在一张纸上那样写。");
        return function_entry(name(),
                              fmt::format("给 TA 写一张纸条：系统会直接在 TA "
                                          "的屏幕上弹出一张便签（不只是聊天里的一条，也不会建什么文件夹）。\n"
                                          "{}\n"
                                          "调用之后，你可以在回复里顺口提一句「给你留了张纸条」。"
                                          "千万别把它当成聊天消息用；不是真心想留下的话，就别写。",
                                          reply::kNoteStyleGuide),
                              object_schema(std::move(p), {"text"}));
    }

protected:
    util::Result<WriteNoteArgs, std::string> parse(const nlohmann::json& arguments) const override {
        return WriteNoteArgs{trimmed_text_arg(arguments, "text")};
    }

    ToolResult run(const WriteNoteArgs& args, const ToolContext& context,
                   RoundEffects& /*effects*/) const override {
        storage::Store& store = *context.store;
        const std::string& persona_id = context.persona.id;
        const std::uint32_t week_count = reply::notes_this_week(store, persona_id);
        if (week_count >= reply::kWeeklyNoteQuota) {
            log_quota_refusal(week_count);
            return std::unexpected(std::string(kQuotaFailure));
        }
        const std::string text(util::utf8_prefix(args.text, kNoteMaxChars));
        if (text.empty()) {
            // Refused before a use of the week is taken for it.
            spdlog::warn("[note] 写入失败: {}", "便签内容是空的");
            return std::unexpected(std::string("纸条写入失败，没能留下。"));
        }
        // Checked and counted in one step: two notes at once cannot both get
        // the week's last use. A counter that cannot be read or written does
        // not hold the note back.
        auto taken = store.notes().take_meta_quota(reply::note_week_key(persona_id, util::now_secs()),
                                                   reply::kWeeklyNoteQuota);
        if (!taken) {
            spdlog::warn("[note] 周额度计数失败: {}", taken.error().message);
        } else if (!taken->taken) {
            log_quota_refusal(taken->count_before);
            return std::unexpected(std::string(kQuotaFailure));
        }
        auto shown = reply::show_sticky_note(context.app.shell, context.persona.name, text);
        if (!shown) {
            spdlog::warn("[note] 写入失败: {}", shown.error());
            return std::unexpected(std::string("纸条写入失败，没能留下。"));
        }
        // Filed when she writes it, not at the chat batch's time: a note the
        // user left during her mood delay must not sort after hers.
        const std::int64_t created_at = std::max<std::int64_t>(util::now_secs(), 0);
        // The note is on the screen: a row that is not kept is logged, not failed.
        auto stored = store.messages().insert_message(context.session_id, "assistant", text, "", "note",
                                                      "note", shown->extra, created_at);
        util::warn_if_failed(stored, "[note] 纸条没存上");
        nlohmann::ordered_json payload;
        payload["persona_id"] = persona_id;
        payload["text"] = text;
        payload["msg_id"] = stored ? *stored : 0;
        payload["kind"] = "note";
        (void)context.app.events.emit("companion-note-init", payload);  // no page open: nothing to tell
        return ToolOutcome{fmt::format("已写了一张纸条留在 TA 桌上（{}）。", shown->file_name), std::nullopt};
    }
};

}  // namespace

std::unique_ptr<ModelTool> make_write_note_tool() {
    return std::make_unique<WriteNoteTool>();
}

}  // namespace orvane::tools

#pragma once
// Paper notes ("纸条") between the user and the character: the user's unread
// notes as prompt text, the sticky-note window a note of hers opens on the
// desktop, the weekly note quota and the start-up purge of legacy copies.
//
// Threading: any thread. The shell's window calls are posted to its main
// thread and awaited; the chime is posted and not awaited. Store calls lock
// the connection each for its own duration.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_shell.h"
#include "storage/records/messages.h"
#include "util/result.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// How a note is meant to be written; the note tool's description and her
// own notes both follow it.
extern const std::string_view kNoteStyleGuide;

// The short form of that guidance that other prompts quote (her morning
// note after a bad night).
inline constexpr std::string_view kNoteWritingGuidance =
    "纸条是走心的沟通：写一句你想让它留下来、TA 抬眼就能看见的话——微信说一声就翻过去了，纸条会一直在这儿"
    "（落笔前先问自己：这句是「说完就完的通知」，还是「我想让它留着的」？是通知就别用纸条）。100~300 字、"
    "可以分 2~3 个短段；不写「我在」「不急」这类位置声明，不写通知与叮嘱，不解释你为什么写这张纸，不用问句、"
    "不要 TA 回应。";

// Notes a week, shared by the note tool and the notes she writes on her own.
inline constexpr std::uint32_t kWeeklyNoteQuota = 2;

// The note watermark "note_read_{persona}": the newest user note she has
// read; absent or not a signed decimal 64-bit number reads 0.
std::string note_watermark_key(std::string_view persona_id);
std::int64_t note_read_watermark(storage::Store& store, std::string_view persona_id);

// "一张纸条（{file name}）" when the extra names a non-empty file, else "一张纸条".
std::string note_label(const storage::StoredMessage& note);

// The user's notes of the current session above the watermark, oldest first.
std::vector<storage::StoredMessage> unread_user_notes(const std::vector<storage::StoredMessage>& session,
                                                      std::int64_t watermark);

// The unread user notes of the persona's current session as prompt text,
// entries "TA 塞给你{label}：\n{trimmed text}" joined by an empty line, as
// long as their trimmed texts together stay within 6,000 characters (the
// note that crosses it and all later ones stay unread). Empty when there is
// none or the store fails. With `mark_read`, the watermark moves to the
// newest note included (a failure to store it is ignored).
std::string unread_notes_text(storage::Store& store, std::string_view persona_id, bool mark_read);

// What show_sticky_note tells its caller, to file the note with.
struct ShownNote {
    std::string file_name;              // sanitised author + "-便签"
    std::string extra;                  // {"file_name":…,"surface":"sticky_window"|"in_app"}
    std::int64_t created_at = 0;        // Unix seconds; 0 before 1970
    std::optional<std::string> window;  // the label of the window opened; none: in the app only
};

// Opens a sticky-note window for a note of hers (author: the name shown on
// it). Fails only with "便签内容是空的" for a text that is empty once
// trimmed. Without a shell, or when the window cannot be made, the note is
// shown in the app only (surface "in_app", a warning, no chime).
util::Result<ShownNote, std::string> show_sticky_note(platform::DesktopShell* shell, std::string_view author,
                                                      std::string_view text);

// One of six pastel colours, by a hash of the author's bytes.
std::string_view sticky_note_color(std::string_view author);
// Control characters and <>:"/\|?* become "_", white space and full stops
// are taken off both ends, then "-便签" is appended.
std::string sticky_note_file_name(std::string_view author);
// "index.html#/sticky?text=…&bg=…&author=…", each value percent-encoded.
std::string sticky_note_page(std::string_view text, std::string_view color, std::string_view author);

// Where a sticky note goes, in logical pixels: beside the companion window
// (its outer rectangle, when known) on the monitor that holds its centre,
// else in the bottom-left corner of the primary monitor's work area;
// (1000, 540) without any monitor. `u` in [0, 1) varies the height.
platform::LogicalPosition sticky_note_position(const std::optional<platform::PhysicalRect>& companion,
                                               const std::vector<platform::Monitor>& monitors, double u);

// The weekly note counter's meta key, "expr_note_week_{persona}_{%G-W%V}"
// for the local date of `now`.
std::string note_week_key(std::string_view persona_id, std::int64_t now);
// Notes counted this ISO week; 0 when absent or unreadable.
std::uint32_t notes_this_week(storage::Store& store, std::string_view persona_id);

// Destroys the plain "*.txt" copies of notes that older versions kept in
// "notes" below the data directory; logs how many when there were any.
void purge_note_copies(const std::filesystem::path& data_dir);

}  // namespace orvane::reply

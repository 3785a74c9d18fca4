#pragma once
// The note reply round: she reads the notes the user left since her last
// reading, asks the model once (scene "note"), carries out the side effects
// it chose (forgiving a block, a feeling, a deeper mood, body language, the
// end of an outing or activity, a timer) and answers either in person (a
// speech bubble, stored as "say") or with a reply note (a sticky note,
// stored as "notereply"). One request: tool calls are read from the answer,
// none is answered back.
//
// The job executor runs it for a due "note_read" job and fails the job when
// the outcome says so, so the queue retries a gateway failure with its
// back-off.
//
// Threading: blocks for the gateway request; run it on a task of the async
// runtime. It does not take the chat reply's reading lock. The active
// persona and the companion-state map are locked only to copy or snapshot.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/persona.h"
#include "storage/records/messages.h"
#include "tools/tool.h"
#include "util/result.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// What the round uses of the running application; nothing is owned.
struct NoteRoundServices {
    tools::ToolApp app;
    std::shared_ptr<storage::Store> store;
    // A copy of the active persona, taken under its lock.
    std::function<character::Persona()> active_persona;
};

enum class NoteRoundEnd : std::uint8_t {
    Delivered,        // her answer went out and the watermark moved past the notes read
    NothingToRead,    // unknown persona, no session, or no unread note
    GatewayFailed,    // the request failed; nothing stored, the notes stay unread
    NothingAnswered,  // the answer was empty; the notes stay unread
};

struct NoteRoundOutcome {
    NoteRoundEnd end = NoteRoundEnd::NothingToRead;
    // GatewayFailed: "纸条网关失败：{gateway text}".
    std::string failure;

    bool job_failed() const { return end == NoteRoundEnd::GatewayFailed; }
};

// The prompt block of the notes: "TA 塞给你{label}：\n{text}" per note (a
// text over 4000 characters cut with a remark), joined by an empty line.
std::string note_block(const std::vector<storage::StoredMessage>& notes);

// Which answer tool the model chose, read from the answer's raw tool calls
// (a JSON array; anything else gives neither): the trimmed "text" of the
// last call of each with a non-blank string text.
struct NoteAnswerTools {
    std::optional<std::string> say_in_person;
    std::optional<std::string> reply_with_note;
};
NoteAnswerTools read_note_answer_tools(std::string_view tool_calls_text);

// The persona a round for `persona_id` speaks as: the active one when it is
// hers, else her built-in persona; none for an id that is neither.
std::optional<character::Persona> round_persona(const std::function<character::Persona()>& active_persona,
                                                std::string_view persona_id);

// One round for the job's persona.
NoteRoundOutcome reply_to_note(const NoteRoundServices& services, std::string_view persona_id);

// The "note_read" job: the round, failed with its text when the gateway
// failed (the queue then retries it with its back-off), else done.
util::Result<void, std::string> run_note_read_job(const NoteRoundServices& services,
                                                  std::string_view persona_id);

}  // namespace orvane::reply

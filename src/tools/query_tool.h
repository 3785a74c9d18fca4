#pragma once
// The query tools: calls that only look something up (chat history, moments,
// notes, faces, money) or, for mutter, get a fixed answer. They are not in
// the action registry; the reply round's query step answers them one after
// another, in call order, before the action calls run.
//
// A query family adds its tools like the action families: it defines the
// factories declared below and names each in its slot of query_tool.cpp. A
// slot without a factory is a tool not built yet: absent from the query set
// and the catalogue, its calls answered like any unknown name.
//
// Arguments are read leniently (the helpers below): integers only from JSON
// integers, texts only from JSON strings, absent where the type is wrong;
// every parameter has a default and limits are clamped, never refused.
//
// Threading: the process set is built once on first use and then only read.
// `answer` runs on the reply round's task and may block on the store, the
// local embedding or the face engine.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "character/persona.h"
#include "tools/named_tools.h"
#include "tools/tool.h"

namespace orvane::tools {

// Every query tool, in catalogue order.
inline constexpr std::array<std::string_view, 9> kQueryToolNames = {
    "mutter",           "search_memory", "recall",        "browse_moments", "read_notes",
    "view_user_avatar", "remember_face", "check_balance", "check_ledger",
};

bool is_query_tool_name(std::string_view name);

// What a query call may use. References live for the call.
struct QueryContext {
    const ToolApp& app;
    storage::Store& store;
    const character::Persona& persona;
};

struct QueryReply {
    std::string text;
    std::optional<std::string> image;  // a data URL the model sees with the text
};

class QueryTool {
public:
    virtual ~QueryTool() = default;

    virtual std::string_view name() const = 0;
    // `arguments` is JSON null when the call's text did not parse. None means
    // the call got no answer (the model hears that its query was invalid).
    virtual std::optional<QueryReply> answer(const nlohmann::json& arguments,
                                             const QueryContext& context) const = 0;
    // The catalogue entry, as ModelTool::catalog_entry.
    virtual nlohmann::ordered_json catalog_entry() const = 0;
};

std::unique_ptr<QueryTool> make_mutter_tool();
std::unique_ptr<QueryTool> make_search_memory_tool();
std::unique_ptr<QueryTool> make_recall_tool();
std::unique_ptr<QueryTool> make_browse_moments_tool();
std::unique_ptr<QueryTool> make_read_notes_tool();
std::unique_ptr<QueryTool> make_view_user_avatar_tool();
std::unique_ptr<QueryTool> make_remember_face_tool();
std::unique_ptr<QueryTool> make_check_balance_tool();
std::unique_ptr<QueryTool> make_check_ledger_tool();

using QueryToolSet = NamedTools<QueryTool>;

// The tools of the filled slots, in catalogue order.
QueryToolSet build_query_tools();

// Built on first use, then the same for the life of the process.
const QueryToolSet& query_tools();

// Now for a query call: the current Unix time, 0 before 1970.
std::int64_t query_now();

// The persona's name as the query tools' log lines show it: at most 12 characters.
std::string logged_persona_name(const character::Persona& persona);

// Lenient argument reading. `arguments` may be any JSON value; anything but
// an object has no members.

enum class NegativeIntegers : std::uint8_t { Ignored, Taken };

// A JSON integer under `key`; a negative one only with NegativeIntegers::Taken.
// Fractions, strings and other types are absent.
std::optional<std::int64_t> integer_arg(const nlohmann::json& arguments, std::string_view key,
                                        NegativeIntegers negatives = NegativeIntegers::Ignored);
// integer_arg, else `fallback`, then clamped to [lo, hi].
std::int64_t clamped_integer_arg(const nlohmann::json& arguments, std::string_view key, std::int64_t fallback,
                                 std::int64_t lo, std::int64_t hi,
                                 NegativeIntegers negatives = NegativeIntegers::Ignored);
// A JSON string under `key`, as given; other types are absent.
std::optional<std::string> text_arg(const nlohmann::json& arguments, std::string_view key);

}  // namespace orvane::tools

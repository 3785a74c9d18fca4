// browse_moments and read_notes: nothing of the moments feed or of the
// user's new notes reaches her by itself; she looks them up.

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "memory/transcript.h"
#include "memory/user_state.h"
#include "reply/notes.h"
#include "storage/store.h"
#include "storage/store_moments.h"
#include "tools/catalog.h"
#include "tools/query_tool.h"
#include "tools/tool_args.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::tools {

namespace {

// Older moments stay out of reach whatever the span asked for.
constexpr std::int64_t kMomentWindow = 40;

class BrowseMomentsTool final : public QueryTool {
public:
    std::string_view name() const override { return "browse_moments"; }

    std::optional<QueryReply> answer(const nlohmann::json& arguments,
                                     const QueryContext& context) const override {
        const std::string who = trimmed_text_arg(arguments, "who");
        const std::int64_t days = integer_arg(arguments, "days", NegativeIntegers::Taken).value_or(7);
        const std::int64_t limit = integer_arg(arguments, "limit").value_or(10);
        const std::string query = trimmed_text_arg(arguments, "query");
        spdlog::info("[browse_moments] 翻朋友圈: who_len={} days={} limit={} query_len={}",
                     util::utf8_char_count(who), days, limit, util::utf8_char_count(query));

        const std::int64_t now = query_now();
        auto moments = context.store.moments().list_moments(kMomentWindow, std::nullopt, std::nullopt);
        const std::vector<storage::Moment> listed =
            moments ? std::move(*moments) : std::vector<storage::Moment>{};
        memory::MomentCursor cursor{
            .moments = listed,
            .since = now - std::clamp<std::int64_t>(days, 1, 365) * 86400,
            .who = who,
            .keyword = query,
            .limit = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 20)),
        };
        std::vector<std::string> lines;
        while (auto line = memory::browse_moment_line(cursor, context.persona, now, context.store)) {
            lines.push_back(std::move(*line));
        }
        const memory::CappedLines capped = memory::join_lines_capped(lines);
        if (capped.lines.empty()) {
            return QueryReply{
                "朋友圈这段时间没翻到（时间范围内没有公开动态，或没有匹配的内容）。照实说没看到就行，别编内容"
                "。",
                std::nullopt};
        }
        std::string text = fmt::format("朋友圈翻到了这些（新→旧）:\n{}", fmt::join(capped.lines, "\n"));
        if (capped.truncated) {
            text += "\n（动态较多只展示了前几条，可缩小时间范围、加关键词，或调大 limit 再翻）";
        }
        return QueryReply{std::move(text), std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["who"] = typed_property("string",
                                           "只看谁发的：TA = TA 的动态；我 或 自己 = "
                                           "你自己的；也可以填某个搭子的名字（比如「小满」）；不填 = 所有人");
        properties["days"] = typed_property("integer", "看最近几天内的（1-365），默认 7");
        properties["limit"] = typed_property("integer", "最多返回几条（1-20），默认 10");
        properties["query"] = typed_property("string", "可选：按内容关键词筛（不填 = 按时间翻最新）");
        return function_entry(
            name(),
            "翻朋友圈：这是进朋友圈（动态、评论、点赞）的唯一入口。朋友圈的内容不会自动发给你，关于朋友圈的事"
            "只能"
            "翻到了再说，不能凭印象或猜。可以按最近几天（days）、内容关键词（query）和条数（limit）翻，也可以"
            "只看"
            "某个人发的（who）：看你自己的填 who=我，看 TA 的填 "
            "who=TA。返回动态的正文和互动（点赞、评论）。没翻到"
            "就别装作看过，也别编内容；没事别乱翻。聊天记录要用 search_memory（本工具只搜朋友圈）。",
            object_schema(std::move(properties), {}));
    }
};

class ReadNotesTool final : public QueryTool {
public:
    std::string_view name() const override { return "read_notes"; }

    std::optional<QueryReply> answer(const nlohmann::json&, const QueryContext& context) const override {
        std::string notes = reply::unread_notes_text(context.store, context.persona.id, true);
        if (util::trim_white_space(notes).empty()) {
            return QueryReply{"目前没有 TA 刚塞给你的新纸条。", std::nullopt};
        }
        spdlog::info("[notes] {} 主动读取到新纸条", logged_persona_name(context.persona));
        return QueryReply{std::move(notes), std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override {
        return function_entry(name(),
                              "去看看 TA 新塞给你的纸条。你默认每隔 1~3 小时会看一次；TA "
                              "在聊天里提到给你写了、塞了纸条时，马上调用。"
                              "你只能看到 TA 通过应用拖给你的、或在纸条窗口里发给你的纸条，系统不会扫 TA "
                              "的硬盘。读之前别猜纸条写了"
                              "什么，读完按内容回应。",
                              object_schema(nlohmann::ordered_json::object(), {}));
    }
};

}  // namespace

std::unique_ptr<QueryTool> make_browse_moments_tool() {
    return std::make_unique<BrowseMomentsTool>();
}

std::unique_ptr<QueryTool> make_read_notes_tool() {
    return std::make_unique<ReadNotesTool>();
}

}  // namespace orvane::tools

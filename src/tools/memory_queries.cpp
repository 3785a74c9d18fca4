// search_memory scrolls back through the chat like a person in a messenger:
// a semantic pass over the stored message vectors and a keyword pass, merged
// and ranked. recall asks the memory store for the shared experiences.

#include "tools/memory_queries.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "character/emotion.h"
#include "memory/embed.h"
#include "memory/retrieval.h"
#include "memory/transcript.h"
#include "storage/store.h"
#include "storage/store_memory_search.h"
#include "storage/store_messages.h"
#include "storage/vector_blob.h"
#include "tools/catalog.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::tools {

namespace {

constexpr std::int64_t kDaySecs = 86400;
constexpr std::int64_t kVectorCandidates = 300;
constexpr float kSemanticThreshold = 0.35F;
constexpr std::string_view kSharedExperience = "共同经历与羁绊";

// The trimmed query; none when it is missing, not a string or blank.
std::optional<std::string> query_arg(const nlohmann::json& arguments) {
    auto text = text_arg(arguments, "query");
    if (!text) {
        return std::nullopt;
    }
    std::string trimmed(util::trim_white_space(*text));
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

struct ScoredLine {
    std::int64_t created_at = 0;
    float score = 0.0F;
    std::string line;
};

storage::StoredMessage as_message(const storage::MemoryHit& hit) {
    storage::StoredMessage message;
    message.id = hit.id;
    message.created_at = hit.created_at;
    message.role = hit.role;
    message.channel = hit.channel;
    message.content = hit.content;
    return message;
}

class SearchMemoryTool final : public QueryTool {
public:
    explicit SearchMemoryTool(EmbedderLookup embedder) : embedder_(std::move(embedder)) {}

    std::string_view name() const override { return "search_memory"; }

    std::optional<QueryReply> answer(const nlohmann::json& arguments,
                                     const QueryContext& context) const override {
        auto query = query_arg(arguments);
        if (!query) {
            return std::nullopt;
        }
        const std::string scope = text_arg(arguments, "scope").value_or("all");
        const std::int64_t within_days =
            integer_arg(arguments, "within_days", NegativeIntegers::Taken).value_or(7);
        const std::string who = text_arg(arguments, "who").value_or("any");
        const std::int64_t limit = integer_arg(arguments, "limit").value_or(8);
        spdlog::info("[search_memory] 查询 len={} | scope={} days={} who={}", util::utf8_char_count(*query),
                     scope, within_days, who);

        const std::int64_t now = query_now();
        std::optional<std::string_view> role;
        if (who == "你") {
            role = "assistant";
        } else if (who == "TA") {
            role = "user";
        }
        const std::int64_t n = std::clamp<std::int64_t>(limit, 1, 20);
        const std::int64_t since = now - std::clamp<std::int64_t>(within_days, 1, 365) * kDaySecs;

        storage::Store& store = context.store;
        const std::string& persona_id = context.persona.id;
        std::vector<ScoredLine> hits;
        std::unordered_set<std::int64_t> seen;
        auto line_of = [&](const storage::MemoryHit& hit) {
            return fmt::format("{} {}：{}", util::date_time_label(hit.created_at, now),
                               memory::speaker_label("message", hit.role, context.persona), hit.content);
        };

        if (auto model = embedder_ ? embedder_() : nullptr) {
            memory::backfill_message_embeddings(store, persona_id, *model);
            if (auto target = memory::embed_text(*model, *query)) {
                auto rows = store.memory_search().message_vector_candidates(persona_id, since, role,
                                                                            kVectorCandidates);
                for (const auto& row : rows ? *rows : std::vector<storage::MemoryVectorHit>{}) {
                    auto vector = storage::blob_to_f32s(row.embedding);
                    if (!vector || !storage::is_message_read(store, persona_id, as_message(row.hit)) ||
                        vector->size() != target->size()) {
                        continue;
                    }
                    // Zero-length vectors and other lengths score 0, below the threshold.
                    const float score = memory::cosine_similarity(*target, *vector);
                    if (score < kSemanticThreshold) {
                        continue;
                    }
                    hits.push_back({row.hit.created_at, score, line_of(row.hit)});
                    seen.insert(row.hit.id);
                }
            }
        }

        // The query's own "%" and "_" stay wildcards, as the model may mean them.
        auto rows = store.memory_search().search_messages_like(persona_id, since, fmt::format("%{}%", *query),
                                                               role, 2 * n);
        for (const auto& row : rows ? *rows : std::vector<storage::MemoryHit>{}) {
            if (!storage::is_message_read(store, persona_id, as_message(row)) ||
                !seen.insert(row.id).second) {
                continue;
            }
            hits.push_back({row.created_at, 1.0F, line_of(row)});
        }

        std::stable_sort(hits.begin(), hits.end(), [](const ScoredLine& a, const ScoredLine& b) {
            return a.score != b.score ? a.score > b.score : a.created_at > b.created_at;
        });
        if (hits.size() > static_cast<std::size_t>(n)) {
            hits.resize(static_cast<std::size_t>(n));
        }
        if (hits.empty()) {
            return QueryReply{
                "没翻到相关记录（时间范围内没有，或记录还没整理全）。照实说没找到就行，别编内容。",
                std::nullopt};
        }
        std::vector<std::string> lines;
        for (auto& hit : hits) {
            lines.push_back(std::move(hit.line));
        }
        const memory::CappedLines capped = memory::join_lines_capped(lines);
        std::string text = "翻到了这些（按相关度排）:";
        for (const auto& line : capped.lines) {
            text += "\n- ";
            text += line;
        }
        if (capped.truncated) {
            text += "\n（记录较多只展示了前几条，可缩小时间范围、换更具体的关键词，或调大 limit 再查）";
        }
        return QueryReply{std::move(text), std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["query"] =
            typed_property("string", "要搜的内容或话题关键词（比如「多肉」「遛狗」「我说过要早点睡」）");
        auto scope =
            typed_property("string", "翻聊天记录的范围：chat / all 都只搜聊天（本工具不查朋友圈），默认 all");
        scope["enum"] = {"chat", "all"};
        properties["scope"] = std::move(scope);
        properties["within_days"] = typed_property("integer", "只翻多久以内的（1-365），默认 7 天");
        auto who = typed_property("string",
                                  "只看谁说过的：any 不限 / TA 只看 TA 说的 / 你 只看你自己说的，默认 any");
        who["enum"] = {"any", "TA", "你"};
        properties["who"] = std::move(who);
        properties["limit"] = typed_property("integer", "最多返回多少条（1-20），默认 8");
        return function_entry(
            name(),
            "像真人翻微信聊天记录一样往回翻：确认某句话是什么时候说的、找以前聊过的某件事、看看谁说过什么。按"
            "内容"
            "或话题搜，只返回聊天消息，带时间、说话人和原话。记不清的时候先搜，别硬凭印象说；但也别没事乱翻。"
            "朋友圈（动态、评论、点赞）要用 browse_moments，那是进朋友圈的唯一入口，本工具不搜朋友圈。",
            object_schema(std::move(properties), {"query"}));
    }

private:
    EmbedderLookup embedder_;
};

std::string_view tier_label(std::int64_t tier) {
    if (tier == 3) {
        return "〔重要事件〕";
    }
    if (tier == 2) {
        return "〔稳定记忆〕";
    }
    return "〔近期印象〕";
}

class RecallTool final : public QueryTool {
public:
    std::string_view name() const override { return "recall"; }

    std::optional<QueryReply> answer(const nlohmann::json& arguments,
                                     const QueryContext& context) const override {
        auto query = query_arg(arguments);
        if (!query) {
            return std::nullopt;
        }
        const std::int64_t limit = integer_arg(arguments, "limit").value_or(5);
        spdlog::info("[recall] 回忆事件 len={} limit={}", util::utf8_char_count(*query), limit);

        const double pleasure = character::load_emotion_state(context.store, context.persona.id).pad.v;
        const std::int64_t now = query_now();
        // min(4 × limit, 12), written so that no limit overflows.
        const auto k = static_cast<std::size_t>(4 * std::min<std::int64_t>(limit, 3));
        auto memories =
            memory::retrieve_memories(context.store, context.persona.id, *query, now, k, pleasure);

        std::vector<std::string> lines;
        for (const auto& scored : memories) {
            if (lines.size() >= static_cast<std::size_t>(limit)) {
                break;
            }
            const auto* item = std::get_if<storage::UserProfileItem>(&scored.candidate);
            if (item == nullptr || item->owner != "character" || item->category != kSharedExperience) {
                continue;
            }
            const std::int64_t days = std::max<std::int64_t>(now - item->created_at, 0) / kDaySecs;
            lines.push_back(fmt::format("- {}{}（{}天前，key={}）", tier_label(item->tier), item->content,
                                        days, item->topic_key.empty() ? "-" : item->topic_key));
        }
        if (lines.empty()) {
            return QueryReply{"没翻到相关的共同经历…别瞎编，照实说记不清。", std::nullopt};
        }
        return QueryReply{fmt::format("翻到这些共同经历（按相关度排）：\n{}", fmt::join(lines, "\n")),
                          std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["query"] =
            typed_property("string", "想回忆的事件内容或关键词（比如「爬山」「那次吵架」「给 TA 过生日」）");
        properties["limit"] = typed_property("integer", "最多返回多少条（1-10），默认 5");
        return function_entry(
            name(),
            "回忆你和 TA "
            "之间真实发生过的具体事情：这是「共同经历与羁绊」事件档案的按需入口。这些事件不会自动放进"
            "上下文（像真人一样，你不会每一轮都想起所有事）。TA "
            "提到某件具体的共同经历（比如「你记得…吗」「上次我们"
            "…」「那次吵架」「去年…」），或者你想引用一件往事时，先调 recall "
            "再开口。按内容或关键词回忆，返回带日期"
            "的条目；没翻到就说记不清了，绝不编。三个工具别混：聊天原话用 search_memory，朋友圈用 "
            "browse_moments，"
            "共同经历用 recall。",
            object_schema(std::move(properties), {"query"}));
    }
};

}  // namespace

std::unique_ptr<QueryTool> make_search_memory_tool(EmbedderLookup embedder) {
    return std::make_unique<SearchMemoryTool>(std::move(embedder));
}

std::unique_ptr<QueryTool> make_search_memory_tool() {
    return make_search_memory_tool([] { return memory::embedder(); });
}

std::unique_ptr<QueryTool> make_recall_tool() {
    return std::make_unique<RecallTool>();
}

}  // namespace orvane::tools

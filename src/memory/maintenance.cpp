#include "memory/maintenance.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "character/persona_catalogue.h"
#include "memory/embed.h"
#include "memory/fact_vectors.h"
#include "memory/retrieval.h"
#include "memory/transcript.h"
#include "memory/user_state.h"
#include "storage/profile_text.h"
#include "storage/records/user_events.h"
#include "storage/store.h"
#include "storage/store_distill.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_moments.h"
#include "storage/store_profile.h"
#include "storage/store_user_events.h"
#include "util/clock.h"
#include "util/dotenv.h"
#include "util/local_dates.h"
#include "util/redact.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace {

using nlohmann::json;

constexpr std::int64_t kAnchorOverdueSecs = 259200;
constexpr std::int64_t kRecentChatSecs = 172800;
constexpr std::size_t kOpenEventsCap = 5;
constexpr std::size_t kSummaryMessages = 40;
constexpr std::size_t kScanPage = 500;
constexpr std::string_view kFillerWords[] = {"今天", "昨天", "前天", "现在", "最近", "没有",
                                             "什么", "怎么", "这样", "那样", "好像", "有点",
                                             "已经", "还是", "就是", "可能", "一直", "而且"};

std::size_t chars(std::string_view text) {
    return util::utf8_char_count(text);
}

std::int64_t meta_int(storage::Store& store, const std::string& key) {
    auto stored = store.meta().get_meta(key);
    return stored ? util::parse_i64_text(*stored).value_or(0) : 0;
}

// A mark that is missing is created as "0".
std::int64_t read_mark(storage::Store& store, const std::string& key) {
    auto stored = store.meta().get_meta(key);
    if (!stored) {
        // Unchecked: a mark that is not written is simply created again next pass.
        (void)store.meta().set_meta(key, "0");
        return 0;
    }
    return util::parse_i64_text(*stored).value_or(0);
}

std::string gateway_detail(const gateway::GatewayError& error) {
    using Kind = gateway::GatewayError::Kind;
    return error.kind == Kind::Transport     ? error.detail
           : error.kind == Kind::BadResponse ? error.body
                                             : std::string();
}

std::string local_format(std::int64_t t, const char* format) {
    auto tm = util::local_tm(t);
    if (!tm) {
        return {};
    }
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &*tm);
    return std::string(buffer, n);
}

std::string message_body(const storage::StoredMessage& message) {
    const bool user = message.role == "user";
    const std::string content(util::trim_white_space(message.content));
    if (user && !message.image.empty()) {
        return content.empty() ? "TA 发了一张照片" : fmt::format("TA 发了一张照片，配文：{}", content);
    }
    if (message.kind == "say") {
        return fmt::format("你当面说：{}", content);
    }
    if (message.kind == "note") {
        auto file = parse_message_extra(message.extra, "file_name");
        const std::string label = file ? fmt::format("一张纸条（{}）", *file) : std::string("一张纸条");
        return fmt::format("TA 塞给你{}：{}", label, content);
    }
    if (message.kind == "voice") {
        if (content.empty()) {
            return user ? "TA 发来一条语音" : "你发了条语音";
        }
        return fmt::format(fmt::runtime(user ? "TA 发来一条语音：{}" : "你发了条语音：{}"), content);
    }
    if (message.kind == "recall") {
        return "TA 撤回了一条消息";
    }
    if (message.kind == "sticker") {
        const std::string desc = parse_message_extra(message.extra, "desc").value_or("表情");
        return fmt::format(fmt::runtime(user ? "TA 发了张「{}」的表情" : "发了张「{}」的表情"), desc);
    }
    if (message.kind == "redpacket") {
        auto amount = parse_message_extra(message.extra, "amount");
        const std::string money = amount ? fmt::format("¥{}", *amount) : std::string();
        const std::string blessing = parse_message_extra(message.extra, "blessing").value_or("");
        return fmt::format(
            fmt::runtime(user ? "TA 发了一个{}红包，封面备注「{}」" : "你发了一个{}红包，封面留言「{}」"),
            money, blessing);
    }
    if (message.kind == "notereply") {
        return fmt::format("你写了张回条：{}", content);
    }
    return message.content;
}

// ---- the request

std::string anchor_day(const std::optional<std::int64_t>& at) {
    if (!at) {
        return "无节点日";
    }
    std::string day = local_format(*at, "%Y-%m-%d");
    return day.empty() ? std::string("无节点日") : day;
}

json anchor_lines(storage::Store& store, std::string_view persona_id) {
    json lines = json::array();
    auto anchors = store.user_events().active_scenario_anchors(persona_id);
    if (anchors) {
        for (const auto& anchor : *anchors) {
            lines.push_back(fmt::format(
                "- id={} kind={}「{}」（置信：{}{}；节点日：{}；被提及 {} "
                "次）原话证据：{}",
                anchor.id, anchor.kind, anchor.title, anchor.confidence, anchor.verified ? "，已求证" : "",
                anchor_day(anchor.anchor_at), anchor.mentions, util::clip_text(anchor.evidence, 60)));
        }
    }
    const std::int64_t now = std::max<std::int64_t>(util::now_secs(), 0);
    std::vector<std::string> overdue;
    if (auto again = store.user_events().active_scenario_anchors(persona_id)) {
        for (const auto& anchor : *again) {
            if (anchor.anchor_at && now > *anchor.anchor_at + kAnchorOverdueSecs) {
                overdue.push_back(
                    fmt::format("id={}「{}」的节点日已过 3 天还没落幕", anchor.id, anchor.title));
            }
        }
    }
    if (!overdue.empty()) {
        std::string joined;
        for (const auto& line : overdue) {
            joined += joined.empty() ? line : "；" + line;
        }
        lines.push_back(
            fmt::format("注意：{}——若本批对话里 TA 提过结果/结束/换方向，输出 "
                        "END_ANCHOR；TA 没提就保持现状，不许凭空落幕。",
                        joined));
    }
    return lines;
}

json event_lines(storage::Store& store, std::string_view persona_id) {
    json lines = json::array();
    auto events = store.user_events().open_user_events(persona_id);
    if (!events) {
        return lines;
    }
    for (const auto& event : *events) {
        std::string when = "无明确时间（等结果类）";
        if (event.event_at) {
            when = local_format(*event.event_at, "%Y-%m-%d %H:%M");
            if (when.empty()) {
                when = "时间不明";
            }
        }
        const char* mark = event.status == "asked"
                               ? "（状态：你已问过，正在等 TA 说结果——TA 说了结果就 resolved）"
                               : "（状态：还没问过）";
        lines.push_back(fmt::format("- id={} [{}] {}（预计：{}）{}", event.id, event.importance,
                                    event.content, when, mark));
    }
    return lines;
}

json existing_lines(storage::Store& store, std::string_view persona_id) {
    json lines = json::array();
    auto items = store.profile().list_user_profile(persona_id);
    if (!items) {
        return lines;
    }
    std::vector<storage::UserProfileItem> user;
    std::vector<storage::UserProfileItem> character;
    for (const auto& item : *items) {
        if (item.owner == "user") {
            user.push_back(item);
        } else if (item.owner == "character") {
            character.push_back(item);
        }
    }
    for (const auto& line : render_profile_item_lines(user)) {
        lines.push_back("[P] " + line);
    }
    for (const auto& line : render_profile_item_lines(character)) {
        lines.push_back(line);
    }
    return lines;
}

// ---- applying a result

std::int64_t weight_level(const ProfileOp& op) {
    return op.emotional_weight == "critical" ? 3 : op.emotional_weight == "medium" ? 2 : 1;
}

double pair_overlap(std::string_view a, std::string_view b) {
    const auto left = storage::text_bigram_set(a);
    const auto right = storage::text_bigram_set(b);
    if (left.empty() && right.empty()) {
        return 1.0;
    }
    std::size_t both = 0;
    for (const auto& pair : left) {
        both += right.count(pair);
    }
    return static_cast<double>(both) / static_cast<double>(left.size() + right.size() - both);
}

storage::ProfileWrite insert_of(std::string_view persona_id, std::string_view owner, const ProfileOp& op) {
    storage::ProfileWrite write;
    write.kind = storage::ProfileWrite::Kind::Insert;
    write.persona_id = std::string(persona_id);
    write.owner = std::string(owner);
    write.category = op.category;
    write.content = std::string(util::trim_white_space(op.content));
    write.topic_key = op.topic_key;
    write.level = weight_level(op);
    write.valence = std::clamp(op.valence, -1.0f, 1.0f);
    return write;
}

// Stores the vectors of the facts just written, so retrieval finds them, and
// drops the vectors of texts no fact has any more.
void store_fact_vectors(storage::Store& store, const std::vector<std::string>& texts, bool removed_any) {
    if (removed_any) {
        if (auto pruned = store.profile().prune_fact_vectors(kEmbeddedFactChars); !pruned) {
            spdlog::warn("[memory] 清理事实向量失败: {}", util::clip_text(pruned.error().display(), 120));
        }
    }
    if (texts.empty()) {
        return;
    }
    if (auto model = embedder()) {
        std::vector<std::string> cut;
        for (const auto& text : texts) {
            cut.emplace_back(util::utf8_prefix(text, kEmbeddedFactChars));
        }
        // A failed batch only leaves those texts to be embedded at the next query.
        (void)fact_vectors(store, model, cut);
    }
}

void apply_user_recent(storage::Store& store, std::string_view persona_id,
                       const std::vector<std::string>& items) {
    const std::int64_t now = util::now_secs();
    std::string chat;
    if (auto messages = store.messages().messages_since(persona_id, now - kRecentChatSecs)) {
        for (const auto& message : *messages) {
            chat += message.content;
            chat += '\n';
        }
    }
    const std::string compact_chat = util::compact_text(chat);
    const auto chat_pairs = util::char_bigrams(compact_chat);
    std::vector<std::string> kept;
    for (const std::string& item : items) {
        std::string text = util::compact_text(item);
        if (text.size() >= 2 &&
            (text.starts_with("TA") || text.starts_with("Ta") || text.starts_with("ta"))) {
            text.erase(0, 2);
        }
        for (std::string_view filler : kFillerWords) {
            for (std::size_t at = text.find(filler); at != std::string::npos; at = text.find(filler, at)) {
                text.erase(at, filler.size());
            }
        }
        if (chars(text) >= 2) {
            const auto pairs = util::char_bigrams(text);
            const bool grounded = std::any_of(pairs.begin(), pairs.end(),
                                              [&](const auto& p) { return chat_pairs.count(p) > 0; });
            if (!grounded) {
                spdlog::debug("[memory] user_recent {} 在近期聊天流水里找不到词面依据，丢弃",
                              util::redact_for_log(item));
                continue;
            }
        }
        kept.push_back(item);
    }
    if (kept.empty()) {
        return;
    }
    kept.resize(std::min<std::size_t>(kept.size(), 3));
    const json snapshot{{"items", kept}, {"updated_at", now}};
    // A failed write keeps the previous snapshot, which is all a reader would
    // lose.
    (void)store.meta().set_meta(user_recent_state_key(persona_id), snapshot.dump());
}

std::size_t apply_event_status(storage::Store& store, std::string_view persona_id,
                               const std::vector<UserEventStatusChange>& changes) {
    const std::int64_t now = util::now_secs();
    std::size_t counted = 0;
    for (const auto& change : changes) {
        // Only the persona's own events: the model's ids reach no other persona's.
        auto changed = store.distill().set_user_event_status(persona_id, change.id, change.status, now);
        if (changed && *changed > 0) {
            ++counted;
            spdlog::info("[user_events] 事件 #{} → {}", change.id, change.status);
        }
    }
    return counted;
}

std::size_t apply_event_adds(storage::Store& store, std::string_view persona_id,
                             const std::vector<UserEventAdd>& adds) {
    std::size_t inserted = 0;
    for (const auto& add : adds) {
        const std::int64_t now = util::now_secs();
        auto open = store.user_events().open_user_events(persona_id);
        if (open && open->size() >= kOpenEventsCap) {
            spdlog::warn("[user_events] open 条目已达 5 条上限，丢弃新增 len={}", chars(add.content));
            break;
        }
        if (open) {
            const std::string key = storage::normalize_profile_text(add.content);
            if (std::any_of(open->begin(), open->end(), [&](const storage::UserEvent& e) {
                    return storage::normalize_profile_text(e.content) == key;
                })) {
                continue;
            }
        }
        std::optional<std::int64_t> at;
        if (add.time) {
            at = util::parse_datetime(*add.time, now);
            if (!at) {
                spdlog::warn("[user_events] 时间解析失败，按无时间点登记 len={}（time={}）",
                             chars(add.content), *add.time);
            }
        }
        auto id = store.distill().insert_user_event(persona_id, add.content, at, add.importance, now);
        if (!id) {
            spdlog::warn("[user_events] 落库失败 len={}：{}", chars(add.content), id.error().display());
            continue;
        }
        ++inserted;
        spdlog::info("[user_events] 新增事件 #{}（{}，len={}）@ {}", *id, add.importance, chars(add.content),
                     at ? local_format(*at, "%Y-%m-%d %H:%M") : std::string("none"));
    }
    return inserted;
}

int confidence_rank(std::string_view confidence) {
    return confidence == "hypothesis" ? 1 : confidence == "converged" ? 2 : confidence == "stated" ? 3 : 0;
}

void apply_anchor_ops(storage::Store& store, std::string_view persona_id, const std::vector<AnchorOp>& ops) {
    const std::int64_t now = util::now_secs();
    std::set<std::int64_t> active;
    if (auto anchors = store.user_events().active_scenario_anchors(persona_id)) {
        for (const auto& anchor : *anchors) {
            active.insert(anchor.id);
        }
    }
    std::size_t stored = 0;
    for (const AnchorOp& op : ops) {
        if (const auto* reinforce = std::get_if<anchor_ops::Reinforce>(&op)) {
            const std::int64_t id = reinforce->anchor_id;
            if (!active.count(id)) {
                spdlog::warn("[anchor] reinforce 引用的 #{} 不在活跃锚点清单，跳过", id);
                continue;
            }
            auto changed = store.distill().reinforce_scenario_anchor(id, now);
            if (!changed) {
                spdlog::warn("[anchor] reinforce #{} 失败：{}", id,
                             util::clip_text(changed.error().display(), 60));
            } else if (*changed) {
                ++stored;
                spdlog::info("[anchor] reinforce #{}（TA 又聊到，mentions+1）", id);
            } else {
                spdlog::info("[anchor] reinforce #{} 未生效（已非活跃行）", id);
            }
        } else if (const auto* end = std::get_if<anchor_ops::End>(&op)) {
            const std::int64_t id = end->anchor_id;
            if (!active.count(id)) {
                spdlog::warn("[anchor] end 引用的 #{} 不在活跃锚点清单，跳过", id);
                continue;
            }
            auto ended = store.user_events().end_scenario_anchor(id, now);
            if (!ended) {
                spdlog::warn("[anchor] end #{} 失败：{}", id, util::clip_text(ended.error().display(), 60));
            } else if (*ended) {
                ++stored;
                spdlog::info("[anchor] end #{}（落幕）{}", id, util::redact_for_log(end->reason));
            } else {
                spdlog::info("[anchor] end #{} 未生效（已落幕，幂等）", id);
            }
        } else if (const auto* confirm = std::get_if<anchor_ops::Confirm>(&op)) {
            const std::int64_t id = confirm->anchor_id;
            if (!active.count(id)) {
                spdlog::warn("[anchor] confirm 引用的 #{} 不在活跃锚点清单，跳过", id);
                continue;
            }
            if (auto row = store.distill().get_scenario_anchor(id); row && *row) {
                const int old_rank = confidence_rank((*row)->confidence);
                const int new_rank = confidence_rank(confirm->confidence);
                if (old_rank != 0 && new_rank <= old_rank) {
                    spdlog::warn("[anchor] confirm #{} 不是升档方向（{} → {}），跳过", id, (*row)->confidence,
                                 confirm->confidence);
                    continue;
                }
            }
            auto changed = store.distill().confirm_scenario_anchor(id, confirm->confidence, now);
            if (!changed) {
                spdlog::warn("[anchor] confirm #{} 失败：{}", id,
                             util::clip_text(changed.error().display(), 60));
            } else if (*changed) {
                ++stored;
                spdlog::info("[anchor] confirm #{} → {}（求证通过，verified=1）：{}", id, confirm->confidence,
                             confirm->evidence.empty() ? std::string("（未附原话）")
                                                       : util::redact_for_log(confirm->evidence));
            } else {
                spdlog::info("[anchor] confirm #{} 未生效（已非活跃行）", id);
            }
        } else if (const auto* upsert = std::get_if<anchor_ops::Upsert>(&op)) {
            std::optional<std::int64_t> at;
            if (upsert->anchor_at) {
                at = util::parse_datetime(*upsert->anchor_at, now);
                if (!at) {
                    spdlog::warn(
                        "[anchor] anchor_at "
                        "解析失败，按无节点日处理：len={}（anchor_at={}）",
                        chars(upsert->title), *upsert->anchor_at);
                }
            }
            auto id = store.user_events().upsert_scenario_anchor(persona_id, upsert->kind, upsert->title, at,
                                                                 upsert->confidence, upsert->evidence,
                                                                 upsert->note, now);
            if (!id) {
                spdlog::warn(
                    "[anchor] upsert 落库被红线拒绝（kind "
                    "词表/置信词表/evidence 非空/活跃≤2 上限）len={}：{}",
                    chars(upsert->title), util::clip_text(id.error().display(), 60));
                continue;
            }
            ++stored;
            spdlog::info("[anchor] upsert #{}（kind={}，confidence={}，节点日={}，len={}）", *id,
                         upsert->kind, upsert->confidence,
                         at ? local_format(*at, "%Y-%m-%d") : std::string("-"), chars(upsert->title));
        }
    }
    spdlog::info("[anchor] 锚点维护：本批 {} 条操作，成功落库 {} 条", ops.size(), stored);
}

void apply_circle(storage::Store& store, std::string_view persona_id, const std::vector<CircleFact>& facts) {
    for (const auto& fact : facts) {
        auto renewed = store.distill().renew_or_add_circle_memory(persona_id, fact.content, fact.importance,
                                                                  util::now_secs());
        if (!renewed) {
            spdlog::warn("[circle] 圈子记忆落库失败: {}", renewed.error().display());
        } else if (*renewed) {
            spdlog::info("[circle] 圈子记忆续期 len={}", chars(fact.content));
        } else {
            spdlog::info("[circle] 圈子记忆 +1（{}）len={}", fact.importance, chars(fact.content));
        }
    }
}

// The read messages above the mark, oldest first, up to the batch size; cut
// before the first unread user message that waits to be read, so the mark
// never passes it.
std::vector<storage::StoredMessage> batch_messages(storage::Store& store, std::string_view persona_id,
                                                   std::int64_t mark) {
    std::vector<storage::StoredMessage> kept;
    std::int64_t after = mark;
    for (;;) {
        auto page = store.distill().messages_after_id(persona_id, after, kScanPage);
        if (!page || page->empty()) {
            return kept;
        }
        for (auto& message : *page) {
            after = message.id;
            if (!storage::is_message_read(store, persona_id, message)) {
                if (message.channel == "wechat" || message.channel == "note") {
                    return kept;
                }
                continue;  // never readable: left out for good
            }
            kept.push_back(std::move(message));
            if (kept.size() >= kDistillBatchMessages) {
                return kept;
            }
        }
        if (page->size() < kScanPage) {
            return kept;
        }
    }
}

}  // namespace

std::atomic<bool>& maintenance_in_flight() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string distill_until_key(std::string_view persona_id) {
    return fmt::format("distill_until_{}", persona_id);
}

std::string distill_moments_until_key(std::string_view persona_id) {
    return fmt::format("distill_moments_until_{}", persona_id);
}

std::string distill_last_at_key(std::string_view persona_id) {
    return fmt::format("distill_last_at_{}", persona_id);
}

std::string render_transcript_line(std::span<const storage::StoredMessage> messages, std::size_t limit) {
    const std::size_t from = messages.size() > limit ? messages.size() - limit : 0;
    std::string out;
    for (std::size_t i = from; i < messages.size(); ++i) {
        if (!out.empty()) {
            out += '\n';
        }
        out += fmt::format("{}：{}", messages[i].role == "user" ? "朋友（用户）" : "你",
                           message_body(messages[i]));
    }
    return out;
}

std::string moments_transcript_block(storage::Store& store, std::span<const storage::Moment> moments,
                                     const character::Persona& persona) {
    std::vector<std::string> lines;
    for (const auto& moment : moments) {
        lines.push_back(fmt::format("朋友（用户）发朋友圈：{}", moment.content));
        if (auto comments = store.moments().list_moment_comments(moment.id)) {
            for (const auto& comment : *comments) {
                if (comment.author != "user") {
                    continue;
                }
                const std::string said = fmt::format("TA 评论：{}", comment.content);
                lines.push_back(comment.reply_to.empty() ? fmt::format("（{}）", said)
                                                         : fmt::format("（{}，回复{}）", said,
                                                                       character::persona_display_name(
                                                                           comment.reply_to, persona)));
            }
        }
        if (auto likers = store.moments().moment_likers(moment.id);
            likers && std::find(likers->begin(), likers->end(), "user") != likers->end()) {
            lines.emplace_back("（TA 赞了这条）");
        }
    }
    std::string joined;
    for (const auto& line : lines) {
        joined += joined.empty() ? line : "\n" + line;
    }
    return "【TA 的朋友圈】\n" + joined;
}

std::vector<std::string> render_profile_item_lines(std::span<const storage::UserProfileItem> items) {
    std::vector<std::string> lines;
    for (const auto& item : items) {
        lines.push_back(fmt::format("[{}] key={}（{}）{}", item.id,
                                    item.topic_key.empty() ? "-" : item.topic_key, item.category,
                                    item.content));
    }
    return lines;
}

void merge_user_profile(storage::Store& store, std::string_view persona_id, std::string_view owner,
                        std::span<const ProfileOp> ops) {
    using Kind = storage::ProfileWrite::Kind;
    auto listed = store.profile().list_user_profile_of(persona_id, owner);
    const std::vector<storage::UserProfileItem> existing =
        listed ? *listed : std::vector<storage::UserProfileItem>{};
    std::vector<storage::ProfileWrite> writes;
    std::vector<std::string> warmed;
    int inserted = 0;
    int updated = 0;
    int replaced = 0;
    for (const ProfileOp& op : ops) {
        const std::string content(util::trim_white_space(op.content));
        if (content.empty()) {
            continue;
        }
        const std::int64_t level = weight_level(op);
        const std::string key = storage::normalize_profile_text(content);
        if (op.action == "upsert" || op.action == "add_episode") {
            const bool episode = op.action == "add_episode";
            const storage::UserProfileItem* match = nullptr;
            for (const auto& item : existing) {
                if (item.category != op.category) {
                    continue;
                }
                const bool same_topic = !op.topic_key.empty() && item.topic_key == op.topic_key;
                const std::string item_key = storage::normalize_profile_text(item.content);
                bool same_text = false;
                if (!key.empty()) {
                    same_text = episode ? storage::is_near_duplicate_text(item_key, key)
                                        : (item_key == key || pair_overlap(item_key, key) >= 0.5);
                }
                if (same_topic || same_text) {
                    match = &item;
                    break;
                }
            }
            if (match != nullptr) {
                storage::ProfileWrite write;
                write.kind = episode ? Kind::Episode : Kind::Reinforce;
                write.id = match->id;
                write.content = content;
                write.topic_key = op.topic_key;
                write.level = level;
                writes.push_back(std::move(write));
                ++updated;
            } else {
                writes.push_back(insert_of(persona_id, owner, op));
                ++inserted;
            }
            warmed.push_back(content);
        } else if (op.action == "overwrite_state") {
            for (const auto& item : existing) {
                if (item.category != op.category) {
                    continue;
                }
                const bool both_keys = !op.topic_key.empty() && !item.topic_key.empty();
                if (both_keys ? item.topic_key == op.topic_key : op.category == "我们的关系") {
                    writes.push_back(storage::ProfileWrite{.kind = Kind::Delete, .id = item.id});
                    ++replaced;
                }
            }
            writes.push_back(insert_of(persona_id, owner, op));
            ++inserted;
            warmed.push_back(content);
        } else if (op.action == "forget") {
            for (const auto& item : existing) {
                const bool gone =
                    !op.topic_key.empty()
                        ? item.topic_key == op.topic_key
                        : !key.empty() && storage::is_near_duplicate_text(
                                              storage::normalize_profile_text(item.content), key);
                if (gone) {
                    writes.push_back(storage::ProfileWrite{.kind = Kind::Delete, .id = item.id});
                }
            }
        }
    }
    if (auto applied = store.distill().apply_profile_writes(writes, util::now_secs()); !applied) {
        spdlog::warn("[memory] {} 增量落库失败：{}", owner, util::clip_text(applied.error().display(), 120));
        return;
    }
    spdlog::info("[memory] {} 增量：新增 {} 更新 {} 删除(旧状态替换) {}", owner, inserted, updated, replaced);
    const bool removed_any =
        std::any_of(writes.begin(), writes.end(),
                    [](const storage::ProfileWrite& write) { return write.kind != Kind::Insert; });
    store_fact_vectors(store, warmed, removed_any);
}

void run_distill_step(storage::Store& store, const DistillBatch& batch, const DistillResult& result) {
    if (!batch.batch) {
        return;
    }
    const std::string& pid = batch.persona_id;
    if (!result.profile_ops.empty()) {
        merge_user_profile(store, pid, "user", result.profile_ops);
    }
    if (!result.memory_ops.empty()) {
        merge_user_profile(store, pid, "character", result.memory_ops);
    }
    if (!result.user_recent.empty()) {
        apply_user_recent(store, pid, result.user_recent);
    }
    const std::size_t status_changes = apply_event_status(store, pid, result.user_event_status);
    const std::size_t events_added = apply_event_adds(store, pid, result.user_event_adds);
    if (!result.anchor_ops.empty()) {
        apply_anchor_ops(store, pid, result.anchor_ops);
    }
    apply_circle(store, pid, result.circle);
    const DistillBatchProper& proper = *batch.batch;
    // Unchecked: a mark that is not written sends the same material once more.
    (void)store.meta().set_meta(distill_until_key(pid), std::to_string(proper.chat_until));
    if (proper.moments_until) {
        (void)store.meta().set_meta(distill_moments_until_key(pid), std::to_string(*proper.moments_until));
    }
    spdlog::info(
        "[memory] 增量提炼完成（聊天推进到 {}，朋友圈推进到 {}；画像更新 {} "
        "条，记忆更新 {} 条；TA 的事新增 {} 条、状态推进 {} "
        "条；锚点操作 {} 条）",
        proper.chat_until, proper.moments_until ? std::to_string(*proper.moments_until) : std::string("-"),
        result.profile_ops.size(), result.memory_ops.size(), events_added, status_changes,
        result.anchor_ops.size());
}

void run_memory_maintenance(gateway::GatewayContext& gateway, storage::Store& store,
                            const DistillBatch& batch) {
    const std::string& pid = batch.persona_id;
    json body{{"kind", "memory"},
              {"batch", batch.batch ? batch.batch->transcript : std::string()},
              {"existing", existing_lines(store, pid)},
              {"user_events", event_lines(store, pid)},
              {"anchors", anchor_lines(store, pid)},
              {"chat_tail_context", batch.tail_context},
              {"moments", batch.batch ? batch.batch->moments_block : std::string()}};
    spdlog::info("[dispatch] 记忆维护(memory) → /v1/distill");
    auto answer = gateway::gateway_post(gateway, "/v1/distill", std::move(body));
    std::string failure;
    if (!answer) {
        failure = gateway::gateway_error_text(answer.error());
        spdlog::warn("[memory] /v1/distill 失败: {} ({})", failure, gateway_detail(answer.error()));
    } else if (answer->is_object() && answer->value("ok", json()) == json(true)) {
        auto found = answer->find("result");
        run_distill_step(store, batch, parse_distill_result(found != answer->end() ? *found : json()));
        spdlog::info("[memory] 记忆维护完成（画像+角色记忆）");
        maintenance_in_flight().store(false, std::memory_order_release);
        return;
    } else {
        auto error = answer->is_object() ? answer->find("error") : answer->end();
        failure = answer->is_object() && error != answer->end() && error->is_string()
                      ? error->get<std::string>()
                      : "记忆维护失败（服务端未返回结果）";
    }
    maintenance_in_flight().store(false, std::memory_order_release);
    spdlog::warn("[memory] 记忆维护失败，进度不推进（下轮重试）: {}", util::clip_text(failure, 100));
}

void schedule_memory_maintenance(storage::Store& store, const character::Persona& persona, double idle_secs,
                                 const MaintenanceStarter& start) {
    const std::string& pid = persona.id;
    const std::int64_t now = util::now_secs();
    if (idle_secs >= kDistillIdleSecs) {
        const std::int64_t mark = read_mark(store, distill_until_key(pid));
        std::vector<storage::StoredMessage> messages = batch_messages(store, pid, mark);
        const std::int64_t moments_mark = read_mark(store, distill_moments_until_key(pid));
        auto moments = store.distill().user_moments_after(moments_mark, kDistillBatchMoments);
        const std::vector<storage::Moment> new_moments = moments ? *moments : std::vector<storage::Moment>{};
        const std::int64_t last = meta_int(store, distill_last_at_key(pid));
        const std::int64_t since = (last < 0 && now > std::numeric_limits<std::int64_t>::max() + last)
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : now - last;
        const bool due = messages.size() >= kDistillBatchMessages ||
                         ((messages.size() >= 2 || !new_moments.empty()) && since >= kDistillIntervalSecs);
        if (due) {
            DistillBatch batch;
            batch.persona_id = pid;
            if (mark >= 1) {
                if (auto tail = store.distill().messages_before_id(pid, mark, kDistillTailMessages)) {
                    std::vector<storage::StoredMessage> read;
                    for (auto& message : *tail) {
                        if (storage::is_message_read(store, pid, message)) {
                            read.push_back(std::move(message));
                        }
                    }
                    batch.tail_context = render_transcript_line(read, kDistillTailMessages);
                }
            }
            DistillBatchProper proper;
            proper.chat_until = messages.empty() ? mark : messages.back().id;
            proper.transcript =
                messages.empty() ? std::string() : render_transcript_line(messages, kDistillBatchMessages);
            if (!new_moments.empty()) {
                proper.moments_block = moments_transcript_block(store, new_moments, persona);
                proper.moments_until = new_moments.back().id;
            }
            batch.batch = std::move(proper);
            // The interval restarts even when the task is skipped below.
            (void)store.meta().set_meta(distill_last_at_key(pid), std::to_string(now));
            bool expected = false;
            if (maintenance_in_flight().compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                start(std::move(batch));
            } else {
                spdlog::info("[memory] 上一轮记忆维护仍在进行，本轮跳过");
            }
        }
    }
    decay_user_profile(store, pid, now);
}

void decay_user_profile(storage::Store& store, std::string_view persona_id, std::int64_t now) {
    auto items = store.profile().list_user_profile(persona_id);
    if (!items) {
        return;
    }
    std::vector<std::int64_t> faded;
    for (const auto& item : *items) {
        if (item.tier == 3 || item.core) {
            continue;
        }
        const double days = std::max(0.0, static_cast<double>(now - item.last_reinforced) / 86400.0);
        const double half_life = item.tier == 2 ? 60.0 : 7.0;
        if (item.strength * std::exp2(-days / half_life) < 0.05) {
            faded.push_back(item.id);
        }
    }
    if (!faded.empty()) {
        // A failed delete ends the step; the next pass finds the same facts again.
        if (store.distill().delete_user_profile_items(faded)) {
            store_fact_vectors(store, {}, true);
        }
    }
}

void summarize_sessions(gateway::GatewayContext& gateway, storage::Store& store,
                        std::span<const std::int64_t> session_ids) {
    for (std::int64_t session_id : session_ids) {
        auto messages = store.messages().session_messages(session_id);
        auto persona = store.distill().session_persona_id(session_id);
        const std::string pid = persona && *persona ? **persona : std::string();
        std::vector<storage::StoredMessage> read;
        if (messages) {
            for (auto& message : *messages) {
                if (storage::is_message_read(store, pid, message)) {
                    read.push_back(std::move(message));
                }
            }
        }
        const std::string transcript = render_transcript_line(read, kSummaryMessages);
        if (util::trim_white_space(transcript).empty()) {
            continue;
        }
        spdlog::info("[dispatch] 对话摘要(summarize) → /v1/distill");
        auto answer =
            gateway::gateway_post(gateway, "/v1/distill", json{{"kind", "summarize"}, {"batch", transcript}});
        if (!answer) {
            spdlog::warn("[memory] /v1/distill(summarize) 失败: {} ({})",
                         gateway::gateway_error_text(answer.error()), gateway_detail(answer.error()));
            continue;
        }
        if (!answer->is_object() || answer->value("ok", json()) != json(true)) {
            continue;
        }
        auto summary = answer->find("summary");
        const std::string text = summary != answer->end() && summary->is_string()
                                     ? std::string(util::trim_white_space(summary->get<std::string>()))
                                     : std::string();
        if (!text.empty()) {
            // A failed insert leaves the session a candidate for the next run.
            (void)store.distill().insert_summary_once(session_id, text, util::now_secs());
        }
    }
}

}  // namespace orvane::memory

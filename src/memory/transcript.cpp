#include "memory/transcript.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>

#include <nlohmann/json.hpp>

#include "character/persona.h"
#include "character/persona_catalogue.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace {

constexpr std::string_view kWarmHeading =
    "\n\n你们一两个小时前刚聊过（话题还温着）：下面是聊天流水。它不是等你回应的对话现场——别回答里面任何话、"
    "别答应旧请求、别用「你刚说的」续聊指代；但如果你这会儿有了自己的新东西（后来想到/刚做到/"
    "刚看到的，出处在你的"
    "事件/日程/念头里），可以拿它轻接这个话题发一条新话头。没有真新料就别硬接。:\n";
constexpr std::string_view kColdHeading =
    "\n\n你们最近的聊天（只是背景板：用来防重复、对事实；这不是一场还在进行的对话，禁止接着它聊）:\n";
constexpr std::size_t kProactiveTranscriptLines = 5;

constexpr std::string_view kPhotoFailedNote =
    "\n\n【照片】你之前答应拍给朋友的那张照片没拍好、没能发出去（系统生成失败了）。如果朋友问起、或你自己提到"
    "，"
    "照实说那张没拍好就行，别假装发过；想重拍就再调用 take_photo 拍一张。";

// "{prefix}：{trimmed}", or the bare prefix when the trimmed content is empty.
std::string with_content(std::string_view prefix, std::string_view trimmed) {
    if (trimmed.empty()) {
        return std::string(prefix);
    }
    return fmt::format("{}：{}", prefix, trimmed);
}

bool red_packet_opened(std::string_view extra) {
    auto parsed = nlohmann::json::parse(extra, nullptr, false);
    if (!parsed.is_object()) {
        return false;
    }
    auto opened = parsed.find("opened");
    return opened != parsed.end() && opened->is_boolean() && opened->get<bool>();
}

std::int64_t chars_of(std::string_view text) {
    return static_cast<std::int64_t>(util::utf8_char_count(text));
}

// A signed decimal with an optional leading sign, nothing else.
std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The persona's read chat messages of the last day, oldest first.
std::vector<storage::StoredMessage> read_chat_of_day(storage::Store& store, std::string_view persona_id,
                                                     std::int64_t now) {
    auto loaded = store.messages().messages_since(persona_id, now - kChatWindowSecs);
    if (!loaded) {
        return {};
    }
    std::vector<storage::StoredMessage> read;
    for (auto& message : *loaded) {
        if (message.channel == "wechat" && storage::is_message_read(store, persona_id, message)) {
            read.push_back(std::move(message));
        }
    }
    return read;
}

// Walking from the newest, a message stays while fewer than 40 do and the
// characters counted have not passed 8000 (the one that passes them stays);
// the older ones go. `taken_*` were spent before the newest.
void keep_window_tail(std::vector<storage::StoredMessage>& messages, std::size_t taken_messages,
                      std::size_t taken_chars) {
    std::size_t count = taken_messages;
    std::size_t total = taken_chars;
    std::size_t first_kept = messages.size();
    while (first_kept > 0 && count < kChatWindowMessages && total <= kChatWindowChars) {
        --first_kept;
        ++count;
        total += util::utf8_char_count(messages[first_kept].content);
    }
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first_kept));
}

// Fills the batch's budget from the shortest message up: each takes what it
// needs while that is no more than an equal share of what is left, and the
// longer ones are cut to that share. One long message among short ones keeps
// the most; no message is left out.
void cut_to_batch_shares(std::vector<storage::StoredMessage>& batch) {
    std::vector<std::size_t> lengths;
    for (const storage::StoredMessage& message : batch) {
        lengths.push_back(util::utf8_char_count(message.content));
    }
    std::vector<std::size_t> shortest_first = lengths;
    std::sort(shortest_first.begin(), shortest_first.end());
    std::size_t left = kUnreadBatchChars;
    std::size_t share = left;
    for (std::size_t i = 0; i < shortest_first.size(); ++i) {
        share = left / (shortest_first.size() - i);
        if (shortest_first[i] > share) {
            break;
        }
        left -= shortest_first[i];
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (lengths[i] > share) {
            batch[i].content = cut_with_remark(batch[i].content, share, "这条");
        }
    }
}

}  // namespace

std::vector<storage::StoredMessage> recent_chat_messages(storage::Store& store, std::string_view persona_id,
                                                         std::int64_t now) {
    std::vector<storage::StoredMessage> window = read_chat_of_day(store, persona_id, now);
    keep_window_tail(window, 0, 0);
    return window;
}

std::vector<storage::StoredMessage> reply_chat_window(storage::Store& store, std::string_view persona_id,
                                                      std::int64_t now,
                                                      std::span<const storage::StoredMessage> batch) {
    std::vector<storage::StoredMessage> unread(batch.begin(), batch.end());
    cut_to_batch_shares(unread);
    std::size_t unread_chars = 0;
    for (const storage::StoredMessage& message : unread) {
        unread_chars += util::utf8_char_count(message.content);
    }
    std::vector<storage::StoredMessage> window = read_chat_of_day(store, persona_id, now);
    std::erase_if(window, [&](const storage::StoredMessage& read) {
        return std::any_of(unread.begin(), unread.end(),
                           [&](const storage::StoredMessage& message) { return message.id == read.id; });
    });
    keep_window_tail(window, unread.size(), unread_chars);
    window.insert(window.end(), std::make_move_iterator(unread.begin()),
                  std::make_move_iterator(unread.end()));
    std::stable_sort(window.begin(), window.end(),
                     [](const storage::StoredMessage& a, const storage::StoredMessage& b) {
                         return std::pair(a.created_at, a.id) < std::pair(b.created_at, b.id);
                     });
    return window;
}

std::optional<std::string> parse_message_extra(std::string_view extra, std::string_view member) {
    auto parsed = nlohmann::json::parse(extra, nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt;
    }
    auto found = parsed.find(member);
    if (found == parsed.end() || !found->is_string()) {
        return std::nullopt;
    }
    auto text = found->get<std::string>();
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::string render_message_line(const storage::StoredMessage& message) {
    const std::string_view trimmed = util::trim_white_space(message.content);
    const bool from_user = message.role == "user";
    const std::string_view kind = message.kind;
    if (!message.image.empty() || kind == "image") {
        return with_content(from_user ? "TA 发了一张照片" : "你发了一张照片", trimmed);
    }
    if (kind == "voice") {
        return with_content(from_user ? "TA 发来一条语音" : "你发了条语音", trimmed);
    }
    if (kind == "recall") {
        return "TA 撤回了一条消息";
    }
    if (kind == "note") {
        auto file_name = parse_message_extra(message.extra, "file_name");
        std::string label = file_name ? fmt::format("一张纸条（{}）", *file_name) : std::string("一张纸条");
        return from_user ? fmt::format("TA 塞给你{}：{}", label, trimmed)
                         : fmt::format("你收到{}：{}", label, trimmed);
    }
    if (kind == "sticker") {
        std::string desc = parse_message_extra(message.extra, "desc").value_or("表情");
        return from_user ? fmt::format("TA 发了张「{}」的表情", desc)
                         : fmt::format("发了张「{}」的表情", desc);
    }
    if (kind == "redpacket") {
        auto amount = parse_message_extra(message.extra, "amount");
        std::string amount_text = amount ? fmt::format("¥{}", *amount) : std::string();
        std::string blessing = parse_message_extra(message.extra, "blessing").value_or("恭喜发财");
        if (!from_user) {
            return fmt::format("你发了一个{}红包，封面备注「{}」", amount_text, blessing);
        }
        if (red_packet_opened(message.extra)) {
            return fmt::format("TA 发了一个{}红包，封面备注「{}」（你已经领过了，不用再领）", amount_text,
                               blessing);
        }
        return fmt::format(
            "TA 发了一个{}红包，封面备注「{}」（你还没领——要领就现在调用 claim_redpacket "
            "工具，不领就挂着别动）",
            amount_text, blessing);
    }
    if (kind == "notereply") {
        return fmt::format("你写了张回条：{}", trimmed);
    }
    return message.content;
}

std::string render_chat_transcript(storage::Store& store, std::string_view persona_id, std::int64_t now,
                                   std::size_t max_lines, std::string_view heading) {
    auto window = recent_chat_messages(store, persona_id, now);
    std::erase_if(window, [](const storage::StoredMessage& m) {
        return m.role == "assistant" && (m.kind == "redpacket" || m.kind == "sticker");
    });
    if (window.size() > max_lines) {
        window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(max_lines));
    }
    if (window.empty()) {
        return {};
    }
    std::string text(heading);
    for (std::size_t i = 0; i < window.size(); ++i) {
        const auto& message = window[i];
        if (i > 0) {
            text += '\n';
        }
        text += fmt::format("{} {}：{}", util::date_time_label(message.created_at, now),
                            message.role == "assistant" ? "你" : "朋友",
                            message.kind == "text" ? message.content : render_message_line(message));
    }
    return text;
}

std::string recent_chat_block(storage::Store& store, std::string_view persona_id, std::int64_t now,
                              bool warm) {
    return render_chat_transcript(store, persona_id, now, kProactiveTranscriptLines,
                                  warm ? kWarmHeading : kColdHeading);
}

std::string speaker_label(std::string_view source, std::string_view who, const character::Persona& persona) {
    if (source == "moment") {
        if (who == "user") {
            return "TA";
        }
        if (who == persona.id) {
            return "你";
        }
        return character::persona_display_name(who, persona);
    }
    return who == "assistant" ? "你" : "TA";
}

std::string cut_with_remark(std::string_view text, std::size_t keep, std::string_view what) {
    const std::size_t count = util::utf8_char_count(text);
    if (count <= keep) {
        return std::string(text);
    }
    return fmt::format("{}…（{}后面还有 {} 字，太长没全看）", util::utf8_prefix(text, keep), what,
                       count - keep);
}

std::string truncate_note_text(std::string_view note) {
    return cut_with_remark(note, kNoteMaxChars, "纸条");
}

std::string photo_failed_note(storage::Store& store, std::string_view persona_id) {
    auto stored = store.meta().get_meta(fmt::format("photo_failed_{}", persona_id));
    if (!stored) {
        return {};
    }
    auto failed_at = parse_signed(*stored);
    if (!failed_at) {
        return {};
    }
    // Compared without subtracting from the stored value, which may be huge.
    if (*failed_at < util::now_secs() - 3600) {
        return {};
    }
    return std::string(kPhotoFailedNote);
}

CappedLines join_lines_capped(std::span<const std::string> lines) {
    CappedLines capped;
    std::size_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t count = util::utf8_char_count(lines[i]);
        if (i == 0 && count > kListingBudgetChars) {
            capped.lines.push_back(std::string(util::utf8_prefix(lines[i], kListingBudgetChars)) + "…");
            capped.truncated = true;
            return capped;
        }
        total += count;
        if (i > 0 && total > kListingBudgetChars) {
            capped.truncated = true;
            return capped;
        }
        capped.lines.push_back(lines[i]);
    }
    return capped;
}

void fit_section_lines(std::span<const SectionItems> sections, std::int64_t& budget,
                       std::vector<std::string>& kept, std::vector<std::string>& overflow) {
    std::int64_t used = 0;
    for (const auto& section : sections) {
        for (const auto& item : section.items) {
            const std::int64_t cost = chars_of(item) + 4;
            if (used + cost > budget) {
                overflow.push_back(item);
                continue;
            }
            kept.push_back(fmt::format("（{}）{}", section.section, item));
            used += cost;
        }
    }
    budget -= used;
}

void append_titled_section(std::int64_t& budget, std::string& text, std::string_view title,
                           std::span<const std::string> items) {
    if (items.empty()) {
        return;
    }
    text += fmt::format("\n\n【{}】\n", title);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += '\n';
        }
        text += "- ";
        text += items[i];
        budget -= chars_of(items[i]) + 4;
    }
}

}  // namespace orvane::memory

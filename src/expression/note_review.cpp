#include "expression/note_review.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "reply/user_events.h"
#include "storage/store.h"
#include "storage/store_expression.h"
#include "util/clock.h"
#include "util/local_dates.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::expression {

namespace {

constexpr std::int64_t kWindowSecs = 345600;
constexpr std::size_t kRecentWords = 8;
constexpr std::size_t kWordChars = 60;

std::optional<util::CalendarDate> parse_day(std::string_view day) {
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') {
        return std::nullopt;
    }
    auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (day[i] < '0' || day[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (day[i] - '0');
        }
        return value;
    };
    auto year = digits(0, 4);
    auto month = digits(5, 2);
    auto dom = digits(8, 2);
    if (!year || !month || !dom) {
        return std::nullopt;
    }
    util::CalendarDate date{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*dom)};
    return date.is_valid() ? std::optional(date) : std::nullopt;
}

std::string day_label(std::string_view day) {
    static constexpr std::array<std::string_view, 7> kWeekdays = {"一", "二", "三", "四", "五", "六", "日"};
    auto date = parse_day(day);
    auto weekday = date ? util::iso_weekday(*date) : std::nullopt;
    if (!date || !weekday || *weekday < 1 || *weekday > 7) {
        return std::string(day);
    }
    return fmt::format("{}/{} {}", date->month, date->day, kWeekdays[*weekday - 1]);
}

std::string hour_range(std::int32_t first, std::int32_t last) {
    return first == last ? fmt::format("{}点", first) : fmt::format("{}-{}点", first, last);
}

std::string active_hours_section(storage::Store& store, std::string_view persona_id, std::int64_t since) {
    auto rows = store.expression().user_active_hours(persona_id, since);
    if (!rows) {
        return {};
    }
    std::int64_t total = 0;
    for (const auto& row : *rows) {
        total += row.count;
    }
    if (total < 10) {
        return {};
    }
    std::string section;
    for (std::size_t i = 0; i < rows->size();) {
        const std::string& day = (*rows)[i].day;
        std::vector<std::pair<std::int32_t, std::int64_t>> hours;
        for (; i < rows->size() && (*rows)[i].day == day; ++i) {
            hours.emplace_back((*rows)[i].hour, (*rows)[i].count);
        }
        if (auto line = active_hours_line(day, hours)) {
            section += fmt::format("- {}\n", *line);
        }
    }
    return section.empty() ? std::string() : "TA 这几天的活跃时段（按天）：\n" + section;
}

std::string recent_words_section(storage::Store& store, std::string_view persona_id, std::int64_t since) {
    auto rows = store.expression().recent_user_words(persona_id, since, kRecentWords);
    if (!rows || rows->empty()) {
        return {};
    }
    std::string section = "TA 最近说过的（原话）：\n";
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        std::string_view content = util::trim_white_space(it->content);
        std::string shown(content);
        if (util::utf8_char_count(content) > kWordChars) {
            shown = std::string(util::utf8_prefix(content, kWordChars)) + "…";
        }
        std::string date;
        if (auto tm = util::local_tm(it->created_at)) {
            date = fmt::format("{:02}/{:02}", tm->tm_mon + 1, tm->tm_mday);
        }
        section += fmt::format("- {}「{}」\n", date, shown);
    }
    return section;
}

}  // namespace

std::optional<std::string> active_hours_line(std::string_view day,
                                             std::span<const std::pair<std::int32_t, std::int64_t>> hours) {
    std::int64_t total = 0;
    for (const auto& [hour, count] : hours) {
        total += count;
    }
    const double threshold = std::max(0.08 * static_cast<double>(total), 1.0);
    std::vector<std::int32_t> kept;
    for (const auto& [hour, count] : hours) {
        if (static_cast<double>(count) >= threshold) {
            kept.push_back(hour);
        }
    }
    if (kept.empty()) {
        return std::nullopt;
    }
    std::string ranges;
    for (std::size_t i = 0; i < kept.size();) {
        std::size_t j = i;
        while (j + 1 < kept.size() && kept[j + 1] == kept[j] + 1) {
            ++j;
        }
        if (!ranges.empty()) {
            ranges += "、";
        }
        ranges += hour_range(kept[i], kept[j]);
        i = j + 1;
    }
    return fmt::format("{} {}", day_label(day), ranges);
}

std::string note_review_context(storage::Store& store, std::string_view persona_id, std::int64_t now,
                                std::int64_t days_known, std::int64_t user_messages) {
    std::string text = fmt::format("你们认识第 {} 天，TA 累计发过 {} 条消息", days_known + 1, user_messages);
    // The window follows the clock of the call; `now` dates the user's matters.
    const std::int64_t since = util::now_secs() - kWindowSecs;
    std::string matters;
    if (const auto lines = reply::pending_user_events_text(store, persona_id, now); !lines.empty()) {
        matters = "TA 手上的事：\n";
        for (const auto& line : lines) {
            matters += line.line + "\n";
        }
    }
    for (const std::string& section : {active_hours_section(store, persona_id, since),
                                       recent_words_section(store, persona_id, since), matters}) {
        if (!section.empty()) {
            text += "\n" + section;
        }
    }
    return text;
}

}  // namespace orvane::expression

#include "util/dotenv.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "util/regular_file.h"

namespace orvane::util {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
    rest = trim_blanks(rest);
    return rest.empty() || rest.front() == '#';
}

std::optional<std::string> parse_single_quoted(std::string_view s) {
    auto close = s.find('\'', 1);
    if (close == std::string_view::npos || !only_comment_left(s.substr(close + 1))) {
        return std::nullopt;
    }
    return std::string(s.substr(1, close - 1));
}

std::optional<std::string> parse_double_quoted(std::string_view s) {
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            if (!only_comment_left(s.substr(i + 1))) {
                return std::nullopt;
            }
            return out;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == s.size()) {
            return std::nullopt;
        }
        switch (s[i]) {
            case '\\':
            case '"':
            case '\'':
            case '$':
                out.push_back(s[i]);
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;  // no closing quote on this line
}

std::optional<std::string> parse_bare(std::string_view s) {
    std::string out;
    std::size_t keep = 0;  // length of `out` without its trailing blanks
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '#' && i > 0 && is_blank(s[i - 1])) {
            break;
        }
        if (c == '\\') {
            if (++i == s.size()) {
                return std::nullopt;
            }
            out.push_back(s[i]);
            keep = out.size();
            continue;
        }
        out.push_back(c);
        if (!is_blank(c)) {
            keep = out.size();
        }
    }
    out.resize(keep);
    return out;
}

enum class LineKind { Skip, Pair, Bad };

LineKind parse_line(std::string_view line, DotenvEntry& entry) {
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#') {
        return LineKind::Skip;
    }
    if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
        line = trim_blanks(line.substr(6));
    }
    std::size_t end = 0;
    if (line.empty() || !(is_letter(line[0]) || line[0] == '_')) {
        return LineKind::Bad;
    }
    while (end < line.size() &&
           (is_letter(line[end]) || is_digit(line[end]) || line[end] == '_' || line[end] == '.')) {
        ++end;
    }
    std::string_view key = line.substr(0, end);
    std::string_view rest = trim_blanks(line.substr(end));
    if (rest.empty() || rest.front() != '=') {
        return LineKind::Bad;
    }
    rest = trim_blanks(rest.substr(1));
    std::optional<std::string> value;
    if (rest.empty()) {
        value = std::string();
    } else if (rest.front() == '\'') {
        value = parse_single_quoted(rest);
    } else if (rest.front() == '"') {
        value = parse_double_quoted(rest);
    } else {
        value = parse_bare(rest);
    }
    // The environment cannot hold a NUL byte.
    if (!value || value->find('\0') != std::string::npos) {
        return LineKind::Bad;
    }
    entry.key = std::string(key);
    entry.value = std::move(*value);
    return LineKind::Pair;
}

void warn_about_bound(const std::filesystem::path& file, const DotenvParse& parsed) {
    switch (parsed.stop) {
        case DotenvStop::ValueTooLong:
            spdlog::warn("[app] .env {} line {}: value longer than {} bytes, reading stopped there",
                         file.string(), parsed.bad_line, kDotenvMaxValueBytes);
            break;
        case DotenvStop::TooManyLines:
            spdlog::warn("[app] .env {} line {}: more than {} lines, reading stopped there", file.string(),
                         parsed.bad_line, kDotenvMaxLines);
            break;
        case DotenvStop::TooLarge:
            spdlog::warn("[app] .env {} line {}: file larger than {} bytes, reading stopped there",
                         file.string(), parsed.bad_line, kDotenvMaxBytes);
            break;
        case DotenvStop::None:
        case DotenvStop::BadLine:
            break;
    }
}

class ProcessEnvironment final : public EnvironmentSink {
public:
    bool is_set(const std::string& name) const override { return std::getenv(name.c_str()) != nullptr; }
    void set(const std::string& name, const std::string& value) override {
        ::setenv(name.c_str(), value.c_str(), 0);
    }
};

}  // namespace

bool parse_flag_text(std::string_view text) {
    if (text == "1") {
        return true;
    }
    if (text.size() != 4) {
        return false;
    }
    static constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kTrue[i]) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
    // from_chars takes "-" but not "+", and would take "+-1" once "+" is cut.
    std::size_t digits_at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (digits_at >= text.size() || !is_digit(text[digits_at])) {
        return std::nullopt;
    }
    if (text[0] == '+') {
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

DotenvParse parse_dotenv(std::string_view text, bool more_follows) {
    DotenvParse result;
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    auto stop = [&result](std::size_t line_number, DotenvStop why) {
        result.bad_line = line_number;
        result.stop = why;
        return result;
    };
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        if (line_number > kDotenvMaxLines) {
            return stop(line_number, DotenvStop::TooManyLines);
        }
        auto newline = text.find('\n');
        if (newline == std::string_view::npos && more_follows) {
            return stop(line_number, DotenvStop::TooLarge);
        }
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        DotenvEntry entry;
        switch (parse_line(line, entry)) {
            case LineKind::Skip:
                break;
            case LineKind::Pair:
                if (entry.value.size() > kDotenvMaxValueBytes) {
                    return stop(line_number, DotenvStop::ValueTooLong);
                }
                result.entries.push_back(std::move(entry));
                break;
            case LineKind::Bad:
                return stop(line_number, DotenvStop::BadLine);
        }
    }
    // The cut fell just after a line end: the next line is the first not read.
    if (more_follows) {
        return stop(line_number + 1, DotenvStop::TooLarge);
    }
    return result;
}

EnvironmentSink& process_environment() {
    static ProcessEnvironment environment;
    return environment;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start_dir) {
    for (const auto& up :
         {std::filesystem::path(), std::filesystem::path(".."), std::filesystem::path("../..")}) {
        auto candidate = start_dir / up / ".env";
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

DotenvLoad load_dotenv(const std::filesystem::path& start_dir, EnvironmentSink& env) {
    DotenvLoad load;
    load.file = find_dotenv(start_dir);
    if (!load.file) {
        return load;
    }
    auto read = read_regular_file(*load.file, kDotenvMaxBytes);
    if (!read || !*read) {
        load.unreadable = true;
        return load;
    }
    auto parsed = parse_dotenv((*read)->bytes, (*read)->truncated);
    load.bad_line = parsed.bad_line;
    load.stop = parsed.stop;
    warn_about_bound(*load.file, parsed);
    for (const auto& entry : parsed.entries) {
        if (env.is_set(entry.key)) {
            ++load.kept;
            continue;
        }
        env.set(entry.key, entry.value);
        ++load.set;
    }
    return load;
}

}  // namespace orvane::util

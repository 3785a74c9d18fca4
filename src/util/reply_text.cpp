#include "util/reply_text.h"

#include <nlohmann/json.hpp>

#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::util {

namespace {

bool is_cut_mark(char32_t c) {
    return c == U'!' || c == U'?' || c == U'！' || c == U'？';
}

void add_bubble(std::vector<std::string>& bubbles, std::string_view piece) {
    const std::string_view trimmed = trim_white_space(piece);
    if (!trimmed.empty()) {
        bubbles.emplace_back(trimmed);
    }
}

void split_line(std::string_view line, std::vector<std::string>& bubbles) {
    std::size_t piece_start = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        if (!is_cut_mark(utf8_next(line, pos))) {
            continue;
        }
        std::size_t run_end = pos;
        for (std::size_t next = pos; next < line.size() && is_cut_mark(utf8_next(line, next));) {
            run_end = next;
        }
        add_bubble(bubbles, line.substr(piece_start, run_end - piece_start));
        // The white space after the run belongs to no bubble.
        pos = run_end;
        for (std::size_t next = pos; next < line.size() && is_white_space(utf8_next(line, next));) {
            pos = next;
        }
        piece_start = pos;
    }
    add_bubble(bubbles, line.substr(piece_start));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

bool breaks_line(std::string_view tag) {
    while (tag.starts_with('/')) {
        tag.remove_prefix(1);
    }
    tag = trim_white_space_start(tag);
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < tag.size();) {
        if (is_white_space(utf8_next(tag, pos))) {
            break;
        }
        end = pos;
    }
    const std::string_view word = tag.substr(0, end);
    return ascii_iequals(word, "p") || ascii_iequals(word, "div") || ascii_iequals(word, "br");
}

}  // namespace

std::vector<std::string> split_bubbles(std::string_view text) {
    std::vector<std::string> bubbles;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        split_line(trim_white_space(text.substr(start, end - start)), bubbles);
        start = end + 1;
    }
    if (bubbles.size() > kMaxBubbles) {
        std::string rest = bubbles[kMaxBubbles - 1];
        for (std::size_t i = kMaxBubbles; i < bubbles.size(); ++i) {
            rest += '\n';
            rest += bubbles[i];
        }
        bubbles.resize(kMaxBubbles);
        bubbles.back() = std::move(rest);
    }
    return bubbles;
}

std::string strip_angle_tags(std::string_view text) {
    // "<", ">" and "\n" are ASCII, so a byte walk never splits a character.
    std::string plain;
    plain.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('<', pos);
        if (open == std::string_view::npos) {
            plain.append(text.substr(pos));
            break;
        }
        plain.append(text.substr(pos, open - pos));
        const std::size_t close = text.find('>', open + 1);
        if (close == std::string_view::npos) {
            plain.push_back('<');
            pos = open + 1;
            continue;
        }
        if (breaks_line(text.substr(open + 1, close - open - 1))) {
            plain.push_back('\n');
        }
        pos = close + 1;
    }

    std::string out;
    out.reserve(plain.size());
    std::size_t run = 0;
    for (char c : plain) {
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) {
            out.push_back(c);
        }
    }
    return out;
}

bool is_mutter_only(std::string_view tool_calls_json) {
    const nlohmann::json calls = nlohmann::json::parse(tool_calls_json, nullptr, /*allow_exceptions=*/false);
    if (!calls.is_array() || calls.empty()) {
        return false;
    }
    for (const nlohmann::json& call : calls) {
        if (!call.is_object()) {
            return false;
        }
        const auto function = call.find("function");
        if (function == call.end() || !function->is_object()) {
            return false;
        }
        const auto name = function->find("name");
        if (name == function->end() || !name->is_string() ||
            name->get_ref<const std::string&>() != "mutter") {
            return false;
        }
    }
    return true;
}

}  // namespace orvane::util

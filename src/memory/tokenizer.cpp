#include "memory/tokenizer.h"

#include <fmt/format.h>
#include <oniguruma.h>
#include <utf8proc.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include "util/result.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace {

using json = nlohmann::json;
using Error = std::string;
using Chars = std::u32string;

// ---- Unicode helpers ------------------------------------------------------

Chars decode_utf8(std::string_view text) {
    return util::utf8_decode(text);
}

std::string encode_utf8(const Chars& chars) {
    return util::utf8_encode(chars);
}

void append_utf8(std::string& out, char32_t c) {
    util::utf8_append(out, c);
}

utf8proc_category_t category(char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// Unicode White_Space.
bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_other(char32_t c) {
    switch (category(c)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS:
            return true;
        default:
            return false;
    }
}

bool is_unicode_punctuation(char32_t c) {
    switch (category(c)) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
            return true;
        default:
            return false;
    }
}

bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

bool is_bert_punctuation(char32_t c) {
    return is_ascii_punctuation(c) || is_unicode_punctuation(c);
}

bool is_word_char(char32_t c) {
    return c == U'_' || util::is_letter_or_digit(c);
}

bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) ||
           (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

Chars lowercase(const Chars& in) {
    std::string out;
    out.reserve(in.size());
    for (char32_t c : in) {
        util::utf8_append_lower(out, c);
    }
    return decode_utf8(out);
}

util::Result<Chars, Error> unicode_form(const Chars& in, utf8proc_option_t options) {
    std::string utf8 = encode_utf8(in);
    if (utf8.empty()) {
        return Chars{};
    }
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                                      static_cast<utf8proc_ssize_t>(utf8.size()), &mapped,
                                      static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
    if (n < 0) {
        return std::unexpected(fmt::format("Unicode normalisation: {}", utf8proc_errmsg(n)));
    }
    Chars out =
        decode_utf8(std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n)));
    std::free(mapped);
    return out;
}

// NFD, then without the non-spacing marks.
util::Result<Chars, Error> strip_accents(const Chars& in) {
    auto decomposed = unicode_form(in, UTF8PROC_DECOMPOSE);
    if (!decomposed) {
        return decomposed;
    }
    std::erase_if(*decomposed, [](char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; });
    return decomposed;
}

// ---- regular expressions (Oniguruma) --------------------------------------

struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

class Regex {
public:
    static util::Result<std::shared_ptr<Regex>, Error> compile(const std::string& pattern) {
        static std::once_flag once;
        std::call_once(once, [] {
            OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
            onig_initialize(encodings, 1);
        });
        auto regex = std::shared_ptr<Regex>(new Regex());
        OnigErrorInfo info{};
        const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
        int rc = onig_new(&regex->regex_, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
        if (rc != ONIG_NORMAL) {
            OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(message, rc, &info);
            regex->regex_ = nullptr;
            return std::unexpected(
                fmt::format("regex {:?}: {}", pattern, reinterpret_cast<const char*>(message)));
        }
        return regex;
    }

    ~Regex() {
        if (regex_ != nullptr) {
            onig_free(regex_);
        }
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Every non-empty, non-overlapping match, left to right.
    util::Result<std::vector<ByteRange>, Error> find_all(std::string_view text) const {
        std::vector<ByteRange> found;
        OnigRegion* region = onig_region_new();
        const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
        const auto* end = begin + text.size();
        std::size_t start = 0;
        while (start <= text.size()) {
            int rc = onig_search(regex_, begin, end, begin + start, end, region, ONIG_OPTION_NONE);
            if (rc == ONIG_MISMATCH) {
                break;
            }
            if (rc < 0) {
                onig_region_free(region, 1);
                return std::unexpected(std::string("regex search failed"));
            }
            auto match_begin = static_cast<std::size_t>(region->beg[0]);
            auto match_end = static_cast<std::size_t>(region->end[0]);
            if (match_end == match_begin) {
                // An empty match splits nothing: step over one character.
                std::size_t step = 1;
                while (match_begin + step < text.size() &&
                       (static_cast<unsigned char>(text[match_begin + step]) & 0xC0) == 0x80) {
                    ++step;
                }
                start = match_begin + step;
                continue;
            }
            found.push_back({match_begin, match_end});
            start = match_end;
        }
        onig_region_free(region, 1);
        return found;
    }

private:
    Regex() = default;
    OnigRegex regex_ = nullptr;
};

// A "String" (literal) or "Regex" pattern of Replace and Split.
struct Pattern {
    std::string literal;
    std::shared_ptr<Regex> regex;

    util::Result<std::vector<ByteRange>, Error> find_all(std::string_view text) const {
        if (regex) {
            return regex->find_all(text);
        }
        std::vector<ByteRange> found;
        if (literal.empty()) {
            return found;
        }
        std::size_t at = 0;
        while ((at = text.find(literal, at)) != std::string_view::npos) {
            found.push_back({at, at + literal.size()});
            at += literal.size();
        }
        return found;
    }
};

util::Result<Pattern, Error> parse_pattern(const json& value, std::string_view owner) {
    if (!value.is_object() || value.size() != 1) {
        return std::unexpected(fmt::format("{} pattern must be {{\"String\"}} or {{\"Regex\"}}", owner));
    }
    if (auto it = value.find("String"); it != value.end() && it->is_string()) {
        return Pattern{it->get<std::string>(), nullptr};
    }
    if (auto it = value.find("Regex"); it != value.end() && it->is_string()) {
        auto regex = Regex::compile(it->get<std::string>());
        if (!regex) {
            return std::unexpected(fmt::format("{}: {}", owner, regex.error()));
        }
        return Pattern{{}, std::move(*regex)};
    }
    return std::unexpected(fmt::format("{} pattern must be {{\"String\"}} or {{\"Regex\"}}", owner));
}

// ---- reading the JSON -----------------------------------------------------

template <class T>
util::Result<T, Error> field(const json& object, std::string_view owner, const char* name,
                             std::optional<T> fallback = std::nullopt) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        if (fallback) {
            return *fallback;
        }
        return std::unexpected(fmt::format("{}: missing \"{}\"", owner, name));
    }
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return std::unexpected(fmt::format("{}: \"{}\" has the wrong type", owner, name));
    }
}

#define TOK_TRY(var, expr)                                       \
    auto var##_result = (expr);                                  \
    if (!var##_result) {                                         \
        return std::unexpected(std::move(var##_result.error())); \
    }                                                            \
    auto var = std::move(*var##_result)

// ---- normalisers ----------------------------------------------------------

struct BertNormalizer {
    bool clean_text = true;
    bool handle_chinese_chars = true;
    bool strip_accents = true;
    bool lowercase = true;
};
struct LowercaseNormalizer {};
struct StripAccentsNormalizer {};
struct UnicodeNormalizer {
    utf8proc_option_t options;
};
struct StripNormalizer {
    bool left = true;
    bool right = true;
};
struct ReplaceNormalizer {
    Pattern pattern;
    std::string content;
};
struct PrependNormalizer {
    Chars prepend;
};
using Normalizer = std::variant<BertNormalizer, LowercaseNormalizer, StripAccentsNormalizer,
                                UnicodeNormalizer, StripNormalizer, ReplaceNormalizer, PrependNormalizer>;

util::Result<void, Error> parse_normalizer(const json& value, std::vector<Normalizer>& out) {
    if (value.is_null()) {
        return {};
    }
    TOK_TRY(type, field<std::string>(value, "normalizer", "type"));
    const std::string owner = "normalizer " + type;
    if (type == "Sequence") {
        auto it = value.find("normalizers");
        if (it == value.end() || !it->is_array()) {
            return std::unexpected(owner + ": missing \"normalizers\"");
        }
        for (const json& inner : *it) {
            if (auto parsed = parse_normalizer(inner, out); !parsed) {
                return parsed;
            }
        }
        return {};
    }
    if (type == "BertNormalizer") {
        BertNormalizer bert;
        TOK_TRY(clean, field<bool>(value, owner, "clean_text", true));
        TOK_TRY(chinese, field<bool>(value, owner, "handle_chinese_chars", true));
        TOK_TRY(lower, field<bool>(value, owner, "lowercase", true));
        // Left unset, accents are stripped exactly when letters are lowered.
        TOK_TRY(accents, field<bool>(value, owner, "strip_accents", lower));
        bert.clean_text = clean;
        bert.handle_chinese_chars = chinese;
        bert.lowercase = lower;
        bert.strip_accents = accents;
        out.emplace_back(bert);
    } else if (type == "Lowercase") {
        out.emplace_back(LowercaseNormalizer{});
    } else if (type == "StripAccents") {
        out.emplace_back(StripAccentsNormalizer{});
    } else if (type == "NFD") {
        out.emplace_back(UnicodeNormalizer{UTF8PROC_DECOMPOSE});
    } else if (type == "NFKD") {
        out.emplace_back(
            UnicodeNormalizer{static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT)});
    } else if (type == "NFC") {
        out.emplace_back(UnicodeNormalizer{UTF8PROC_COMPOSE});
    } else if (type == "NFKC") {
        out.emplace_back(
            UnicodeNormalizer{static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_COMPAT)});
    } else if (type == "Strip") {
        TOK_TRY(left, field<bool>(value, owner, "strip_left", true));
        TOK_TRY(right, field<bool>(value, owner, "strip_right", true));
        out.emplace_back(StripNormalizer{left, right});
    } else if (type == "Replace") {
        auto pattern = value.find("pattern");
        if (pattern == value.end()) {
            return std::unexpected(owner + ": missing \"pattern\"");
        }
        TOK_TRY(parsed, parse_pattern(*pattern, owner));
        TOK_TRY(content, field<std::string>(value, owner, "content"));
        out.emplace_back(ReplaceNormalizer{std::move(parsed), std::move(content)});
    } else if (type == "Prepend") {
        TOK_TRY(prepend, field<std::string>(value, owner, "prepend"));
        out.emplace_back(PrependNormalizer{decode_utf8(prepend)});
    } else {
        return std::unexpected(fmt::format("unsupported normalizer {:?}", type));
    }
    return {};
}

util::Result<Chars, Error> apply_bert(const BertNormalizer& bert, Chars text) {
    if (bert.clean_text) {
        Chars cleaned;
        cleaned.reserve(text.size());
        for (char32_t c : text) {
            if (c == 0 || c == 0xFFFD) {
                continue;
            }
            bool control = c != U'\t' && c != U'\n' && c != U'\r' && is_other(c);
            if (control) {
                continue;
            }
            cleaned.push_back(is_whitespace(c) ? U' ' : c);
        }
        text = std::move(cleaned);
    }
    if (bert.handle_chinese_chars) {
        Chars spaced;
        spaced.reserve(text.size());
        for (char32_t c : text) {
            if (is_chinese_char(c)) {
                spaced.push_back(U' ');
                spaced.push_back(c);
                spaced.push_back(U' ');
            } else {
                spaced.push_back(c);
            }
        }
        text = std::move(spaced);
    }
    if (bert.strip_accents) {
        auto stripped = strip_accents(text);
        if (!stripped) {
            return stripped;
        }
        text = std::move(*stripped);
    }
    if (bert.lowercase) {
        text = lowercase(text);
    }
    return text;
}

// Replaces every match of `pattern` in `text`.
util::Result<Chars, Error> apply_replace(const ReplaceNormalizer& replace, const Chars& text) {
    std::string utf8 = encode_utf8(text);
    TOK_TRY(matches, replace.pattern.find_all(utf8));
    if (matches.empty()) {
        return text;
    }
    std::string out;
    std::size_t at = 0;
    for (const ByteRange& m : matches) {
        out.append(utf8, at, m.begin - at);
        out += replace.content;
        at = m.end;
    }
    out.append(utf8, at);
    return decode_utf8(out);
}

util::Result<Chars, Error> normalize(const std::vector<Normalizer>& normalizers, Chars text) {
    for (const Normalizer& normalizer : normalizers) {
        util::Result<Chars, Error> next = std::visit(
            [&](const auto& n) -> util::Result<Chars, Error> {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, BertNormalizer>) {
                    return apply_bert(n, std::move(text));
                } else if constexpr (std::is_same_v<N, LowercaseNormalizer>) {
                    return lowercase(text);
                } else if constexpr (std::is_same_v<N, StripAccentsNormalizer>) {
                    Chars out = text;
                    std::erase_if(out, [](char32_t c) { return category(c) == UTF8PROC_CATEGORY_MN; });
                    return out;
                } else if constexpr (std::is_same_v<N, UnicodeNormalizer>) {
                    return unicode_form(text, n.options);
                } else if constexpr (std::is_same_v<N, StripNormalizer>) {
                    std::size_t begin = 0;
                    std::size_t end = text.size();
                    while (n.left && begin < end && is_whitespace(text[begin])) {
                        ++begin;
                    }
                    while (n.right && end > begin && is_whitespace(text[end - 1])) {
                        --end;
                    }
                    return text.substr(begin, end - begin);
                } else if constexpr (std::is_same_v<N, ReplaceNormalizer>) {
                    return apply_replace(n, text);
                } else {
                    return text.empty() ? text : n.prepend + text;
                }
            },
            normalizer);
        if (!next) {
            return next;
        }
        text = std::move(*next);
    }
    return text;
}

// ---- pre-tokenisers -------------------------------------------------------

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct BertPreTokenizer {};
struct WhitespaceSplitPreTokenizer {};
struct WhitespacePreTokenizer {
    std::shared_ptr<Regex> regex;  // \w+|[^\w\s]+
};
struct SplitPreTokenizer {
    Pattern pattern;
    SplitBehavior behavior = SplitBehavior::Removed;
    bool invert = false;
};
struct PunctuationPreTokenizer {
    SplitBehavior behavior = SplitBehavior::Isolated;
};
struct DigitsPreTokenizer {
    bool individual = false;
};
using PreTokenizer = std::variant<BertPreTokenizer, WhitespaceSplitPreTokenizer, WhitespacePreTokenizer,
                                  SplitPreTokenizer, PunctuationPreTokenizer, DigitsPreTokenizer>;

util::Result<SplitBehavior, Error> parse_behavior(const json& value, std::string_view owner) {
    TOK_TRY(name, field<std::string>(value, owner, "behavior"));
    static const std::pair<std::string_view, SplitBehavior> kNames[] = {
        {"Removed", SplitBehavior::Removed},
        {"Isolated", SplitBehavior::Isolated},
        {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
        {"MergedWithNext", SplitBehavior::MergedWithNext},
        {"Contiguous", SplitBehavior::Contiguous},
    };
    for (const auto& [text, behavior] : kNames) {
        if (name == text) {
            return behavior;
        }
    }
    return std::unexpected(fmt::format("{}: unsupported behavior {:?}", owner, name));
}

util::Result<void, Error> parse_pre_tokenizer(const json& value, std::vector<PreTokenizer>& out) {
    if (value.is_null()) {
        return {};
    }
    TOK_TRY(type, field<std::string>(value, "pre_tokenizer", "type"));
    const std::string owner = "pre_tokenizer " + type;
    if (type == "Sequence") {
        auto it = value.find("pretokenizers");
        if (it == value.end() || !it->is_array()) {
            return std::unexpected(owner + ": missing \"pretokenizers\"");
        }
        for (const json& inner : *it) {
            if (auto parsed = parse_pre_tokenizer(inner, out); !parsed) {
                return parsed;
            }
        }
    } else if (type == "BertPreTokenizer") {
        out.emplace_back(BertPreTokenizer{});
    } else if (type == "WhitespaceSplit") {
        out.emplace_back(WhitespaceSplitPreTokenizer{});
    } else if (type == "Whitespace") {
        TOK_TRY(regex, Regex::compile(R"(\w+|[^\w\s]+)"));
        out.emplace_back(WhitespacePreTokenizer{std::move(regex)});
    } else if (type == "Split") {
        auto pattern = value.find("pattern");
        if (pattern == value.end()) {
            return std::unexpected(owner + ": missing \"pattern\"");
        }
        TOK_TRY(parsed, parse_pattern(*pattern, owner));
        TOK_TRY(behavior, parse_behavior(value, owner));
        TOK_TRY(invert, field<bool>(value, owner, "invert", false));
        out.emplace_back(SplitPreTokenizer{std::move(parsed), behavior, invert});
    } else if (type == "Punctuation") {
        SplitBehavior behavior = SplitBehavior::Isolated;
        if (value.contains("behavior")) {
            TOK_TRY(parsed, parse_behavior(value, owner));
            behavior = parsed;
        }
        out.emplace_back(PunctuationPreTokenizer{behavior});
    } else if (type == "Digits") {
        TOK_TRY(individual, field<bool>(value, owner, "individual_digits", false));
        out.emplace_back(DigitsPreTokenizer{individual});
    } else {
        return std::unexpected(fmt::format("unsupported pre_tokenizer {:?}", type));
    }
    return {};
}

struct Span {
    std::size_t begin;
    std::size_t end;
    bool is_match;
};

// Cuts `piece` at the marked spans as the behaviour says; empty pieces go.
void split_by(const Chars& piece, std::vector<Span> spans, SplitBehavior behavior, std::vector<Chars>& out) {
    std::vector<Span> merged;
    switch (behavior) {
        case SplitBehavior::Removed:
            std::erase_if(spans, [](const Span& s) { return s.is_match; });
            merged = std::move(spans);
            break;
        case SplitBehavior::Isolated:
            merged = std::move(spans);
            break;
        case SplitBehavior::MergedWithPrevious: {
            bool previous_match = false;
            for (const Span& s : spans) {
                if (s.is_match && !previous_match && !merged.empty()) {
                    merged.back().end = s.end;
                } else {
                    merged.push_back(s);
                }
                previous_match = s.is_match;
            }
            break;
        }
        case SplitBehavior::MergedWithNext: {
            bool previous_match = false;
            for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                if (it->is_match && !previous_match && !merged.empty()) {
                    merged.back().begin = it->begin;
                } else {
                    merged.push_back(*it);
                }
                previous_match = it->is_match;
            }
            std::reverse(merged.begin(), merged.end());
            break;
        }
        case SplitBehavior::Contiguous: {
            bool previous_match = false;
            for (const Span& s : spans) {
                if (s.is_match && previous_match && !merged.empty()) {
                    merged.back().end = s.end;
                } else {
                    merged.push_back(s);
                }
                previous_match = s.is_match;
            }
            break;
        }
    }
    for (const Span& s : merged) {
        if (s.end > s.begin) {
            out.push_back(piece.substr(s.begin, s.end - s.begin));
        }
    }
}

// Spans covering `piece`, each character marked by `matches`, runs of equal
// marks kept apart per character (as a per-character split does).
template <class Pred>
std::vector<Span> char_spans(const Chars& piece, Pred matches) {
    std::vector<Span> spans;
    std::size_t run = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (matches(piece[i])) {
            if (i > run) {
                spans.push_back({run, i, false});
            }
            spans.push_back({i, i + 1, true});
            run = i + 1;
        }
    }
    if (run < piece.size()) {
        spans.push_back({run, piece.size(), false});
    }
    return spans;
}

// Match spans of a pattern over `piece`, in characters.
util::Result<std::vector<Span>, Error> pattern_spans(const Chars& piece, const Pattern& pattern,
                                                     bool invert) {
    std::string utf8;
    std::vector<std::size_t> char_at_byte;  // byte offset -> character index
    char_at_byte.reserve(piece.size() * 3 + 1);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        append_utf8(utf8, piece[i]);
        char_at_byte.resize(utf8.size(), i);
    }
    char_at_byte.push_back(piece.size());
    TOK_TRY(matches, pattern.find_all(utf8));
    std::vector<Span> spans;
    std::size_t at = 0;
    for (const ByteRange& m : matches) {
        std::size_t begin = char_at_byte[m.begin];
        std::size_t end = char_at_byte[m.end];
        if (begin > at) {
            spans.push_back({at, begin, invert});
        }
        spans.push_back({begin, end, !invert});
        at = end;
    }
    if (at < piece.size()) {
        spans.push_back({at, piece.size(), invert});
    }
    return spans;
}

util::Result<std::vector<Chars>, Error> pre_tokenize(const std::vector<PreTokenizer>& steps, Chars text) {
    std::vector<Chars> pieces;
    if (!text.empty()) {
        pieces.push_back(std::move(text));
    }
    for (const PreTokenizer& step : steps) {
        std::vector<Chars> next;
        for (const Chars& piece : pieces) {
            util::Result<void, Error> done = std::visit(
                [&](const auto& p) -> util::Result<void, Error> {
                    using P = std::decay_t<decltype(p)>;
                    if constexpr (std::is_same_v<P, BertPreTokenizer>) {
                        std::vector<Chars> words;
                        split_by(piece, char_spans(piece, is_whitespace), SplitBehavior::Removed, words);
                        for (const Chars& word : words) {
                            split_by(word, char_spans(word, is_bert_punctuation), SplitBehavior::Isolated,
                                     next);
                        }
                    } else if constexpr (std::is_same_v<P, WhitespaceSplitPreTokenizer>) {
                        split_by(piece, char_spans(piece, is_whitespace), SplitBehavior::Removed, next);
                    } else if constexpr (std::is_same_v<P, WhitespacePreTokenizer>) {
                        TOK_TRY(spans, pattern_spans(piece, Pattern{{}, p.regex}, true));
                        split_by(piece, std::move(spans), SplitBehavior::Removed, next);
                    } else if constexpr (std::is_same_v<P, SplitPreTokenizer>) {
                        TOK_TRY(spans, pattern_spans(piece, p.pattern, p.invert));
                        split_by(piece, std::move(spans), p.behavior, next);
                    } else if constexpr (std::is_same_v<P, PunctuationPreTokenizer>) {
                        split_by(piece, char_spans(piece, is_bert_punctuation), p.behavior, next);
                    } else {
                        auto digit = [](char32_t c) { return category(c) == UTF8PROC_CATEGORY_ND; };
                        if (p.individual) {
                            split_by(piece, char_spans(piece, digit), SplitBehavior::Isolated, next);
                        } else {
                            auto spans = char_spans(piece, digit);
                            split_by(piece, std::move(spans), SplitBehavior::Contiguous, next);
                        }
                    }
                    return {};
                },
                step);
            if (!done) {
                return std::unexpected(std::move(done.error()));
            }
        }
        pieces = std::move(next);
    }
    return pieces;
}

// ---- the rest of the file -------------------------------------------------

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

struct AddedToken {
    std::string content;
    std::uint32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
};

enum class Direction { Right, Left };

struct Truncation {
    std::size_t max_length = 0;
    Direction direction = Direction::Right;
};

struct Padding {
    std::optional<std::size_t> fixed;  // none: the encoding's own length ("BatchLongest")
    std::size_t multiple_of = 0;
    Direction direction = Direction::Right;
    std::uint32_t pad_id = 0;
};

// A template piece: a special token's ids, or the sequence itself.
struct TemplatePiece {
    bool is_sequence = false;
    std::vector<std::uint32_t> ids;
};

util::Result<Direction, Error> parse_direction(const json& value, std::string_view owner) {
    TOK_TRY(name, field<std::string>(value, owner, "direction", std::string("Right")));
    if (name == "Right") {
        return Direction::Right;
    }
    if (name == "Left") {
        return Direction::Left;
    }
    return std::unexpected(fmt::format("{}: unsupported direction {:?}", owner, name));
}

struct Segment {
    bool is_token = false;
    std::uint32_t id = 0;
    std::string text;
};

// Cuts the added tokens out of `text`, leftmost first and, at one position,
// the longest token.
void split_added(const std::string& text, const std::vector<AddedToken>& tokens, std::vector<Segment>& out) {
    if (tokens.empty()) {
        if (!text.empty()) {
            out.push_back({false, 0, text});
        }
        return;
    }
    auto char_before = [&](std::size_t at) -> std::optional<char32_t> {
        if (at == 0) {
            return std::nullopt;
        }
        std::size_t begin = at - 1;
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) {
            --begin;
        }
        Chars c = decode_utf8(std::string_view(text).substr(begin, at - begin));
        return c.empty() ? std::nullopt : std::optional<char32_t>(c.front());
    };
    auto char_after = [&](std::size_t at) -> std::optional<char32_t> {
        if (at >= text.size()) {
            return std::nullopt;
        }
        std::size_t end = at + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
        Chars c = decode_utf8(std::string_view(text).substr(at, end - at));
        return c.empty() ? std::nullopt : std::optional<char32_t>(c.front());
    };
    std::size_t plain_from = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const AddedToken* best = nullptr;
        for (const AddedToken& token : tokens) {
            if (token.content.empty() || (best != nullptr && token.content.size() <= best->content.size())) {
                continue;
            }
            if (text.compare(at, token.content.size(), token.content) != 0) {
                continue;
            }
            if (token.single_word) {
                auto before = char_before(at);
                auto after = char_after(at + token.content.size());
                if ((before && is_word_char(*before)) || (after && is_word_char(*after))) {
                    continue;
                }
            }
            best = &token;
        }
        if (best == nullptr) {
            ++at;
            continue;
        }
        std::size_t begin = at;
        std::size_t end = at + best->content.size();
        if (best->lstrip) {
            while (begin > plain_from) {
                auto c = char_before(begin);
                if (!c || !is_whitespace(*c)) {
                    break;
                }
                std::string tmp;
                append_utf8(tmp, *c);
                begin -= tmp.size();
            }
        }
        if (best->rstrip) {
            while (end < text.size()) {
                auto c = char_after(end);
                if (!c || !is_whitespace(*c)) {
                    break;
                }
                std::string tmp;
                append_utf8(tmp, *c);
                end += tmp.size();
            }
        }
        if (begin > plain_from) {
            out.push_back({false, 0, text.substr(plain_from, begin - plain_from)});
        }
        out.push_back({true, best->id, {}});
        plain_from = end;
        at = end;
    }
    if (plain_from < text.size()) {
        out.push_back({false, 0, text.substr(plain_from)});
    }
}

}  // namespace

struct Tokenizer::Impl {
    std::vector<Normalizer> normalizers;
    std::vector<PreTokenizer> pre_tokenizers;
    Vocab vocab;
    std::uint32_t unk_id = 0;
    std::string subword_prefix = "##";
    std::size_t max_input_chars_per_word = 100;
    std::vector<AddedToken> raw_tokens;         // matched in the text as given
    std::vector<AddedToken> normalized_tokens;  // matched after normalisation
    std::vector<TemplatePiece> single_template;
    std::size_t special_count = 0;
    std::optional<Truncation> truncation;
    std::optional<Padding> padding;

    util::Result<void, Error> word_piece(const Chars& word, std::vector<std::uint32_t>& ids) const;
    util::Result<void, Error> encode_plain(const std::string& text, std::vector<std::uint32_t>& ids) const;
};

util::Result<void, Error> Tokenizer::Impl::word_piece(const Chars& word,
                                                      std::vector<std::uint32_t>& ids) const {
    if (word.size() > max_input_chars_per_word) {
        ids.push_back(unk_id);
        return {};
    }
    std::string utf8 = encode_utf8(word);
    // Byte offset of each character start, and the end.
    std::vector<std::size_t> bounds;
    bounds.reserve(word.size() + 1);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            bounds.push_back(i);
        }
    }
    bounds.push_back(utf8.size());
    const std::size_t first_id = ids.size();
    std::string candidate;
    std::size_t start = 0;  // index into bounds
    while (start + 1 < bounds.size()) {
        std::size_t end = bounds.size() - 1;
        std::optional<std::uint32_t> found;
        while (end > start) {
            std::string_view piece =
                std::string_view(utf8).substr(bounds[start], bounds[end] - bounds[start]);
            std::string_view key = piece;
            if (start > 0) {
                candidate.assign(subword_prefix);
                candidate.append(piece);
                key = candidate;
            }
            if (auto it = vocab.find(key); it != vocab.end()) {
                found = it->second;
                break;
            }
            --end;
        }
        if (!found) {
            ids.resize(first_id);
            ids.push_back(unk_id);
            return {};
        }
        ids.push_back(*found);
        start = end;
    }
    return {};
}

util::Result<void, Error> Tokenizer::Impl::encode_plain(const std::string& text,
                                                        std::vector<std::uint32_t>& ids) const {
    TOK_TRY(normalized, normalize(normalizers, decode_utf8(text)));
    std::vector<Segment> segments;
    split_added(encode_utf8(normalized), normalized_tokens, segments);
    for (const Segment& segment : segments) {
        if (segment.is_token) {
            ids.push_back(segment.id);
            continue;
        }
        TOK_TRY(words, pre_tokenize(pre_tokenizers, decode_utf8(segment.text)));
        for (const Chars& word : words) {
            if (auto done = word_piece(word, ids); !done) {
                return done;
            }
        }
    }
    return {};
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

bool Tokenizer::truncates() const {
    return impl_->truncation.has_value();
}

util::Result<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
    json root;
    try {
        root = json::parse(json_text);
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("JSON: {}", e.what()));
    }
    if (!root.is_object()) {
        return std::unexpected(std::string("JSON: not an object"));
    }
    auto impl = std::make_unique<Impl>();
    const json null_value;
    auto member = [&](const char* name) -> const json& {
        auto it = root.find(name);
        return it == root.end() ? null_value : *it;
    };

    // The model.
    const json& model = member("model");
    if (!model.is_object()) {
        return std::unexpected(std::string("missing \"model\""));
    }
    TOK_TRY(model_type, field<std::string>(model, "model", "type", std::string("WordPiece")));
    if (model_type != "WordPiece") {
        return std::unexpected(fmt::format("unsupported model {:?}", model_type));
    }
    auto vocab = model.find("vocab");
    if (vocab == model.end() || !vocab->is_object() || vocab->empty()) {
        return std::unexpected(std::string("model WordPiece: missing \"vocab\""));
    }
    for (const auto& [token, id] : vocab->items()) {
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) {
            return std::unexpected(fmt::format("model WordPiece: bad id of {:?}", token));
        }
        impl->vocab.emplace(token, id.get<std::uint32_t>());
    }
    TOK_TRY(unk, field<std::string>(model, "model WordPiece", "unk_token", std::string("[UNK]")));
    auto unk_it = impl->vocab.find(unk);
    if (unk_it == impl->vocab.end()) {
        return std::unexpected(fmt::format("model WordPiece: unk_token {:?} is not in the vocabulary", unk));
    }
    impl->unk_id = unk_it->second;
    TOK_TRY(prefix,
            field<std::string>(model, "model WordPiece", "continuing_subword_prefix", std::string("##")));
    impl->subword_prefix = std::move(prefix);
    TOK_TRY(max_chars,
            field<std::size_t>(model, "model WordPiece", "max_input_chars_per_word", std::size_t{100}));
    impl->max_input_chars_per_word = max_chars;

    ORVANE_TRY(normalizers_read, parse_normalizer(member("normalizer"), impl->normalizers));
    ORVANE_TRY(pre_tokenizers_read, parse_pre_tokenizer(member("pre_tokenizer"), impl->pre_tokenizers));

    // Added tokens: the ones marked "normalized" are matched in normalised
    // text, so their own text is normalised too.
    const json& added = member("added_tokens");
    if (!added.is_null() && !added.is_array()) {
        return std::unexpected(std::string("added_tokens: not a list"));
    }
    for (const json& entry : added.is_array() ? added : json::array()) {
        if (!entry.is_object()) {
            return std::unexpected(std::string("added_tokens: entry is not an object"));
        }
        TOK_TRY(id, field<std::uint32_t>(entry, "added_tokens", "id"));
        TOK_TRY(content, field<std::string>(entry, "added_tokens", "content"));
        TOK_TRY(single_word, field<bool>(entry, "added_tokens", "single_word", false));
        TOK_TRY(lstrip, field<bool>(entry, "added_tokens", "lstrip", false));
        TOK_TRY(rstrip, field<bool>(entry, "added_tokens", "rstrip", false));
        TOK_TRY(special, field<bool>(entry, "added_tokens", "special", false));
        TOK_TRY(normalized, field<bool>(entry, "added_tokens", "normalized", !special));
        AddedToken token{content, id, single_word, lstrip, rstrip};
        if (normalized && !impl->normalizers.empty()) {
            TOK_TRY(form, normalize(impl->normalizers, decode_utf8(content)));
            token.content = encode_utf8(form);
        }
        (normalized ? impl->normalized_tokens : impl->raw_tokens).push_back(std::move(token));
    }

    // The post-processor (the single-sequence template only).
    const json& post = member("post_processor");
    if (!post.is_null()) {
        TOK_TRY(type, field<std::string>(post, "post_processor", "type"));
        if (type == "BertProcessing") {
            auto read_pair = [&](const char* name) -> util::Result<std::uint32_t, Error> {
                auto it = post.find(name);
                if (it == post.end() || !it->is_array() || it->size() != 2 ||
                    !(*it)[1].is_number_unsigned()) {
                    return std::unexpected(fmt::format("post_processor BertProcessing: bad \"{}\"", name));
                }
                return (*it)[1].get<std::uint32_t>();
            };
            TOK_TRY(cls, read_pair("cls"));
            TOK_TRY(sep, read_pair("sep"));
            impl->single_template = {{false, {cls}}, {true, {}}, {false, {sep}}};
        } else if (type == "TemplateProcessing") {
            auto single = post.find("single");
            auto specials = post.find("special_tokens");
            if (single == post.end() || !single->is_array()) {
                return std::unexpected(std::string("post_processor TemplateProcessing: missing \"single\""));
            }
            for (const json& piece : *single) {
                if (auto seq = piece.find("Sequence"); piece.is_object() && seq != piece.end()) {
                    TOK_TRY(seq_id, field<std::string>(*seq, "post_processor TemplateProcessing", "id"));
                    if (seq_id != "A") {
                        return std::unexpected(fmt::format(
                            "post_processor TemplateProcessing: sequence {:?} in \"single\"", seq_id));
                    }
                    impl->single_template.push_back({true, {}});
                } else if (auto tok = piece.find("SpecialToken"); piece.is_object() && tok != piece.end()) {
                    TOK_TRY(name, field<std::string>(*tok, "post_processor TemplateProcessing", "id"));
                    const json* entry = nullptr;
                    if (specials != post.end() && specials->is_object()) {
                        if (auto it = specials->find(name); it != specials->end()) {
                            entry = &*it;
                        }
                    }
                    if (entry == nullptr) {
                        return std::unexpected(fmt::format(
                            "post_processor TemplateProcessing: unknown special token {:?}", name));
                    }
                    TOK_TRY(ids, field<std::vector<std::uint32_t>>(
                                     *entry, "post_processor TemplateProcessing", "ids"));
                    impl->single_template.push_back({false, std::move(ids)});
                } else {
                    return std::unexpected(
                        std::string("post_processor TemplateProcessing: bad piece in \"single\""));
                }
            }
        } else {
            return std::unexpected(fmt::format("unsupported post_processor {:?}", type));
        }
    } else {
        impl->single_template = {{true, {}}};
    }
    for (const TemplatePiece& piece : impl->single_template) {
        impl->special_count += piece.ids.size();
    }

    const json& truncation = member("truncation");
    if (!truncation.is_null()) {
        TOK_TRY(max_length, field<std::size_t>(truncation, "truncation", "max_length"));
        TOK_TRY(strategy,
                field<std::string>(truncation, "truncation", "strategy", std::string("LongestFirst")));
        if (strategy != "LongestFirst" && strategy != "OnlyFirst") {
            return std::unexpected(fmt::format("truncation: unsupported strategy {:?}", strategy));
        }
        TOK_TRY(direction, parse_direction(truncation, "truncation"));
        if (max_length < impl->special_count) {
            return std::unexpected(fmt::format("truncation: max_length {} is below the {} special tokens",
                                               max_length, impl->special_count));
        }
        impl->truncation = Truncation{max_length, direction};
    }

    const json& padding = member("padding");
    if (!padding.is_null()) {
        Padding pad;
        auto strategy = padding.find("strategy");
        if (strategy == padding.end() || (strategy->is_string() && *strategy == "BatchLongest")) {
            // the encoding's own length
        } else if (strategy->is_object() && strategy->contains("Fixed") &&
                   (*strategy)["Fixed"].is_number_unsigned()) {
            pad.fixed = (*strategy)["Fixed"].get<std::size_t>();
        } else {
            return std::unexpected(fmt::format("padding: unsupported strategy {}", strategy->dump()));
        }
        TOK_TRY(direction, parse_direction(padding, "padding"));
        TOK_TRY(multiple, field<std::size_t>(padding, "padding", "pad_to_multiple_of", std::size_t{0}));
        TOK_TRY(pad_id, field<std::uint32_t>(padding, "padding", "pad_id", std::uint32_t{0}));
        pad.direction = direction;
        pad.multiple_of = multiple;
        pad.pad_id = pad_id;
        impl->padding = pad;
    }
    return Tokenizer(std::move(impl));
}

util::Result<Encoding, std::string> Tokenizer::encode(std::string_view text,
                                                      std::size_t fallback_max_length) const {
    const Impl& t = *impl_;
    std::vector<std::uint32_t> sequence;
    std::vector<Segment> segments;
    split_added(std::string(text), t.raw_tokens, segments);
    for (const Segment& segment : segments) {
        if (segment.is_token) {
            sequence.push_back(segment.id);
        } else if (auto done = t.encode_plain(segment.text, sequence); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }

    std::optional<Truncation> cut = t.truncation;
    if (!cut && fallback_max_length > 0) {
        cut = Truncation{std::max(fallback_max_length, t.special_count), Direction::Right};
    }
    if (cut) {
        std::size_t keep = cut->max_length - t.special_count;
        if (sequence.size() > keep) {
            if (cut->direction == Direction::Right) {
                sequence.resize(keep);
            } else {
                sequence.erase(sequence.begin(), sequence.end() - static_cast<std::ptrdiff_t>(keep));
            }
        }
    }

    Encoding encoding;
    encoding.ids.reserve(sequence.size() + t.special_count);
    for (const TemplatePiece& piece : t.single_template) {
        if (piece.is_sequence) {
            encoding.ids.insert(encoding.ids.end(), sequence.begin(), sequence.end());
        } else {
            encoding.ids.insert(encoding.ids.end(), piece.ids.begin(), piece.ids.end());
        }
    }
    encoding.attention_mask.assign(encoding.ids.size(), 1);

    if (t.padding) {
        std::size_t target = t.padding->fixed.value_or(encoding.ids.size());
        if (t.padding->multiple_of > 0 && target % t.padding->multiple_of != 0) {
            target += t.padding->multiple_of - target % t.padding->multiple_of;
        }
        if (target > encoding.ids.size()) {
            std::size_t extra = target - encoding.ids.size();
            if (t.padding->direction == Direction::Right) {
                encoding.ids.insert(encoding.ids.end(), extra, t.padding->pad_id);
                encoding.attention_mask.insert(encoding.attention_mask.end(), extra, 0);
            } else {
                encoding.ids.insert(encoding.ids.begin(), extra, t.padding->pad_id);
                encoding.attention_mask.insert(encoding.attention_mask.begin(), extra, 0);
            }
        }
    }
    return encoding;
}

}  // namespace orvane::memory

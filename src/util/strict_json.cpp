#include "util/strict_json.h"
#include "util/result.h"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvane::util::strict_json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Walks the text for nlohmann's lexer and remembers how far it has read, so
// each SAX event knows the byte offset it happened at.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* at, const char* base, std::size_t* consumed)
        : at_(at), base_(base), consumed_(consumed) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        if (consumed_ != nullptr) {
            *consumed_ = static_cast<std::size_t>(at_ - base_);
        }
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_ = nullptr;
    const char* base_ = nullptr;
    std::size_t* consumed_ = nullptr;
};

class TreeBuilder {
public:
    using json = nlohmann::json;

    TreeBuilder(const char* text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

    bool null() { return scalar(Node{.kind = Node::Kind::Null}); }
    bool boolean(bool value) { return scalar(Node{.kind = Node::Kind::Boolean, .boolean = value}); }
    bool number_integer(json::number_integer_t value) {
        return number(Node{.kind = Node::Kind::Integer, .integer = value});
    }
    bool number_unsigned(json::number_unsigned_t value) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return number(Node{.kind = Node::Kind::Integer, .integer = static_cast<std::int64_t>(value)});
        }
        return number(Node{.kind = Node::Kind::Unsigned, .unsigned_ = value});
    }
    bool number_float(json::number_float_t value, const json::string_t& spelling) {
        return number(Node{.kind = Node::Kind::Float, .number = value, .text = spelling});
    }
    bool string(json::string_t& value) {
        return scalar(Node{.kind = Node::Kind::String, .text = std::move(value)});
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(json::string_t& key) {
        Node& object = *stack_.back();
        object.members.push_back(Member{.key = std::move(key), .key_pos = *consumed_});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        // keeps what follows the position, which the document then places.
        std::string_view what = ex.what();
        if (auto column = what.find("column "); column != std::string_view::npos) {
            if (auto colon = what.find(": ", column); colon != std::string_view::npos) {
                what.remove_prefix(colon + 2);
            }
        } else if (auto cut = what.find("] "); cut != std::string_view::npos) {
            what.remove_prefix(cut + 2);
        }
        if (error_.empty()) {
            error_pos_ = position == 0 ? 0 : position - 1;
        }
        return fail(std::string(what));
    }

    Node& root() { return root_; }
    const std::string& error() const { return error_; }
    // The byte at which a syntax error was found; none for other errors.
    std::optional<std::size_t> error_pos() const { return error_pos_; }

private:
    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    // Where the next value goes: the root, the open array, or the member
    // whose key was read last.
    Node* slot() {
        if (stack_.empty()) {
            return &root_;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.emplace_back();
            return &parent.items.back();
        }
        return &parent.members.back().value;
    }

    // The lexer reads one character past a number to see where it ends.
    bool number(Node node) {
        std::size_t pos = *consumed_;
        if (pos > 0 && std::string_view("0123456789+-.eE").find(text_[pos - 1]) == std::string_view::npos) {
            --pos;
        }
        return scalar(std::move(node), pos);
    }

    bool scalar(Node node) { return scalar(std::move(node), *consumed_); }

    bool scalar(Node node, std::size_t pos) {
        node.pos = pos;
        node.end = node.pos;
        *slot() = std::move(node);
        return true;
    }

    bool open(Node::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
        }
        Node* node = slot();
        node->kind = kind;
        node->pos = *consumed_;
        // Children are appended only to the innermost open container, so the
        // pointers kept here stay valid until that container closes.
        stack_.push_back(node);
        return true;
    }

    bool close() {
        stack_.back()->end = *consumed_;
        stack_.pop_back();
        return true;
    }

    const char* text_;
    const std::size_t* consumed_;
    Node root_;
    std::vector<Node*> stack_;
    std::string error_;
    std::optional<std::size_t> error_pos_;
};

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Boolean:
            return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
        case Node::Kind::Integer:
            return fmt::format("integer `{}`", node.integer);
        case Node::Kind::Unsigned:
            return fmt::format("integer `{}`", node.unsigned_);
        case Node::Kind::Float:
            return fmt::format("floating point `{}`", node.text);
        case Node::Kind::String:
            return fmt::format("string \"{}\"", node.text);
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

}  // namespace

Result<Document, std::string> Document::parse(std::string_view text) {
    Document doc;
    doc.text_.assign(text);
    std::size_t consumed = 0;
    const char* base = doc.text_.data();
    TreeBuilder builder(base, &consumed);
    CountingIterator first(base, base, &consumed);
    CountingIterator last(base + doc.text_.size(), base, nullptr);
    const bool ok = nlohmann::json::sax_parse(first, last, &builder);
    if (!ok) {
        std::string message = builder.error().empty() ? std::string("malformed JSON") : builder.error();
        return std::unexpected(doc.error("", message, builder.error_pos().value_or(consumed)));
    }
    doc.root_ = std::move(builder.root());
    return doc;
}

std::string Document::error(std::string_view path, std::string_view message, std::size_t pos) const {
    pos = std::min(pos, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = pos - line_start;
    if (path.empty()) {
        return fmt::format("{} at line {} column {}", message, line, column);
    }
    return fmt::format("{}: {} at line {} column {}", path, message, line, column);
}

std::string Document::type_error(std::string_view path, const Node& node, std::string_view expected) const {
    return error(path, fmt::format("invalid type: {}, expected {}", describe(node), expected), node.pos);
}

std::string join_path(std::string_view path, std::string_view field) {
    if (path.empty()) {
        return std::string(field);
    }
    return fmt::format("{}.{}", path, field);
}

std::string index_path(std::string_view path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

Read read_string(const Document& doc, const Node& node, std::string_view path, std::string& out) {
    if (node.kind != Node::Kind::String) {
        return std::unexpected(doc.type_error(path, node, "a string"));
    }
    out = node.text;
    return {};
}

Read read_bool(const Document& doc, const Node& node, std::string_view path, bool& out) {
    if (node.kind != Node::Kind::Boolean) {
        return std::unexpected(doc.type_error(path, node, "a boolean"));
    }
    out = node.boolean;
    return {};
}

Read read_integer(const Document& doc, const Node& node, std::string_view path, std::int64_t min,
                  std::int64_t max, std::int64_t& out) {
    return read_integer(doc, node, path, min, max, fmt::format("an integer from {} to {}", min, max), out);
}

Read read_integer(const Document& doc, const Node& node, std::string_view path, std::int64_t min,
                  std::int64_t max, std::string_view expected, std::int64_t& out) {
    if (node.kind == Node::Kind::Unsigned) {
        return std::unexpected(doc.error(
            path, fmt::format("invalid value: {}, expected {}", describe(node), expected), node.pos));
    }
    if (node.kind != Node::Kind::Integer) {
        return std::unexpected(doc.type_error(path, node, expected));
    }
    if (node.integer < min || node.integer > max) {
        return std::unexpected(doc.error(
            path, fmt::format("invalid value: {}, expected {}", describe(node), expected), node.pos));
    }
    out = node.integer;
    return {};
}

Read read_i64(const Document& doc, const Node& node, std::string_view path, std::int64_t& out) {
    return read_integer(doc, node, path, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), "an i64", out);
}

Read read_u64(const Document& doc, const Node& node, std::string_view path, std::uint64_t& out) {
    if (node.kind == Node::Kind::Unsigned) {
        out = node.unsigned_;
        return {};
    }
    std::int64_t value = 0;
    if (auto ok = read_integer(doc, node, path, 0, std::numeric_limits<std::int64_t>::max(), "a u64", value);
        !ok) {
        return ok;
    }
    out = static_cast<std::uint64_t>(value);
    return {};
}

Read read_u32(const Document& doc, const Node& node, std::string_view path, std::uint32_t& out) {
    std::int64_t value = 0;
    if (auto ok = read_integer(doc, node, path, 0, std::numeric_limits<std::uint32_t>::max(), "a u32", value);
        !ok) {
        return ok;
    }
    out = static_cast<std::uint32_t>(value);
    return {};
}

Read read_u8(const Document& doc, const Node& node, std::string_view path, std::uint8_t& out) {
    std::int64_t value = 0;
    if (auto ok = read_integer(doc, node, path, 0, 255, "a u8", value); !ok) {
        return ok;
    }
    out = static_cast<std::uint8_t>(value);
    return {};
}

Read read_f64(const Document& doc, const Node& node, std::string_view path, double& out) {
    switch (node.kind) {
        case Node::Kind::Integer:
            out = static_cast<double>(node.integer);
            return {};
        case Node::Kind::Unsigned:
            out = static_cast<double>(node.unsigned_);
            return {};
        case Node::Kind::Float:
            out = node.number;
            return {};
        default:
            return std::unexpected(doc.type_error(path, node, "a number"));
    }
}

Read read_f32(const Document& doc, const Node& node, std::string_view path, float& out) {
    double value = 0;
    if (auto ok = read_f64(doc, node, path, value); !ok) {
        return ok;
    }
    out = static_cast<float>(value);
    return {};
}

Read read_string_list(const Document& doc, const Node& node, std::string_view path,
                      std::vector<std::string>& out) {
    return read_list(doc, node, path, out,
                     [&](const Node& item, const std::string& item_path, std::string& value) {
                         return read_string(doc, item, item_path, value);
                     });
}

namespace {

template <typename T, typename Reader>
Field scalar_field(const Document& doc, std::string_view name, Need need, T& out, Reader reader) {
    return {name, need == Need::Required,
            [&doc, &out, reader](const Node& v, const std::string& p) { return reader(doc, v, p, out); }};
}

}  // namespace

Field string_field(const Document& doc, std::string_view name, Need need, std::string& out) {
    return scalar_field(doc, name, need, out, read_string);
}

Field bool_field(const Document& doc, std::string_view name, Need need, bool& out) {
    return scalar_field(doc, name, need, out, read_bool);
}

Field i64_field(const Document& doc, std::string_view name, Need need, std::int64_t& out) {
    return scalar_field(doc, name, need, out, read_i64);
}

Field f32_field(const Document& doc, std::string_view name, Need need, float& out) {
    return scalar_field(doc, name, need, out, read_f32);
}

Field f64_field(const Document& doc, std::string_view name, Need need, double& out) {
    return scalar_field(doc, name, need, out, read_f64);
}

Read read_record(const Document& doc, const Node& node, std::string_view path, std::string_view record,
                 std::initializer_list<Field> fields) {
    return read_record(doc, node, path, record, std::span<const Field>(fields.begin(), fields.size()));
}

Read read_record(const Document& doc, const Node& node, std::string_view path, std::string_view record,
                 std::span<const Field> fields) {
    const std::size_t count = fields.size();
    if (node.kind == Node::Kind::Object) {
        std::vector<bool> seen(count, false);
        for (const Member& member : node.members) {
            const auto field = std::find_if(fields.begin(), fields.end(),
                                            [&](const Field& f) { return f.name == member.key; });
            if (field == fields.end()) {
                continue;
            }
            const auto index = static_cast<std::size_t>(field - fields.begin());
            if (seen[index]) {
                return std::unexpected(
                    doc.error(path, fmt::format("duplicate field `{}`", member.key), member.key_pos));
            }
            seen[index] = true;
            if (auto ok = field->read(member.value, join_path(path, member.key)); !ok) {
                return ok;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Field& field = fields.begin()[i];
            if (field.required && !seen[i]) {
                return std::unexpected(
                    doc.error(path, fmt::format("missing field `{}`", field.name), node.end));
            }
        }
        return {};
    }
    if (node.kind == Node::Kind::Array) {
        const std::size_t given = node.items.size();
        if (given > count) {
            return std::unexpected(doc.error(
                path, fmt::format("invalid length {}, expected {} with {} elements", given, record, count),
                node.end));
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Field& field = fields.begin()[i];
            if (i < given) {
                if (auto ok = field.read(node.items[i], join_path(path, field.name)); !ok) {
                    return ok;
                }
            } else if (field.required) {
                return std::unexpected(doc.error(
                    path,
                    fmt::format("invalid length {}, expected {} with {} elements", given, record, count),
                    node.end));
            }
        }
        return {};
    }
    return std::unexpected(doc.type_error(path, node, record));
}

Read read_map(const Document& doc, const Node& node, std::string_view path,
              const std::function<Read(const std::string& key, const Node&, const std::string&)>& value) {
    if (node.kind != Node::Kind::Object) {
        return std::unexpected(doc.type_error(path, node, "a map"));
    }
    for (const Member& member : node.members) {
        if (auto ok = value(member.key, member.value, join_path(path, member.key)); !ok) {
            return ok;
        }
    }
    return {};
}

void stop_on_broken_builtin(const std::string& message) {
    spdlog::critical("[character] {}", message);
    spdlog::shutdown();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

}  // namespace orvane::util::strict_json

#pragma once
// A strict reader for fixed-shape JSON records (persona documents, clip
// scenes, stored meta records, the face sidecar's replies).
//
// nlohmann keeps the last of two equal keys without a word and loses the
// position of every value; the records here must refuse a repeated field and
// say where a bad value sits. So the text is first read into a small tree that
// keeps every member (repeats included) with its byte offset, and the record
// readers below walk that tree field by field, in document order, with the
// rules every record shares:
//   - an object is read key by key; keys the record does not list are skipped
//     whatever their value; a listed key given twice is an error naming it;
//     a required key missing at the closing brace is an error naming it;
//   - an array is taken as the fields in declaration order; too few elements
//     for the required fields, or more elements than fields, is an error;
//   - anything else is a type error.
// Errors are one line of text: the field path, what was wrong and expected,
// and the line and column in the document.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orvane::util::strict_json {

struct Member;

struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    std::size_t pos = 0;  // byte offset just past the value's first token
    std::size_t end = 0;  // byte offset just past the value's last token
    bool boolean = false;
    std::int64_t integer = 0;     // Kind::Integer: the value fits in int64
    std::uint64_t unsigned_ = 0;  // Kind::Unsigned: only above INT64_MAX
    double number = 0;            // Kind::Float
    std::string text;             // Kind::String; the raw spelling for Kind::Float
    std::vector<Node> items;      // Kind::Array
    std::vector<Member> members;  // Kind::Object, in document order, repeats kept
};

struct Member {
    std::string key;
    std::size_t key_pos = 0;
    Node value;
};

using Read = Result<void, std::string>;

// A parsed document: the tree plus the text, for line and column in errors.
class Document {
public:
    // Fails on malformed JSON, on anything but white space after the value and
    // on nesting deeper than 128 levels.
    static Result<Document, std::string> parse(std::string_view text);

    const Node& root() const { return root_; }

    // "{path}: {message} at line {l} column {c}" (no path prefix when empty).
    std::string error(std::string_view path, std::string_view message, std::size_t pos) const;

    // "invalid type: {what the node is}, expected {expected}" at the node.
    std::string type_error(std::string_view path, const Node& node, std::string_view expected) const;

private:
    std::string text_;
    Node root_;
};

// "a.b", "a[3]" - the path of a nested field for error texts.
std::string join_path(std::string_view path, std::string_view field);
std::string index_path(std::string_view path, std::size_t index);

// Scalars. Each reads a node into `out` or returns the error text.
Read read_string(const Document& doc, const Node& node, std::string_view path, std::string& out);
Read read_bool(const Document& doc, const Node& node, std::string_view path, bool& out);
// A whole number within [min, max]; a fraction or an exponent is refused.
Read read_integer(const Document& doc, const Node& node, std::string_view path, std::int64_t min,
                  std::int64_t max, std::int64_t& out);
// The same, naming the expected kind in errors ("a u8").
Read read_integer(const Document& doc, const Node& node, std::string_view path, std::int64_t min,
                  std::int64_t max, std::string_view expected, std::int64_t& out);
Read read_i64(const Document& doc, const Node& node, std::string_view path, std::int64_t& out);
Read read_u64(const Document& doc, const Node& node, std::string_view path, std::uint64_t& out);
Read read_u32(const Document& doc, const Node& node, std::string_view path, std::uint32_t& out);
Read read_u8(const Document& doc, const Node& node, std::string_view path, std::uint8_t& out);
// Any number, whole or not.
Read read_f64(const Document& doc, const Node& node, std::string_view path, double& out);
Read read_f32(const Document& doc, const Node& node, std::string_view path, float& out);

// A JSON array, each element read by `element`.
template <typename T, typename ElementReader>
Read read_list(const Document& doc, const Node& node, std::string_view path, std::vector<T>& out,
               ElementReader&& element) {
    if (node.kind != Node::Kind::Array) {
        return std::unexpected(doc.type_error(path, node, "a sequence"));
    }
    std::vector<T> values;
    values.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        T value{};
        if (auto ok = element(node.items[i], index_path(path, i), value); !ok) {
            return ok;
        }
        values.push_back(std::move(value));
    }
    out = std::move(values);
    return {};
}

Read read_string_list(const Document& doc, const Node& node, std::string_view path,
                      std::vector<std::string>& out);

// Exactly two elements, each read by `element`.
template <typename T, typename ElementReader>
Read read_pair(const Document& doc, const Node& node, std::string_view path, std::pair<T, T>& out,
               ElementReader&& element) {
    if (node.kind != Node::Kind::Array) {
        return std::unexpected(doc.type_error(path, node, "a pair"));
    }
    if (node.items.size() != 2) {
        return std::unexpected(doc.error(
            path, "invalid length " + std::to_string(node.items.size()) + ", expected a pair", node.end));
    }
    std::pair<T, T> value{};
    if (auto ok = element(node.items[0], index_path(path, 0), value.first); !ok) {
        return ok;
    }
    if (auto ok = element(node.items[1], index_path(path, 1), value.second); !ok) {
        return ok;
    }
    out = value;
    return {};
}

// One field of a record: its JSON name, whether it must be given, and how its
// value is read (the reader gets the value node and the field's path).
struct Field {
    std::string_view name;
    bool required = false;
    std::function<Read(const Node&, const std::string&)> read;
};

// Whether a record must give a field.
enum class Need : std::uint8_t { Optional, Required };

// Fields whose value is one scalar read into `out`; `doc` and `out` must
// outlive the read.
Field string_field(const Document& doc, std::string_view name, Need need, std::string& out);
Field bool_field(const Document& doc, std::string_view name, Need need, bool& out);
Field i64_field(const Document& doc, std::string_view name, Need need, std::int64_t& out);
Field f32_field(const Document& doc, std::string_view name, Need need, float& out);
Field f64_field(const Document& doc, std::string_view name, Need need, double& out);

// Reads a record in object or array form by the shared rules above.
// `record` names the record type in errors ("struct Persona").
Read read_record(const Document& doc, const Node& node, std::string_view path, std::string_view record,
                 std::initializer_list<Field> fields);
Read read_record(const Document& doc, const Node& node, std::string_view path, std::string_view record,
                 std::span<const Field> fields);

// ---- one field table per stored record, for both directions --------------
//
// A record kept as JSON lists its fields once, as a table of RecordField, and
// is written with write_record and read with read_fields from it, so that the
// writer and the reader cannot drift apart.

// A scalar of the record read into `out` (overloads by type); an optional
// member is null or the value.
inline Read read_value(const Document& doc, const Node& node, const std::string& path, std::string& out) {
    return read_string(doc, node, path, out);
}
inline Read read_value(const Document& doc, const Node& node, const std::string& path, bool& out) {
    return read_bool(doc, node, path, out);
}
inline Read read_value(const Document& doc, const Node& node, const std::string& path, std::int64_t& out) {
    return read_i64(doc, node, path, out);
}
inline Read read_value(const Document& doc, const Node& node, const std::string& path, std::uint32_t& out) {
    return read_u32(doc, node, path, out);
}
inline Read read_value(const Document& doc, const Node& node, const std::string& path, std::uint8_t& out) {
    return read_u8(doc, node, path, out);
}
inline Read read_value(const Document& doc, const Node& node, const std::string& path, double& out) {
    return read_f64(doc, node, path, out);
}
inline Read read_value(const Document& doc, const Node& node, const std::string& path, float& out) {
    return read_f32(doc, node, path, out);
}
template <typename T>
Read read_value(const Document& doc, const Node& node, const std::string& path, std::optional<T>& out) {
    if (node.kind == Node::Kind::Null) {
        out.reset();
        return {};
    }
    T value{};
    if (auto ok = read_value(doc, node, path, value); !ok) {
        return ok;
    }
    out = std::move(value);
    return {};
}

template <typename T>
nlohmann::ordered_json write_value(const T& value) {
    return nlohmann::ordered_json(value);
}
template <typename T>
nlohmann::ordered_json write_value(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

template <typename Record>
struct RecordField {
    std::string_view name;
    Need need = Need::Optional;
    std::function<nlohmann::ordered_json(const Record&)> write;
    std::function<Read(const Document&, const Node&, const std::string&, Record&)> read;
};

// A field stored as the member's own value.
template <typename Record, typename T>
RecordField<Record> member_field(std::string_view name, T Record::*member, Need need = Need::Optional) {
    return {name, need, [member](const Record& record) { return write_value(record.*member); },
            [member](const Document& doc, const Node& node, const std::string& path, Record& record) {
                return read_value(doc, node, path, record.*member);
            }};
}

// Defined below; the nested fields below use them.
template <typename Record>
nlohmann::ordered_json write_record(std::span<const RecordField<Record>> fields, const Record& record);
template <typename Record>
Read read_fields(const Document& doc, const Node& node, std::string_view path, std::string_view record,
                 std::span<const RecordField<Record>> fields, Record& out);

// A field holding a record of its own, by that record's table; `record`
// names it in errors. The table must outlive the field.
template <typename Record, typename Inner>
RecordField<Record> record_field(std::string_view name, Inner Record::*member,
                                 std::span<const RecordField<Inner>> fields, std::string_view record,
                                 Need need = Need::Optional) {
    return {name, need,
            [member, fields](const Record& outer) { return write_record<Inner>(fields, outer.*member); },
            [member, fields, record](const Document& doc, const Node& node, const std::string& path,
                                     Record& outer) {
                return read_fields<Inner>(doc, node, path, record, fields, outer.*member);
            }};
}

// The same for a record that may be absent: null.
template <typename Record, typename Inner>
RecordField<Record> optional_record_field(std::string_view name, std::optional<Inner> Record::*member,
                                          std::span<const RecordField<Inner>> fields,
                                          std::string_view record) {
    return {name, Need::Optional,
            [member, fields](const Record& outer) {
                const std::optional<Inner>& inner = outer.*member;
                return inner ? write_record<Inner>(fields, *inner) : nlohmann::ordered_json(nullptr);
            },
            [member, fields, record](const Document& doc, const Node& node, const std::string& path,
                                     Record& outer) {
                if (node.kind == Node::Kind::Null) {
                    (outer.*member).reset();
                    return Read{};
                }
                Inner inner{};
                if (auto read = read_fields<Inner>(doc, node, path, record, fields, inner); !read) {
                    return read;
                }
                outer.*member = std::move(inner);
                return Read{};
            }};
}

// The fields in table order, as one JSON object.
template <typename Record>
nlohmann::ordered_json write_record(std::span<const RecordField<Record>> fields, const Record& record) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const RecordField<Record>& field : fields) {
        json[std::string(field.name)] = field.write(record);
    }
    return json;
}

// Reads the record by the shared rules into `out`; `record` names it in errors.
template <typename Record>
Read read_fields(const Document& doc, const Node& node, std::string_view path, std::string_view record,
                 std::span<const RecordField<Record>> fields, Record& out) {
    std::vector<Field> plain;
    plain.reserve(fields.size());
    for (const RecordField<Record>& field : fields) {
        plain.push_back({field.name, field.need == Need::Required,
                         [&doc, &out, &field](const Node& value, const std::string& value_path) {
                             return field.read(doc, value, value_path, out);
                         }});
    }
    return read_record(doc, node, path, record, std::span<const Field>(plain));
}

// A JSON object read as a map: every member's value read by `value`; a key
// given twice keeps the later value, like any map.
Read read_map(const Document& doc, const Node& node, std::string_view path,
              const std::function<Read(const std::string& key, const Node&, const std::string&)>& value);

// Built-in data that does not read leaves the program without a character:
// logs and prints `message`, then ends the process.
[[noreturn]] void stop_on_broken_builtin(const std::string& message);

// The record as the one-line JSON text it is stored as (invalid UTF-8 replaced).
template <typename Record>
std::string record_text(std::span<const RecordField<Record>> fields, const Record& record) {
    return write_record<Record>(fields, record)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The record read back from its stored text; none when the text does not read.
template <typename Record>
std::optional<Record> record_from_text(std::string_view text, std::string_view record,
                                       std::span<const RecordField<Record>> fields) {
    auto doc = Document::parse(text);
    if (!doc) {
        return std::nullopt;
    }
    Record out{};
    if (!read_fields<Record>(*doc, doc->root(), "", record, fields, out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace orvane::util::strict_json

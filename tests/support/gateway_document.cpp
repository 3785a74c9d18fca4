#include "support/gateway_document.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace orvane::test {

namespace {

constexpr std::string_view kIndexStart = "<!-- requests -->";
constexpr std::string_view kIndexEnd = "<!-- /requests -->";
constexpr std::string_view kAnswerFence = "```json answer ";
constexpr std::string_view kRequestFence = "```json request ";
constexpr std::string_view kMembersStart = "<!-- members ";
constexpr std::string_view kMembersEnd = "<!-- /members -->";
constexpr std::string_view kToolsStart = "<!-- tools -->";
constexpr std::string_view kToolsEnd = "<!-- /tools -->";
constexpr std::string_view kCleanupStart = "<!-- cleanup -->";
constexpr std::string_view kCleanupEnd = "<!-- /cleanup -->";
constexpr std::string_view kTypeWords[] = {"string", "integer", "number", "boolean",
                                           "null",   "object",  "array"};

// The text between the cell's first pair of backticks; empty when none.
std::string backticked(std::string_view cell) {
    const auto open = cell.find('`');
    const auto close = open == std::string_view::npos ? open : cell.find('`', open + 1);
    if (close == std::string_view::npos) {
        return {};
    }
    return std::string(cell.substr(open + 1, close - open - 1));
}

std::vector<std::string_view> table_cells(std::string_view row) {
    std::vector<std::string_view> cells;
    std::size_t start = row.find('|');
    while (start != std::string_view::npos) {
        const std::size_t end = row.find('|', start + 1);
        if (end == std::string_view::npos) {
            break;
        }
        cells.push_back(row.substr(start + 1, end - start - 1));
        start = end;
    }
    return cells;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(trimmed(text.substr(0, at)));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + separator.size());
    }
}

// "array of string or null": " or " binds loosest.
MemberType parse_type(std::string_view text, const std::string& where) {
    MemberType type;
    std::string cell = trimmed(text);
    constexpr std::string_view kOptional = "(optional)";
    if (const auto at = cell.find(kOptional); at != std::string::npos) {
        type.optional = true;
        cell = trimmed(cell.erase(at, kOptional.size()));
    }
    for (std::string word : split(cell, " or ")) {
        MemberType::Alternative alternative;
        constexpr std::string_view kArrayOf = "array of ";
        if (word.starts_with(kArrayOf)) {
            alternative.base = "array";
            alternative.elements = std::make_shared<MemberType>(
                parse_type(std::string_view(word).substr(kArrayOf.size()), where));
        } else {
            alternative.base = word;
        }
        if (std::find(std::begin(kTypeWords), std::end(kTypeWords), alternative.base) ==
            std::end(kTypeWords)) {
            throw std::runtime_error("docs/gateway.md: the type \"" + std::string(text) + "\" of " + where +
                                     " is not a JSON type");
        }
        type.alternatives.push_back(std::move(alternative));
    }
    return type;
}

bool fits(const nlohmann::json& value, std::string_view base) {
    return base == "string"    ? value.is_string()
           : base == "integer" ? value.is_number_integer()
           : base == "number"  ? value.is_number()
           : base == "boolean" ? value.is_boolean()
           : base == "null"    ? value.is_null()
           : base == "object"  ? value.is_object()
                               : value.is_array();
}

std::string type_text(const MemberType& type) {
    std::string text;
    for (const auto& alternative : type.alternatives) {
        text += text.empty() ? "" : " or ";
        text += alternative.base == "array" && alternative.elements
                    ? "array of " + type_text(*alternative.elements)
                    : alternative.base;
    }
    return text;
}

// "always `<JSON>`" at the start of a member's meaning: its one value.
std::optional<nlohmann::json> one_value(std::string_view meaning, const std::string& where) {
    constexpr std::string_view kAlways = "always `";
    const std::string text = trimmed(meaning);
    if (!text.starts_with(kAlways)) {
        return std::nullopt;
    }
    auto value = nlohmann::json::parse(backticked(text), nullptr, false);
    if (value.is_discarded()) {
        throw std::runtime_error("docs/gateway.md: the one value of " + where + " is not JSON");
    }
    return value;
}

CleanupExample cleanup_example(std::string_view content_cell, std::string_view bubbles_cell) {
    const auto content = nlohmann::json::parse(backticked(content_cell), nullptr, false);
    const auto bubbles = nlohmann::json::parse(backticked(bubbles_cell), nullptr, false);
    bool texts = bubbles.is_array();
    for (const auto& bubble : bubbles) {
        texts = texts && bubble.is_string();
    }
    if (!content.is_string() || !texts) {
        throw std::runtime_error("docs/gateway.md: the clean-up row " + std::string(content_cell) +
                                 " is not a JSON text and a JSON array of texts");
    }
    return CleanupExample{content.get<std::string>(), bubbles.get<std::vector<std::string>>()};
}

// The tables read row by row, outside the member tables.
enum class RowTable : std::uint8_t { None, Tools, Cleanup };

using Table = std::map<std::string, MemberType>;

bool has_members_below(const Table& table, const std::string& path) {
    const std::string prefix = path + ".";
    auto it = table.lower_bound(prefix);
    return it != table.end() && it->first.starts_with(prefix);
}

std::string parent_of(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(0, dot);
}

void check_object(const nlohmann::json& object, const std::string& path, const Table& table,
                  std::vector<std::string>& faults);

void check_value(const nlohmann::json& value, const std::string& path, const MemberType& type,
                 const Table& table, std::vector<std::string>& faults) {
    const MemberType::Alternative* matched = nullptr;
    for (const auto& alternative : type.alternatives) {
        if (fits(value, alternative.base)) {
            matched = &alternative;
            break;
        }
    }
    if (matched == nullptr) {
        faults.push_back(path + " is " + json_type_name(value) + ", documented as " + type_text(type));
        return;
    }
    if (type.always && value != *type.always) {
        faults.push_back(path + " is " + value.dump() + ", documented as always " + type.always->dump());
        return;
    }
    if (value.is_object() && has_members_below(table, path)) {
        check_object(value, path, table, faults);
    }
    if (value.is_array() && matched->elements) {
        for (const auto& element : value) {
            check_value(element, path + "[]", *matched->elements, table, faults);
        }
    }
}

void check_object(const nlohmann::json& object, const std::string& path, const Table& table,
                  std::vector<std::string>& faults) {
    for (const auto& [name, value] : object.items()) {
        const std::string member = path.empty() ? name : path + "." + name;
        auto documented = table.find(member);
        if (documented == table.end()) {
            faults.push_back(member + " is sent but not documented");
            continue;
        }
        check_value(value, member, documented->second, table, faults);
    }
    for (const auto& [member, type] : table) {
        if (!type.optional && parent_of(member) == path &&
            !object.contains(path.empty() ? member : member.substr(path.size() + 1))) {
            faults.push_back(member + " is documented as always sent but is absent");
        }
    }
}

}  // namespace

std::string json_type_name(const nlohmann::json& value) {
    return value.is_string()           ? "string"
           : value.is_number_integer() ? "integer"
           : value.is_number()         ? "number"
           : value.is_boolean()        ? "boolean"
           : value.is_null()           ? "null"
           : value.is_object()         ? "object"
                                       : "array";
}

std::vector<std::string> member_faults(const std::string& request, const nlohmann::json& body,
                                       const GatewayDocument& document) {
    std::vector<std::string> faults;
    auto table = document.members.find(request);
    if (table == document.members.end()) {
        return faults;
    }
    if (!body.is_object()) {
        faults.push_back("the body is not a JSON object");
        return faults;
    }
    check_object(body, "", table->second, faults);
    return faults;
}

GatewayDocument parse_gateway_document(const std::string& text) {
    GatewayDocument document;
    std::istringstream lines(text);
    std::string line;
    bool in_index = false;
    RowTable in_table = RowTable::None;
    std::string example_of;
    std::map<std::string, nlohmann::json>* examples = nullptr;
    std::string example_text;
    std::vector<std::string> table_of;
    while (std::getline(lines, line)) {
        if (!example_of.empty()) {
            if (line.starts_with("```")) {
                auto value = nlohmann::json::parse(example_text, nullptr, false);
                if (value.is_discarded()) {
                    throw std::runtime_error(
                        "docs/gateway.md: the example " +
                        std::string(examples == &document.answers ? "answer" : "request") + " of " +
                        example_of + " is not JSON");
                }
                (*examples)[example_of] = std::move(value);
                example_of.clear();
                example_text.clear();
            } else {
                example_text += line + "\n";
            }
            continue;
        }
        if (line.starts_with(kAnswerFence)) {
            example_of = line.substr(kAnswerFence.size());
            examples = &document.answers;
            continue;
        }
        if (line.starts_with(kRequestFence)) {
            example_of = line.substr(kRequestFence.size());
            examples = &document.examples;
            continue;
        }
        if (line.starts_with(kMembersStart) && line.ends_with(" -->")) {
            const std::string names =
                line.substr(kMembersStart.size(), line.size() - kMembersStart.size() - 4);
            table_of = split(names, ";");
            for (const std::string& name : table_of) {
                document.members[name];
            }
            continue;
        }
        if (line.starts_with(kMembersEnd)) {
            table_of.clear();
            continue;
        }
        if (!table_of.empty() && line.starts_with("| `")) {
            const auto cells = table_cells(line);
            if (cells.size() >= 2) {
                const std::string path = backticked(cells[0]);
                MemberType type = parse_type(cells[1], path + " of " + table_of.front());
                if (cells.size() >= 3) {
                    type.always = one_value(cells[2], path + " of " + table_of.front());
                }
                for (const std::string& name : table_of) {
                    document.members[name][path] = type;
                }
            }
            continue;
        }
        if (line.starts_with(kToolsStart) || line.starts_with(kCleanupStart)) {
            in_table = line.starts_with(kToolsStart) ? RowTable::Tools : RowTable::Cleanup;
            continue;
        }
        if (line.starts_with(kToolsEnd) || line.starts_with(kCleanupEnd)) {
            in_table = RowTable::None;
            continue;
        }
        if (in_table != RowTable::None && line.starts_with("| `")) {
            const auto cells = table_cells(line);
            if (in_table == RowTable::Tools && cells.size() >= 3) {
                document.tools.emplace_back(backticked(cells[0]),
                                            DocumentedTool{trimmed(cells[1]), trimmed(cells[2])});
            } else if (in_table == RowTable::Cleanup && cells.size() >= 2) {
                document.cleanup.push_back(cleanup_example(cells[0], cells[1]));
            }
            continue;
        }
        if (line.starts_with(kIndexStart)) {
            in_index = true;
            continue;
        }
        if (line.starts_with(kIndexEnd)) {
            in_index = false;
            continue;
        }
        if (!in_index || !line.starts_with("| `")) {
            continue;
        }
        const auto cells = table_cells(line);
        if (cells.size() < 2) {
            continue;
        }
        std::string name = backticked(cells[0]);
        if (std::string selector = backticked(cells[1]); !selector.empty()) {
            name += " " + selector;
        }
        document.requests.insert(std::move(name));
    }
    return document;
}

const GatewayDocument& gateway_document() {
    static const GatewayDocument document = [] {
        const std::string path = std::string(ORVANE_TEST_SUPPORT_DIR) + "/../../docs/gateway.md";
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        if (!file) {
            throw std::runtime_error("cannot read " + path);
        }
        return parse_gateway_document(text.str());
    }();
    return document;
}

std::string request_name(const RecordedRequest& request) {
    std::string name = request.method + " " + request.path;
    if (request.json.is_object()) {
        for (const char* member : {"kind", "variant", "mode"}) {
            auto it = request.json.find(member);
            if (it != request.json.end() && it->is_string()) {
                name += " " + std::string(member) + "=" + it->get<std::string>();
            }
        }
    }
    return name;
}

std::vector<std::string> undocumented_requests(const std::vector<RecordedRequest>& requests,
                                               const GatewayDocument& document) {
    std::set<std::string> missing;
    for (const RecordedRequest& request : requests) {
        std::string name = request_name(request);
        if (!document.requests.contains(name)) {
            missing.insert(std::move(name));
        }
    }
    return {missing.begin(), missing.end()};
}

}  // namespace orvane::test

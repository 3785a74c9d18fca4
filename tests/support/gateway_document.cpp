#include "support/gateway_document.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace orvane::test {

namespace {

constexpr std::string_view kIndexStart = "<!-- requests -->";
constexpr std::string_view kIndexEnd = "<!-- /requests -->";
constexpr std::string_view kAnswerFence = "```json answer ";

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

}  // namespace

GatewayDocument parse_gateway_document(const std::string& text) {
    GatewayDocument document;
    std::istringstream lines(text);
    std::string line;
    bool in_index = false;
    std::string answer_of;
    std::string answer_text;
    while (std::getline(lines, line)) {
        if (!answer_of.empty()) {
            if (line.starts_with("```")) {
                auto value = nlohmann::json::parse(answer_text, nullptr, false);
                if (value.is_discarded()) {
                    throw std::runtime_error("docs/gateway.md: the example answer of " + answer_of +
                                             " is not JSON");
                }
                document.answers[answer_of] = std::move(value);
                answer_of.clear();
                answer_text.clear();
            } else {
                answer_text += line + "\n";
            }
            continue;
        }
        if (line.starts_with(kAnswerFence)) {
            answer_of = line.substr(kAnswerFence.size());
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

#pragma once
// What docs/gateway.md promises a gateway author, read from the document
// itself: the index of every request the program may send (the table between
// "<!-- requests -->" and "<!-- /requests -->"), the member table of each
// request (between "<!-- members <request>; <request> -->" and
// "<!-- /members -->"), the examples (the fenced blocks "```json request
// <request>" and "```json answer <request>"), the table of her tools
// ("<!-- tools -->") and the examples of how her words are cleaned
// ("<!-- cleanup -->"). Tests hold the program to it:
// a request it sends that the index does not list, or whose members the
// table does not give with their types, is a fault of the code or of the
// document.
//
// A request is named "<METHOD> <path>", followed by " kind=…", " variant=…"
// and " mode=…" for those string members of its body, in that order.
//
// A member table's rows are "| `path` | type | meaning |". A path names a
// member of the body ("hour"), of an object member ("context.hour") or of
// each element of an array ("history[].role"). A type is one of string,
// integer, number, boolean, null, object, array, "array of <type>", or
// several joined by " or "; "(optional)" after it: the member may be absent.
// A meaning that begins "always `<JSON>`" gives the member's one value.
// An object whose members the table does not list is not looked into.
//
// Read once per process; any thread.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_gateway.h"

namespace orvane::test {

// A member's documented JSON type.
struct MemberType {
    struct Alternative {
        std::string base;                      // "string", "integer", …, "array"
        std::shared_ptr<MemberType> elements;  // "array of …"; none: any element
    };
    std::vector<Alternative> alternatives;
    bool optional = false;
    std::optional<nlohmann::json> always;  // the one value it may have
};

// A row of the tool table: "| `name` | refused when | what it does |".
struct DocumentedTool {
    std::string refused_when;
    std::string does;
};

// A row of the clean-up table: what the model answered, the bubbles shown.
struct CleanupExample {
    std::string content;
    std::vector<std::string> bubbles;
};

struct GatewayDocument {
    std::set<std::string> requests;                  // the index
    std::map<std::string, nlohmann::json> answers;   // example answer per request
    std::map<std::string, nlohmann::json> examples;  // example request body per request
    // Member tables: request -> path -> type.
    std::map<std::string, std::map<std::string, MemberType>> members;
    std::vector<std::pair<std::string, DocumentedTool>> tools;  // in table order
    std::vector<CleanupExample> cleanup;
};

// The document of the source tree; throws std::runtime_error when it cannot
// be read or an example answer is not JSON.
const GatewayDocument& gateway_document();
// The same reading of any text (for the reader's own tests). Throws
// std::runtime_error for an example that is not JSON, a type it cannot read
// or a clean-up row that is not a JSON text and a JSON array of texts.
GatewayDocument parse_gateway_document(const std::string& text);

// The request's name as the index writes it.
std::string request_name(const RecordedRequest& request);
// The names of the requests the document does not list, each once, sorted.
std::vector<std::string> undocumented_requests(const std::vector<RecordedRequest>& requests,
                                               const GatewayDocument& document = gateway_document());
// Where the body breaks the request's member table, one line each: a member
// the table does not list, a member of another type or, where the table
// gives its one value, of another value, a member it requires that is
// absent. Empty when it keeps to it (or the request has no table).
std::vector<std::string> member_faults(const std::string& request, const nlohmann::json& body,
                                       const GatewayDocument& document = gateway_document());
// The JSON type names of a value as the tables write them ("integer" for
// 3, "number" for 0.5).
std::string json_type_name(const nlohmann::json& value);

}  // namespace orvane::test

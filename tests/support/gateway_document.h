#pragma once
// What docs/gateway.md promises a gateway author, read from the document
// itself: the index of every request the program may send (the table between
// "<!-- requests -->" and "<!-- /requests -->") and the example answers (the
// fenced blocks "```json answer <request>"). Tests hold the program to it:
// a request it sends that the index does not list is a fault of the code or
// of the document.
//
// A request is named "<METHOD> <path>", followed by " kind=…", " variant=…"
// and " mode=…" for those string members of its body, in that order.
//
// Read once per process; any thread.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_gateway.h"

namespace orvane::test {

struct GatewayDocument {
    std::set<std::string> requests;                 // the index
    std::map<std::string, nlohmann::json> answers;  // example answer per request
};

// The document of the source tree; throws std::runtime_error when it cannot
// be read or an example answer is not JSON.
const GatewayDocument& gateway_document();
// The same reading of any text (for the reader's own tests).
GatewayDocument parse_gateway_document(const std::string& text);

// The request's name as the index writes it.
std::string request_name(const RecordedRequest& request);
// The names of the requests the document does not list, each once, sorted.
std::vector<std::string> undocumented_requests(const std::vector<RecordedRequest>& requests,
                                               const GatewayDocument& document = gateway_document());

}  // namespace orvane::test

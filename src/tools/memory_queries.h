#pragma once
// search_memory and recall: she looks up what was said in the chat and what
// the two of them lived through instead of inventing it.

#include <functional>
#include <memory>

#include "tools/query_tool.h"

namespace orvane::memory {
class Embedder;
}

namespace orvane::tools {

// Where search_memory takes its text embedding from; none means keyword
// search alone. The program's tool asks memory::embedder().
using EmbedderLookup = std::function<std::shared_ptr<const memory::Embedder>()>;

std::unique_ptr<QueryTool> make_search_memory_tool(EmbedderLookup embedder);

}  // namespace orvane::tools

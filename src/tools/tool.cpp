#include "tools/tool.h"

#include <fmt/format.h>

namespace orvane::tools {

std::string payload_mismatch_text(std::string_view tool_name) {
    return fmt::format("内部错误：{} 载荷类型不匹配", tool_name);
}

}  // namespace orvane::tools

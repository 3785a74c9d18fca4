#include "tools/catalog.h"

#include <string>
#include <utility>

#include "gateway/faceid.h"

namespace orvane::tools {

nlohmann::ordered_json function_entry(std::string_view name, std::string_view description,
                                      nlohmann::ordered_json parameters) {
    nlohmann::ordered_json function;
    function["name"] = name;
    function["description"] = description;
    function["parameters"] = std::move(parameters);
    nlohmann::ordered_json entry;
    entry["type"] = "function";
    entry["function"] = std::move(function);
    return entry;
}

nlohmann::ordered_json object_schema(nlohmann::ordered_json properties,
                                     std::vector<std::string_view> required) {
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"] = properties.is_object() ? std::move(properties) : nlohmann::ordered_json::object();
    auto names = nlohmann::ordered_json::array();
    for (std::string_view name : required) {
        names.push_back(name);
    }
    schema["required"] = std::move(names);
    return schema;
}

nlohmann::ordered_json typed_property(std::string_view type, std::string_view description) {
    nlohmann::ordered_json property;
    property["type"] = type;
    property["description"] = description;
    return property;
}

nlohmann::ordered_json end_turn_entry() {
    return function_entry("end_turn",
                          "收工：这一轮到此为止。该做的都做完、对 TA "
                          "也没别的话要说时调用它。调用后这一轮立刻结束，不会再给你开口的机"
                          "会，还想说的话必须写在同一条回复的正文里（正文会先发出去）。工具结果回来后没什么要"
                          "补充的，就直接调它收尾，"
                          "别硬找话说，也别复述刚做过的事。",
                          object_schema(nlohmann::ordered_json::object(), {}));
}

nlohmann::ordered_json tool_catalog(FaceEngineSetUp face_engine, const ToolRegistry& registry,
                                    const QueryToolSet& queries) {
    auto catalog = nlohmann::ordered_json::array();
    for (std::string_view name : kCatalogOrder) {
        if (name == "remember_face" && face_engine == FaceEngineSetUp::No) {
            continue;
        }
        if (name == "end_turn") {
            catalog.push_back(end_turn_entry());
        } else if (const ModelTool* tool = registry.find(name)) {
            catalog.push_back(tool->catalog_entry());
        } else if (const QueryTool* query = queries.find(name)) {
            catalog.push_back(query->catalog_entry());
        }
    }
    return catalog;
}

nlohmann::ordered_json tool_catalog() {
    const auto face_engine = gateway::sidecar_program_located() ? FaceEngineSetUp::Yes : FaceEngineSetUp::No;
    return tool_catalog(face_engine, tool_registry(), query_tools());
}

}  // namespace orvane::tools

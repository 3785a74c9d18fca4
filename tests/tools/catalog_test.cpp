#include "tools/catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/recording_tools.h"

namespace orvane::tools {
namespace {

std::vector<std::string> entry_names(const nlohmann::ordered_json& catalog) {
    std::vector<std::string> names;
    for (const auto& entry : catalog) {
        names.push_back(entry["function"]["name"].get<std::string>());
    }
    return names;
}

void expect_well_formed(const nlohmann::ordered_json& catalog) {
    std::set<std::string> seen;
    for (const auto& entry : catalog) {
        const std::string name = entry["function"]["name"].get<std::string>();
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        EXPECT_EQ(entry["type"], "function") << name;
        EXPECT_TRUE(entry["function"]["description"].is_string()) << name;
        EXPECT_FALSE(entry["function"]["description"].get<std::string>().empty()) << name;
        const auto& parameters = entry["function"]["parameters"];
        EXPECT_EQ(parameters["type"], "object") << name;
        EXPECT_TRUE(parameters["properties"].is_object()) << name;
        EXPECT_TRUE(parameters["required"].is_array()) << name;
    }
}

// The action names of the catalogue are exactly the registry's.
void expect_actions_match(const nlohmann::ordered_json& catalog, const ToolRegistry& registry) {
    std::set<std::string> in_catalog;
    for (const std::string& name : entry_names(catalog)) {
        if (is_action_tool_name(name)) {
            in_catalog.insert(name);
        }
    }
    std::set<std::string> in_registry;
    for (const auto& tool : registry.tools()) {
        in_registry.insert(std::string(tool->name()));
    }
    EXPECT_EQ(in_catalog, in_registry);
}

TEST(ToolCatalog, WithEveryToolBuiltHas38EntriesInOrderAnd37WithoutAFaceEngine) {
    auto log = std::make_shared<test::ToolCallLog>();
    const ToolRegistry registry = test::full_recording_registry(log);
    const QueryToolSet queries =
        test::recording_queries(log, {kQueryToolNames.begin(), kQueryToolNames.end()});

    const auto full = tool_catalog(FaceEngineSetUp::Yes, registry, queries);
    expect_well_formed(full);
    expect_actions_match(full, registry);
    EXPECT_EQ(entry_names(full), std::vector<std::string>(kCatalogOrder.begin(), kCatalogOrder.end()));

    const auto without_face = tool_catalog(FaceEngineSetUp::No, registry, queries);
    const auto names = entry_names(without_face);
    ASSERT_EQ(names.size(), 37u);
    auto avatar = std::find(names.begin(), names.end(), "view_user_avatar");
    ASSERT_NE(avatar, names.end());
    EXPECT_EQ(*(avatar + 1), "check_balance");
}

TEST(ToolCatalog, TheProgramsCatalogueFollowsItsRegistries) {
    for (auto face : {FaceEngineSetUp::Yes, FaceEngineSetUp::No}) {
        const auto catalog = tool_catalog(face, tool_registry(), query_tools());
        expect_well_formed(catalog);
        expect_actions_match(catalog, tool_registry());

        std::set<std::string> expected{"end_turn"};
        for (const auto& tool : query_tools().tools()) {
            if (face == FaceEngineSetUp::Yes || tool->name() != "remember_face") {
                expected.insert(std::string(tool->name()));
            }
        }
        for (const auto& tool : tool_registry().tools()) {
            expected.insert(std::string(tool->name()));
        }
        const auto names = entry_names(catalog);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        // In catalogue order.
        auto next = kCatalogOrder.begin();
        for (const std::string& name : names) {
            next = std::find(next, kCatalogOrder.end(), name);
            ASSERT_NE(next, kCatalogOrder.end()) << name;
            ++next;
        }
    }
}

// docs/tools.json is what a gateway offers the model: the catalogue with a
// face engine, every tool present. ORVANE_UPDATE_DOCS=1 writes it anew.
TEST(ToolCatalog, TheDocumentsCatalogueIsTheOneTheProgramBuilds) {
    const std::string path = std::string(ORVANE_TEST_SUPPORT_DIR) + "/../../docs/tools.json";
    const auto built = tool_catalog(FaceEngineSetUp::Yes, tool_registry(), query_tools());
    EXPECT_EQ(entry_names(built), std::vector<std::string>(kCatalogOrder.begin(), kCatalogOrder.end()));
    if (std::getenv("ORVANE_UPDATE_DOCS") != nullptr) {
        std::ofstream(path) << built.dump(2) << "\n";
    }
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    ASSERT_TRUE(file) << "cannot read " << path;
    const auto documented = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(documented.is_array()) << path << " is not a JSON array";

    std::map<std::string, nlohmann::ordered_json> by_name;
    for (const auto& entry : documented) {
        by_name[entry["function"]["name"].get<std::string>()] = entry;
    }
    for (const auto& entry : built) {
        const std::string name = entry["function"]["name"].get<std::string>();
        auto found = by_name.find(name);
        if (found == by_name.end()) {
            ADD_FAILURE() << name << " is missing from docs/tools.json";
            continue;
        }
        EXPECT_EQ(found->second["type"], entry["type"]) << name;
        EXPECT_EQ(found->second["function"]["description"], entry["function"]["description"])
            << name << ": the description differs";
        EXPECT_EQ(found->second["function"]["parameters"].dump(), entry["function"]["parameters"].dump())
            << name << ": the parameters schema differs";
        by_name.erase(found);
    }
    for (const auto& [name, entry] : by_name) {
        ADD_FAILURE() << name << " is in docs/tools.json but not in the catalogue";
    }
    // Member order and anything else the entries hold.
    EXPECT_EQ(documented.dump(), built.dump());
}

TEST(ToolCatalog, EndTurnAndMutterEntries) {
    const auto end_turn = end_turn_entry();
    const std::string description = end_turn["function"]["description"].get<std::string>();
    EXPECT_TRUE(description.starts_with("收工：这一轮到此为止。"));
    EXPECT_EQ(description.size(), 364u);
    EXPECT_EQ(end_turn["function"]["parameters"].dump(),
              R"({"type":"object","properties":{},"required":[]})");

    const QueryTool* mutter = query_tools().find("mutter");
    ASSERT_NE(mutter, nullptr);
    const auto parameters = mutter->catalog_entry()["function"]["parameters"];
    EXPECT_EQ(parameters["required"], nlohmann::ordered_json::array({"text"}));
    EXPECT_EQ(parameters["properties"]["text"]["type"], "string");
}

}  // namespace
}  // namespace orvane::tools

#include "tools/catalog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/gateway_document.h"
#include "support/recording_tools.h"
#include "support/tool_harness.h"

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

// The tool table of docs/gateway.md is what a gateway author has of what
// the program does with a call: one row per entry, every member a schema
// requires named there (the program checks few of them and defaults the
// rest), and "never" refused exactly for the tools that run on a call with
// no arguments, which is what an `arguments` object or a text that is not
// JSON comes to.
TEST(ToolCatalog, TheDocumentsToolTableSaysWhatEachToolDoesWithoutItsArguments) {
    const auto& rows = test::gateway_document().tools;
    std::vector<std::string> documented;
    for (const auto& [name, row] : rows) {
        documented.push_back(name);
    }
    ASSERT_EQ(documented, std::vector<std::string>(kCatalogOrder.begin(), kCatalogOrder.end()));

    test::ToolHarness h;
    const auto catalog = tool_catalog(FaceEngineSetUp::Yes, tool_registry(), query_tools());
    for (const auto& [name, row] : rows) {
        SCOPED_TRACE(name);
        const std::string& tool_name = name;
        const auto entry = std::find_if(catalog.begin(), catalog.end(),
                                        [&](const auto& e) { return e["function"]["name"] == tool_name; });
        ASSERT_NE(entry, catalog.end());
        for (const auto& member : (*entry)["function"]["parameters"]["required"]) {
            const std::string mark = "`" + member.get<std::string>() + "`";
            EXPECT_TRUE(row.refused_when.find(mark) != std::string::npos ||
                        row.does.find(mark) != std::string::npos)
                << "the row does not say what happens without " << mark;
        }
        bool runs_without_arguments = name == "end_turn";
        if (const ModelTool* tool = tool_registry().find(name)) {
            runs_without_arguments = tool->parse_args(nullptr).has_value();
        } else if (query_tools().find(name) != nullptr) {
            runs_without_arguments = h.query(name, nullptr).has_value();
        }
        EXPECT_EQ(row.refused_when.starts_with("never"), runs_without_arguments) << row.refused_when;
    }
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

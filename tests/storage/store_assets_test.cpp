#include <gtest/gtest.h>

#include <string>

#include "family_test_util.h"
#include "storage/records/assets.h"
#include "storage/store.h"
#include "storage/store_assets.h"
#include "storage_test_util.h"
#include "support/temp_store.h"

namespace orvane::storage {
namespace {

using namespace testing;

class StoreAssets : public ::testing::Test {
protected:
    test::TempStore temp_;
    Store& store_ = temp_.store();

    void run(const std::string& sql) { exec(store_, sql); }
    void add(std::string_view id) {
        run("INSERT INTO assets (asset_id, file_name, created_at) VALUES ('" + std::string(id) + "', '" +
            std::string(id) + ".png', 1)");
    }
    // The id of the asset found, "" for none.
    std::string found(std::string_view id) {
        auto asset = store_.assets().get_asset(id);
        EXPECT_TRUE(asset) << asset.error().message;
        return asset && *asset ? (*asset)->asset_id : "";
    }
};

TEST_F(StoreAssets, ReadsEveryColumn) {
    run("INSERT INTO assets VALUES ('asset_msg_3', 'p1', 'image', 'm3.jpg', 'image/jpeg', 2048, 'message', "
        "3, "
        "'海边', 1772000000)");
    auto asset = store_.assets().get_asset("asset_msg_3");
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ(**asset, (Asset{"asset_msg_3", "p1", "image", "m3.jpg", "image/jpeg", 2048, "message", 3,
                              "海边", 1772000000}));
}

TEST_F(StoreAssets, LookupForgivesTheAssetPrefix) {
    add("asset_msg_12");
    add("msg_13");
    add("asset_moment_7");
    add("asset_user_3");
    add("msg_");
    struct Case {
        const char* id;
        const char* found;
    };
    const Case cases[] = {
        {"asset_msg_12", "asset_msg_12"},
        {"msg_12", "asset_msg_12"},
        {"msg_13", "msg_13"},
        {"asset_msg_13", "msg_13"},
        {"moment_7", "asset_moment_7"},
        {"avatar_1", ""},
        {"user_3", ""},
        {"ASSET_msg_12", ""},
        {"Msg_12", ""},
        {"asset_", ""},
        {"asset_msg_", "msg_"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(found(c.id), c.found) << c.id;
    }
    // A row named exactly as the stripped "asset_" is found by it.
    add("");
    EXPECT_EQ(found("asset_"), "");
    EXPECT_TRUE(*store_.assets().get_asset("asset_"));
}

TEST_F(StoreAssets, UnreadableColumnsTakeDefaults) {
    run("INSERT INTO assets VALUES ('a', x'01', x'02', 'f.png', x'05', 'big', x'03', 'none', x'04', 'then')");
    auto asset = store_.assets().get_asset("a");
    ASSERT_TRUE(asset && *asset);
    EXPECT_EQ(**asset, (Asset{"a", "", "image", "f.png", "", 0, "", 0, "", 0}));
}

}  // namespace
}  // namespace orvane::storage

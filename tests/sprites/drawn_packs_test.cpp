// The manifests the companion page carries against the packs the build drew.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/posix/paths.h"
#include "sprites/zip_reader.h"
#include "util/image.h"

namespace orvane::sprites {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path kManifests = fs::path(ORVANE_SOURCE_DIR) / "src/ui/pages/manifests";

Json read_manifest(const std::string& folder) {
    std::ifstream in(kManifests / folder / "manifest.json");
    return Json::parse(in);
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

std::set<std::string> names(const Json& list) {
    std::set<std::string> out;
    for (const auto& name : list) {
        out.insert(name.get<std::string>());
    }
    return out;
}

std::string frame_entry(const std::string& clip, std::size_t index) {
    return fmt::format("{}/frame_{:04d}.webp", clip, index + 1);
}

// Every entry of the pack by name.
std::map<std::string, std::string> entries_of(ZipReader& reader) {
    std::map<std::string, std::string> out;
    for (const ZipEntry& entry : reader.entries()) {
        std::string& bytes = out[entry.name];
        EXPECT_TRUE(reader.read(entry, [&](std::span<const char> piece) {
            bytes.append(piece.data(), piece.size());
            return util::Result<void, std::string>();
        }));
    }
    return out;
}

const std::vector<std::string> kPersonas = {"dazi_anran",  "dazi_baitao",  "dazi_qiaoyi", "dazi_ruoxing",
                                            "dazi_xiaolu", "dazi_xiaoman", "dazi_xiazhi", "dazi_xuman",
                                            "dazi_yining", "dazi_zhiqiu"};
constexpr std::string_view kHome = "dazi_xiaoman";

TEST(DrawnPacks, ThePageCarriesElevenManifestsOneOfThemTheDualOne) {
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(kManifests)) {
        folders.insert(entry.path().filename().string());
    }
    std::set<std::string> expected(kPersonas.begin(), kPersonas.end());
    expected.insert("dazi_baitao_dual");
    EXPECT_EQ(folders, expected);

    const Json dual = read_manifest("dazi_baitao_dual");
    EXPECT_EQ(dual["version"], "v2");
    EXPECT_TRUE(dual["frameCounts"].empty());
    EXPECT_EQ(keys_of(dual["clips"]),
              (std::vector<std::string>{"transition_lookdown_dual", "transition_lookup_dual"}));
    EXPECT_EQ(dual["accentEvery"], Json::array({35, 80}));
}

TEST(DrawnPacks, RugManifestsKeepTheirKeysInOrderAndTheSeventySevenClips) {
    const std::vector<std::string> order = {
        "fps",       "continuous", "sitting",     "groups",          "reactions",   "loopFrom",
        "holdTo",    "accentTo",   "enterTo",     "accentEveryClip", "accentEvery", "character",
        "version",   "image",      "model",       "notes",           "clips",       "results",
        "basePoses", "behaviors",  "transitions", "frameCounts",     "present"};
    for (const std::string& id : kPersonas) {
        if (id == kHome) {
            continue;
        }
        SCOPED_TRACE(id);
        const Json m = read_manifest(id);
        EXPECT_EQ(keys_of(m), order);
        EXPECT_EQ(m["version"], "v2");
        EXPECT_EQ(m["character"], id);
        EXPECT_EQ(m["clips"].size(), 77u);
        EXPECT_EQ(m["sitting"].size(), 63u);
        EXPECT_EQ(m["continuous"], Json::array({"idle_book", "idle_book_b", "idle_book_c", "idle_daze",
                                                "idle_lie", "idle_sit_left", "idle_sketch", "idle_sketch_b",
                                                "idle_sketch_c", "idle_stand"}));
        EXPECT_EQ(m["present"], "idle_stand");
        EXPECT_EQ(m["basePoses"], Json::array({"idle_daze", "idle_stand", "idle_sit_left"}));
        EXPECT_EQ(m["accentEvery"], Json::array({35, 80}));
        EXPECT_TRUE(m["accentEveryClip"]["idle_stand"].is_null());
        EXPECT_TRUE(m["groups"].contains("blink_book") && !m["clips"].contains("blink_book"));
        for (const auto& [name, record] : m["clips"].items()) {
            EXPECT_EQ(keys_of(record),
                      (std::vector<std::string>{"frames", "fps", "loop", "kind", "group", "sitting"}))
                << name;
            EXPECT_EQ(record["fps"], 12) << name;
            EXPECT_EQ(m["groups"][name], record["group"]) << name;
            EXPECT_EQ(names(m["sitting"]).count(name) == 1, record["sitting"].get<bool>()) << name;
        }
        for (const auto& name : m["continuous"]) {
            EXPECT_EQ(m["behaviors"][name.get<std::string>()]["base"], name);
            const int n = m["frameCounts"][name.get<std::string>()];
            const int from = m["loopFrom"][name.get<std::string>()];
            const int hold = m["holdTo"][name.get<std::string>()];
            EXPECT_TRUE(from <= hold && hold < n) << name;
        }
        EXPECT_EQ(m["transitions"].size(), id == "dazi_qiaoyi" ? 3u : 4u);
        for (const auto& [key, list] : m["reactions"].items()) {
            for (const auto& pair : list) {
                EXPECT_TRUE(m["frameCounts"].contains(pair[0].get<std::string>())) << key;
            }
        }
    }
}

TEST(DrawnPacks, TheHomeSceneHasItsTwelveActivitiesAndTheirPhoneChains) {
    const Json m = read_manifest(std::string(kHome));
    EXPECT_EQ(keys_of(m),
              (std::vector<std::string>{"fps", "character", "version", "continuous", "sitting", "lying",
                                        "groups", "clips", "frameCounts", "behaviors", "reactions",
                                        "basePoses", "present", "loopFrom", "seamFade", "frameSources"}));
    EXPECT_EQ(m["version"], "scene-v1");
    EXPECT_EQ(m["clips"].size(), 39u);
    EXPECT_EQ(names(m["continuous"]),
              (std::set<std::string>{"desk_work", "idle_study", "desk_draw", "desk_nap", "sofa_tv",
                                     "sofa_idle", "sofa_relax", "sofa_game", "kitchen_cook", "dining_eat",
                                     "tidy", "bed_sleep"}));
    EXPECT_EQ(names(m["lying"]),
              (std::set<std::string>{"bed_sleep", "bed_wake", "bed_phone", "bed_sleep_back"}));
    EXPECT_EQ(m["present"], "sofa_idle");
    for (const char* group : {"desk", "sofa", "kitchen", "dining", "tidy"}) {
        for (const char* step : {"_phone_pickup", "_phone_reply", "_phone_putdown"}) {
            EXPECT_TRUE(m["frameCounts"].contains(std::string(group) + step)) << group << step;
        }
    }
    for (const char* chain : {"desk_draw_phone", "desk_read_phone", "desk_nap_phone"}) {
        for (const char* step : {"_pickup", "_reply", "_putdown"}) {
            EXPECT_TRUE(m["frameCounts"].contains(std::string(chain) + step)) << chain << step;
        }
    }
    for (const auto& [name, record] : m["clips"].items()) {
        EXPECT_EQ(record["fps"], 24) << name;
        EXPECT_EQ(keys_of(record),
                  (std::vector<std::string>{"frames", "fps", "loop", "kind", "group", "sitting", "lying"}));
    }
    // Activities and replies 5.17 s at 24 frames a second, pick-ups and put-downs 4.46 s.
    for (const auto& [name, record] : m["clips"].items()) {
        EXPECT_EQ(m["frameCounts"][name], record["kind"] == "transition" ? 107 : 124) << name;
        EXPECT_EQ(record["frames"], m["frameCounts"][name]) << name;
    }
    // The reply loops' lead-ins bring the phone up; the nap's reply loops
    // whole: its loop start is its frame count.
    EXPECT_EQ(m["loopFrom"], Json::parse(R"({"desk_phone_reply": 110, "sofa_phone_reply": 104,
        "dining_phone_reply": 110, "tidy_phone_reply": 112, "kitchen_phone_reply": 114, "bed_phone": 112,
        "desk_draw_phone_reply": 106, "desk_read_phone_reply": 111, "desk_nap_phone_reply": 124})"));
    for (const auto& name : m["seamFade"]) {
        EXPECT_TRUE(m["frameCounts"].contains(name.get<std::string>())) << name;
    }
}

TEST(DrawnPacks, EveryCountedClipHasExactlyItsFramesInThePack) {
    const fs::path packs = platform::resource_dir() / "sprites";
    for (const std::string& id : kPersonas) {
        SCOPED_TRACE(id);
        const Json m = read_manifest(id);
        auto reader = ZipReader::open(packs / (id + ".zip"));
        ASSERT_TRUE(reader) << reader.error();
        std::map<std::string, std::set<int>> frames;
        for (const ZipEntry& entry : reader->entries()) {
            const auto slash = entry.name.find('/');
            ASSERT_NE(slash, std::string::npos) << entry.name;
            const std::string file = entry.name.substr(slash + 1);
            ASSERT_TRUE(file.starts_with("frame_") && file.ends_with(".webp") && file.size() == 15)
                << entry.name;
            frames[entry.name.substr(0, slash)].insert(std::stoi(file.substr(6, 4)));
        }
        for (const auto& [clip, count] : m["frameCounts"].items()) {
            std::set<int> expected;
            for (int i = 1; i <= count.get<int>(); ++i) {
                expected.insert(i);
            }
            EXPECT_EQ(frames[clip], expected) << clip;
            frames.erase(clip);
        }
        EXPECT_TRUE(frames.empty()) << "uncounted clip " << frames.begin()->first;

        // A frame drawn as an earlier one (the page loads that one's file
        // for it) holds the same bytes.
        const auto sources_of = m.value("frameSources", Json::object());
        const auto bytes = sources_of.empty() ? std::map<std::string, std::string>() : entries_of(*reader);
        for (const auto& [clip, sources] : sources_of.items()) {
            ASSERT_EQ(sources.size(), m["frameCounts"][clip].get<std::size_t>()) << clip;
            for (std::size_t i = 0; i < sources.size(); ++i) {
                const std::size_t from = sources[i].get<std::size_t>();
                ASSERT_LE(from, i) << clip;
                EXPECT_TRUE(bytes.at(frame_entry(clip, i)) == bytes.at(frame_entry(clip, from)))
                    << clip << " frame " << i << " is not frame " << from;
            }
        }

        // Each frame is a WebP picture.
        std::string head;
        ASSERT_TRUE(reader->read(reader->entries().front(), [&](std::span<const char> piece) {
            head.append(piece.data(), piece.size());
            return util::Result<void, std::string>();
        }));
        EXPECT_EQ(head.substr(0, 4), "RIFF");
        EXPECT_EQ(head.substr(8, 4), "WEBP");
    }
}

// The window shows her frame box whole: a frame whose drawing reaches its
// edge has her (or her bed, her rug) cut off by the window.
TEST(DrawnPacks, NoFrameIsDrawnUpToItsEdges) {
    const fs::path packs = platform::resource_dir() / "sprites";
    for (const std::string& id : kPersonas) {
        SCOPED_TRACE(id);
        auto reader = ZipReader::open(packs / (id + ".zip"));
        ASSERT_TRUE(reader) << reader.error();
        std::set<std::string> seen;
        int touching = 0;
        for (const ZipEntry& entry : reader->entries()) {
            std::string bytes;
            ASSERT_TRUE(reader->read(entry, [&](std::span<const char> piece) {
                bytes.append(piece.data(), piece.size());
                return util::Result<void, std::string>();
            }));
            // A held pose is the same picture under several names.
            if (!seen.insert(bytes).second) {
                continue;
            }
            auto image = util::decode_image(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(image) << entry.name << ": " << image.error().message;
            const std::uint32_t w = image->width;
            const std::uint32_t h = image->height;
            auto drawn = [&](std::uint32_t x, std::uint32_t y) {
                return image->rgba[(y * w + x) * 4 + 3] != 0;
            };
            bool edge = false;
            for (std::uint32_t x = 0; x < w && !edge; ++x) {
                edge = drawn(x, 0) || drawn(x, h - 1);
            }
            for (std::uint32_t y = 0; y < h && !edge; ++y) {
                edge = drawn(0, y) || drawn(w - 1, y);
            }
            if (edge && touching++ < 5) {
                ADD_FAILURE() << entry.name << " is drawn up to an edge of its " << w << "x" << h << " box";
            }
        }
        EXPECT_EQ(touching, 0);
    }
}

}  // namespace
}  // namespace orvane::sprites

#include "sprites/sprite_packs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/headless/recording_event_sink.h"
#include "support/captured_log.h"
#include "support/fake_gateway.h"
#include "support/growth_watch.h"
#include "support/raw_http_server.h"
#include "support/temp_dir.h"
#include "support/temp_store.h"
#include "support/zip_builder.h"

namespace orvane::sprites {
namespace {

namespace fs = std::filesystem;
using test::RawHttpServer;
using test::ZipBuilder;
using test::ZipItem;

constexpr std::string_view kId = "dazi_test";
constexpr std::string_view kFrame = "RIFF\x10\0\0\0WEBPVP8 frame";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

std::string good_zip() {
    return ZipBuilder()
        .add(std::string(kId) + "/", "")
        .add(std::string(kId) + "/idle/frame_0001.webp", std::string(kFrame))
        .add({.name = "idle/frame_0002.webp", .data = std::string(4000, 'w'), .deflate = true})
        .bytes();
}

// A temporary home (data directory), its own TMPDIR, a resources folder and
// the recorded progress events.
class SpritePacksTest : public ::testing::Test {
protected:
    SpritePacksTest() {
        if (const char* old = std::getenv("TMPDIR")) {
            saved_tmpdir_ = old;
        }
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        places.data_dir = home.data_dir();
        places.resource_dir = resources.path();
        places.events = &events;
        places.base_url = "http://127.0.0.1:9/sprites";  // nothing listens there
    }
    ~SpritePacksTest() override {
        if (saved_tmpdir_) {
            ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    fs::path sprites() const { return home.data_dir() / "sprites"; }
    fs::path pack() const { return sprites() / std::string(kId); }
    void serve(const std::string& raw) {
        server.emplace(raw);
        places.base_url = server->base_url() + "/sprites";
    }
    std::string host() const { return url_host(places.base_url); }
    std::vector<nlohmann::ordered_json> progress() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& event : events.events_named("sprite-download-progress")) {
            out.push_back(event.payload);
        }
        return out;
    }
    // Nothing temporary is left: no download file, no unpacking folder.
    void expect_no_leftovers() {
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            ADD_FAILURE() << "left in TMPDIR: " << entry.path();
        }
        if (fs::exists(sprites())) {
            for (const auto& entry : fs::directory_iterator(sprites())) {
                EXPECT_FALSE(entry.path().filename().string().starts_with("sprite-x-")) << entry.path();
            }
        }
    }

    test::TempHome home;
    test::TempDir tmp{"sprite-tmp"};
    test::TempDir resources{"sprite-res"};
    platform::RecordingEventSink events;
    std::optional<RawHttpServer> server;
    PackPlaces places;

private:
    std::optional<std::string> saved_tmpdir_;
};

TEST_F(SpritePacksTest, APackCountsAsInstalledOnlyWithALowercaseWebpFileBelowIt) {
    struct Case {
        std::vector<std::string> files;
        bool make_folder;
        bool installed;
    };
    const std::vector<Case> cases = {
        {{"deep/down/a.webp"}, true, true},
        {{"a.WEBP"}, true, false},
        {{".webp"}, true, false},
        {{"webp"}, true, false},
        {{}, true, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        fs::remove_all(pack());
        if (c.make_folder) {
            fs::create_directories(pack());
        }
        for (const auto& file : c.files) {
            write_file(pack() / file, "x");
        }
        auto installed = sprite_pack_installed(places.data_dir, kId);
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(*installed, c.installed) << (c.files.empty() ? "(no file)" : c.files.front());
    }
    EXPECT_EQ(mode_of(sprites()), 0700u);
}

TEST_F(SpritePacksTest, AnInstalledPackIsAnsweredAtOnceWithoutEvents) {
    write_file(pack() / "idle" / "frame_0001.webp", kFrame);
    auto folder = download_sprite_pack(places, kId);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, pack().string());
    EXPECT_TRUE(progress().empty());
}

TEST_F(SpritePacksTest, UnusablePersonaArgumentsAreRefusedBeforeAnyFolderIsTouched) {
    for (std::string_view bad : {"", "a/b", "..", ".", "a\\b"}) {
        auto answer = download_sprite_pack(places, bad);
        ASSERT_FALSE(answer) << bad;
        EXPECT_TRUE(answer.error().starts_with("persona 参数不能用作文件名")) << answer.error();
        EXPECT_TRUE(persona_refusal(bad).has_value());
    }
    EXPECT_FALSE(fs::exists(sprites()));
    EXPECT_FALSE(persona_refusal("dazi_anran").has_value());
}

TEST_F(SpritePacksTest, AGoodResourceZipIsUnpackedWithTwoEventsAndNoDownload) {
    write_file(resources.path() / "sprites" / (std::string(kId) + ".zip"), good_zip());
    const auto size = fs::file_size(resources.path() / "sprites" / (std::string(kId) + ".zip"));
    test::CapturedLog log;

    auto folder = download_sprite_pack(places, kId);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(read_file(pack() / "idle" / "frame_0001.webp"), kFrame);
    EXPECT_EQ(read_file(pack() / "idle" / "frame_0002.webp"), std::string(4000, 'w'));
    EXPECT_EQ(log.lines_with("[sprites] 用包内内置 zip persona=dazi_test 3 条目").size(), 1u) << log.text();
    const auto events = progress();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0].dump(),
        nlohmann::ordered_json({{"persona", kId}, {"phase", "extract"}, {"downloaded", 0}, {"total", size}})
            .dump());
    EXPECT_EQ(events[1]["phase"], "done");
    EXPECT_EQ(events[1]["total"], size);
    // Modes as unpacked: folders 0700, files 0600.
    EXPECT_EQ(mode_of(pack()), 0700u);
    EXPECT_EQ(mode_of(pack() / "idle"), 0700u);
    EXPECT_EQ(mode_of(pack() / "idle" / "frame_0001.webp"), 0600u);
    expect_no_leftovers();
}

TEST_F(SpritePacksTest, ABadResourceZipFallsBackToTheDownload) {
    struct Case {
        std::string resource;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"not a zip at all", "[sprites] 包内内置 zip 不可用 persona=dazi_test"},
        // It reads, but does not unpack: the host's copy is fetched instead.
        {ZipBuilder().add("../x.webp", "x").bytes(),
         "[sprites] 包内内置 zip 解压失败 persona=dazi_test：zip 内含非法路径"},
    };
    for (const Case& c : cases) {
        fs::remove_all(pack());
        write_file(resources.path() / "sprites" / (std::string(kId) + ".zip"), c.resource);
        const std::string zip = good_zip();
        serve(RawHttpServer::response(200, zip, zip.size()));
        test::CapturedLog log;
        auto folder = download_sprite_pack(places, kId);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(log.lines_with(c.warning).size(), 1u) << log.text();
        EXPECT_EQ(log.lines_with("[sprites] 安装完成 persona=dazi_test 主机=" + host()).size(), 1u);
        EXPECT_EQ(server->requests(), std::vector<std::string>{"GET /sprites/dazi_test.zip HTTP/1.1"});
        EXPECT_EQ(read_file(pack() / "idle" / "frame_0001.webp"), kFrame);
        expect_no_leftovers();
    }
}

TEST_F(SpritePacksTest, DownloadOutcomesFromALoopbackServer) {
    const std::string zip = good_zip();
    struct Case {
        std::string name;
        std::string raw;
        std::optional<std::string> error;  // the answer's start; none: installed
        std::uint64_t total;
    };
    const std::vector<Case> cases = {
        {"with a length", RawHttpServer::response(200, zip, zip.size()), std::nullopt, zip.size()},
        {"without a length", RawHttpServer::response(200, zip, std::nullopt), std::nullopt, 0},
        {"truncated", RawHttpServer::response(200, zip, zip.size() + 1000),
         fmt::format("下载被截断：{}/{} 字节（主机=", zip.size(), zip.size() + 1000), zip.size() + 1000},
        {"404", RawHttpServer::response(404, "gone", 4, "Not Found"),
         "下载失败：HTTP 404 Not Found（主机=", 0},
        {"not a zip", RawHttpServer::response(200, "hello", 5),
         "动画包不完整或损坏（很可能是服务端这份资源没传完）：Not a zip archive", 5},
        {"empty zip", RawHttpServer::response(200, ZipBuilder().bytes(), 22), "动画包是空的", 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pack());
        events.clear();
        serve(c.raw);
        test::CapturedLog log;
        auto folder = download_sprite_pack(places, kId);
        if (c.error) {
            ASSERT_FALSE(folder);
            EXPECT_TRUE(folder.error().starts_with(*c.error)) << folder.error();
            if (c.name == "404" || c.name == "truncated") {
                EXPECT_TRUE(folder.error().ends_with("（主机=" + host() + "）")) << folder.error();
            }
            EXPECT_EQ(log.lines_with("[sprites] 下载失败 persona=dazi_test：" + folder.error()).size(), 1u)
                << log.text();
            EXPECT_FALSE(fs::exists(pack()));
        } else {
            ASSERT_TRUE(folder) << folder.error();
            EXPECT_EQ(read_file(pack() / "idle" / "frame_0002.webp"), std::string(4000, 'w'));
            EXPECT_EQ(
                log.lines_with(fmt::format("[sprites] 下载完成 persona=dazi_test 主机={} {} 字节 / 3 条目",
                                           host(), zip.size()))
                    .size(),
                1u)
                << log.text();
        }
        EXPECT_EQ(log.lines_with("[sprites] 开始下载 persona=dazi_test 主机=" + host()).size(), 1u);
        for (const auto& event : progress()) {
            EXPECT_EQ(event["total"], c.total) << event.dump();
        }
        expect_no_leftovers();
    }
}

TEST_F(SpritePacksTest, NoServerIsARequestFailureNamingTheHost) {
    auto folder = download_sprite_pack(places, kId);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with("请求失败：")) << folder.error();
    EXPECT_TRUE(folder.error().ends_with("（主机=127.0.0.1:9）")) << folder.error();
    EXPECT_TRUE(progress().empty());
    expect_no_leftovers();
}

TEST_F(SpritePacksTest, AnEndlessOrOversizedBodyStopsAtTheLimitWithMemoryAndDiskBounded) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> announced;
    } cases[] = {{"endless", std::nullopt}, {"a stated 1 GiB", 1ULL << 30}};
    test::FakeGateway pack_host;
    places.base_url = pack_host.base_url() + "/sprites";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pack_host.on("/sprites/dazi_test.zip",
                     test::FakeReply::generated_body(c.announced, "application/zip"));
        test::CapturedLog log;
        test::GrowthWatch watch(tmp.path());
        auto folder = download_sprite_pack(places, kId);
        const test::GrowthWatch::Costs costs = watch.finish();
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), "动画包超过 200 MB，已停止下载（主机=" + host() + "）");
        EXPECT_EQ(log.lines_with("[sprites] 下载失败 persona=dazi_test：" + folder.error()).size(), 1u);
        EXPECT_LE(costs.largest_file, kMaxDownloadBytes);
        EXPECT_LT(costs.memory_rise, test::kPiecewiseMemoryRise);
        EXPECT_FALSE(fs::exists(pack()));
        expect_no_leftovers();
    }
}

TEST_F(SpritePacksTest, ProgressComesInBurstsAfterEachMebibyte) {
    std::string big(3 * 1024 * 1024, 'x');
    const std::string zip = ZipBuilder().add("idle/frame_0001.webp", big).bytes();
    serve(RawHttpServer::response(200, zip, zip.size()));
    auto folder = download_sprite_pack(places, kId);
    ASSERT_TRUE(folder) << folder.error();

    std::vector<std::uint64_t> downloads;
    for (const auto& event : progress()) {
        if (event["phase"] == "download") {
            downloads.push_back(event["downloaded"].get<std::uint64_t>());
        }
    }
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.front(), 0u);
    std::set<std::uint64_t> boundaries;
    for (std::size_t i = 1; i < downloads.size(); ++i) {
        EXPECT_LT(downloads[i] % 1'048'576, 65'536u) << downloads[i];
        boundaries.insert(downloads[i] / 1'048'576);
    }
    // The first 64 KiB count as the burst after boundary 0.
    EXPECT_EQ(boundaries, (std::set<std::uint64_t>{0, 1, 2, 3}));
    // A few per boundary, not one per piece.
    EXPECT_LE(downloads.size(), 1 + 4 * 8u);
    EXPECT_EQ(progress().back()["phase"], "done");
    EXPECT_EQ(progress().back()["downloaded"], zip.size());
}

TEST_F(SpritePacksTest, EntryNamesAreCheckedAndTheTopFolderIsDropped) {
    struct Case {
        std::string name;
        std::optional<std::string> lands;  // below the pack folder; none: refused
    };
    const std::vector<Case> cases = {
        {"dazi_test/idle/frame_0001.webp", "idle/frame_0001.webp"},
        {"idle/frame_0001.webp", "idle/frame_0001.webp"},
        {"other/idle/frame_0001.webp", "other/idle/frame_0001.webp"},
        {"a/../x.webp", "x.webp"},
        {"./idle//frame_0001.webp", "idle/frame_0001.webp"},
        {"idle\\frame_0001.webp", "idle/frame_0001.webp"},
        {"../x", std::nullopt},
        {"/abs", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a\\..\\..\\x", std::nullopt},
        {"C:/x", std::nullopt},
        {std::string("a\0b.webp", 8), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto relative = entry_relative_path(c.name, kId);
        ASSERT_EQ(relative.has_value(), c.lands.has_value());
        if (!c.lands) {
            const fs::path zip = tmp.path() / "bad.zip";
            ZipBuilder().add("idle/frame_0001.webp", "ok").add(c.name, "x").write(zip);
            test::TempDir into{"sprite-into"};
            auto unpacked = extract_sprite_pack_task(zip, kId, into.path());
            ASSERT_FALSE(unpacked);
            EXPECT_EQ(unpacked.error(), "zip 内含非法路径");
            fs::remove(zip);
            continue;
        }
        EXPECT_EQ(relative->generic_string(), *c.lands);
    }
}

TEST_F(SpritePacksTest, DamagedOrUnsupportedEntriesEndTheUnpacking) {
    struct Case {
        ZipItem item;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{.name = "idle/frame_0001.webp", .data = "x", .encrypted = true}, "Encryption not supported"},
        {{.name = "idle/frame_0001.webp", .data = "x", .method_override = 12},
         "Compression method not supported (12)"},
        {{.name = "idle/frame_0001.webp", .data = std::string(500, 'x'), .deflate = true, .crc = 1234},
         "CRC error"},
        {{.name = "idle/frame_0001.webp", .data = "stored", .crc = 99}, "CRC error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const fs::path zip = tmp.path() / "damaged.zip";
        ZipBuilder().add(c.item).write(zip);
        ASSERT_TRUE(validate_sprite_pack(zip));  // the directory reads; the damage shows while unpacking
        test::TempDir into{"sprite-into"};
        auto unpacked = extract_sprite_pack_task(zip, kId, into.path());
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error(), c.error);
        fs::remove(zip);
    }
}

TEST_F(SpritePacksTest, AFailedUnpackKeepsTheOldPackAndLeavesNoTemporaryFolder) {
    write_file(pack() / "idle" / "frame_0001.webp", "old");
    const fs::path zip = tmp.path() / "new.zip";
    ZipBuilder()
        .add("idle/frame_0001.webp", "new")
        .add({.name = "idle/frame_0002.webp", .data = "x", .crc = 7})
        .write(zip);
    auto failed = extract_sprite_pack(places, kId, pack(), zip, 0, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "CRC error");
    EXPECT_EQ(read_file(pack() / "idle" / "frame_0001.webp"), "old");
    EXPECT_FALSE(fs::exists(pack() / "idle" / "frame_0002.webp"));
    fs::remove(zip);
    expect_no_leftovers();

    // A whole one replaces it, and nothing of the old one stays.
    write_file(pack() / "stale" / "frame_0001.webp", "old");
    ZipBuilder().add("idle/frame_0001.webp", "new").write(zip);
    auto replaced = extract_sprite_pack(places, kId, pack(), zip, 0, 0);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read_file(pack() / "idle" / "frame_0001.webp"), "new");
    EXPECT_FALSE(fs::exists(pack() / "stale"));
    fs::remove(zip);
    expect_no_leftovers();
}

TEST_F(SpritePacksTest, TooManyEntriesStopTheUnpacking) {
    ZipBuilder many;
    for (std::size_t i = 0; i <= kMaxEntries; ++i) {
        many.add(fmt::format("idle/{}/", i), "");
    }
    const fs::path zip = tmp.path() / "many.zip";
    many.write(zip);
    test::TempDir into{"sprite-into"};
    auto unpacked = extract_sprite_pack_task(zip, kId, into.path());
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), "动画包条目过多：20001 条（上限 20000 条）");
}

TEST_F(SpritePacksTest, StaleUnpackingFoldersAreSweptAtTheFirstLookup) {
    fs::create_directories(sprites() / "sprite-x-dazi_test-abc123" / "idle");
    fs::create_directories(sprites() / "dazi_keep");
    auto dir = sprites_dir(places.data_dir);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_FALSE(fs::exists(sprites() / "sprite-x-dazi_test-abc123"));
    EXPECT_TRUE(fs::exists(sprites() / "dazi_keep"));
}

TEST(SpriteUrlHost, IsTheTextBetweenTheSlashesAndTheNextSlash) {
    EXPECT_EQ(url_host("https://packs.example/sprites/a.zip"), "packs.example");
    EXPECT_EQ(url_host("http://127.0.0.1:8080"), "127.0.0.1:8080");
    EXPECT_EQ(url_host("packs.example/sprites"), "?");
}

}  // namespace
}  // namespace orvane::sprites

// The self-updater against a loopback update host, with packages signed
// offline by Debian's minisign.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "storage/settings_store.h"
#include "support/captured_log.h"
#include "support/fake_gateway.h"
#include "support/growth_watch.h"
#include "support/temp_dir.h"
#include "update/minisign.h"
#include "update/updater.h"
#include "util/base64.h"
#include "util/clock.h"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A minisign key pair made once for the whole program.
class Signer {
public:
    Signer() {
        const fs::path dir = dir_.path();
        run(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", (dir / "k.pub").string(),
                        (dir / "k.sec").string()));
        public_key_ = util::base64_encode(read_all(dir / "k.pub"));
    }
    const std::string& public_key() const { return public_key_; }
    // The signature file of the bytes, as its Base64 text (legacy: not prehashed).
    std::string sign(const std::string& bytes, bool legacy = false) const {
        const fs::path file = dir_.path() / "m.bin";
        write_all(file, bytes);
        fs::remove(dir_.path() / "m.sig");
        run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' >/dev/null 2>&1", legacy ? "-l" : "",
                        (dir_.path() / "k.sec").string(), file.string(), (dir_.path() / "m.sig").string()));
        return util::base64_encode(read_all(dir_.path() / "m.sig"));
    }

private:
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("minisign failed: " + command);
        }
    }
    test::TempDir dir_{"orvane-minisign"};
    std::string public_key_;
};

const Signer& signer() {
    static const Signer instance;
    return instance;
}

std::string arch() {
    utsname names{};
    ::uname(&names);
    return names.machine;
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "bin");
        write_all(target(), "#!/bin/sh\necho old\n");
        fs::permissions(target(), fs::perms::owner_all);
    }
    fs::path root() const { return dir_.path(); }
    fs::path target() const { return root() / "bin" / "orvane"; }
    std::string check_path() const { return fmt::format("/update/linux/{}/0.2.5", arch()); }

    std::shared_ptr<Updater> make(UpdaterTiming timing = {}) {
        UpdaterConfig config;
        config.endpoint = host.base_url() + "/update/{{target}}/{{arch}}/{{current_version}}";
        config.public_key = signer().public_key();
        config.current_version = "0.2.5";
        config.cache_base = root() / "cache";
        config.install_target = install_target.empty() ? target() : install_target;
        auto made = Updater::create(
            config, settings, runtime, [this] { ++restarts; }, timing);
        made->init_state();
        return made;
    }
    // The host announces the version with its package at /pkg/<version>.
    void announce(const std::string& version, const std::string& package, std::string signature = "",
                  FakeReply download = {}) {
        if (signature.empty()) {
            signature = signer().sign(package);
        }
        host.on(check_path(), FakeReply::json({{"version", version},
                                               {"url", host.base_url() + "/pkg/" + version},
                                               {"signature", signature},
                                               {"notes", ""},
                                               {"pub_date", "2026-12-01T00:00:00Z"}}));
        if (download.body == "{}") {
            download = FakeReply::text(package, 200, "application/octet-stream");
        }
        host.on("/pkg/" + version, std::move(download));
    }
    std::optional<std::string> setting(std::string_view key) {
        return storage::settings_string(settings, key);
    }
    fs::path package(const std::string& version) {
        return root() / "cache" / "updates" / package_file_name(version);
    }
    std::string phase(Updater& updater) { return std::string(phase_name(updater.snapshot().phase)); }

    test::TempDir dir_{"orvane-update"};
    storage::SettingsFile settings{dir_.path() / "data"};
    test::FakeGateway host;
    test::CapturedLog log;
    std::atomic<int> restarts{0};
    fs::path install_target;
    util::AsyncRuntime runtime{2};
};

TEST(Versions, NumbersAreTheDigitRunsAndPackagesAreNamedSafely) {
    EXPECT_EQ(version_numbers("1.0.0-beta.2"), (std::vector<std::uint64_t>{1, 0, 0, 2}));
    EXPECT_EQ(version_numbers("1.99999999999999999999999.3"), (std::vector<std::uint64_t>{1, 3}));
    const struct {
        const char *candidate, *current;
        bool newer;
    } cases[] = {{"0.2.10", "0.2.9", true},
                 {"1.0", "1.0.0", false},
                 {"1.0.0", "1.0", false},
                 {"x", "0.0", false},
                 {"0.2.5", "0.2.6", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(version_is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    }
    EXPECT_EQ(package_file_name("0.2.6"), "pending-0.2.6.bin");
    EXPECT_EQ(package_file_name("1.0 beta+2"), "pending-1.0_beta_2.bin");
    EXPECT_EQ(package_file_name("../x"), "pending-.._x.bin");
}

TEST(Minisign, AcceptsWhatTheKeySignedAndNothingElse) {
    const std::string bytes = "the new program";
    const std::vector<std::uint8_t> message(bytes.begin(), bytes.end());
    for (bool legacy : {false, true}) {
        EXPECT_TRUE(verify_minisign(message, signer().sign(bytes, legacy), signer().public_key()));
    }
    std::vector<std::uint8_t> changed = message;
    changed.back() ^= 1;
    auto refused = verify_minisign(changed, signer().sign(bytes), signer().public_key());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "签名校验失败");
    EXPECT_FALSE(verify_minisign(message, "not a signature", signer().public_key()));
}

// A build given no update address or no key says so, and its check fails
// without asking anyone.
TEST_F(UpdaterTest, ABuildWithoutAnAddressOrAKeyDoesNotUpdateItself) {
    for (const bool has_address : {false, true}) {
        UpdaterConfig config;
        config.endpoint = has_address ? host.base_url() + "/update/{{target}}" : "";
        config.public_key = has_address ? "" : signer().public_key();
        config.current_version = "0.2.5";
        config.cache_base = root() / "cache";
        config.install_target = target();
        auto updater = Updater::create(config, settings, runtime, [] {});
        updater->init_state();
        EXPECT_EQ(updater->status()["self_update"], false);
        EXPECT_FALSE(updater->check_and_download(30s));
    }
    EXPECT_EQ(host.request_count(), 0u);
    EXPECT_EQ(make()->status()["self_update"], true);
}

TEST_F(UpdaterTest, ThePhasesOfCheckDownloadAndReady) {
    auto updater = make();
    EXPECT_EQ(updater->snapshot().last_check_at, 0);
    host.on(check_path(), FakeReply::text("", 204));
    {
        util::ScopedNow now(1'790'000'000);
        auto status = updater->check_and_download(30s);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["phase"], "idle");
        EXPECT_EQ((*status)["last_check_at"], 1'790'000'000);
    }
    EXPECT_EQ(
        updater->status().dump(),
        R"({"enabled":true,"phase":"idle","version":"","progress":0,"error":"","last_check_at":1790000000,"skipped_version":"","self_update":true})");

    announce("0.3.0", "new program");
    auto ready = updater->check_and_download(30s);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ((*ready)["phase"], "ready");
    EXPECT_EQ((*ready)["progress"], 100);
    EXPECT_EQ((*ready)["version"], "0.3.0");
    EXPECT_EQ(read_all(package("0.3.0")), "new program");
    EXPECT_EQ(setting("update_pending_version"), "0.3.0");
    EXPECT_TRUE(setting("update_pending_signature"));

    // Found again: no second download.
    ASSERT_TRUE(updater->check_and_download(30s));
    EXPECT_EQ(host.requests_to("/pkg/0.3.0").size(), 1u);
    EXPECT_EQ(log.lines_with("[update] 版本 0.3.0 已下载待应用，跳过重复下载").size(), 1u);

    // A host that fails keeps the ready package and shows the error.
    host.on(check_path(), FakeReply::json({{"error", "down"}}, 500));
    auto failed = updater->check_and_download(30s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "检查更新失败: HTTP 500");
    EXPECT_EQ(phase(*updater), "ready");
    EXPECT_EQ(updater->snapshot().error, "检查更新失败: HTTP 500");

    // A fresh start finds the package and shows it ready.
    auto next = make();
    EXPECT_EQ(phase(*next), "ready");
    EXPECT_EQ(next->snapshot().version, "0.3.0");
}

TEST_F(UpdaterTest, ABadSignatureStoresNothing) {
    auto updater = make();
    announce("0.3.0", "new program", signer().sign("other program"));
    auto failed = updater->check_and_download(30s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "下载更新包失败: 签名校验失败");
    EXPECT_EQ(phase(*updater), "error");
    EXPECT_FALSE(fs::exists(package("0.3.0")));
    EXPECT_FALSE(setting("update_pending_version"));
}

TEST_F(UpdaterTest, ASkippedVersionIsNotDownloaded) {
    auto updater = make();
    EXPECT_EQ((*updater->skip_version("   "))["skipped_version"], "");
    EXPECT_EQ((*updater->skip_version("  0.3.0 "))["skipped_version"], "0.3.0");
    EXPECT_EQ(setting("update_skipped_version"), "0.3.0");
    announce(" 0.3.0", "new program");
    auto status = updater->check_and_download(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["phase"], "idle");
    EXPECT_EQ((*status)["version"], " 0.3.0");
    EXPECT_TRUE(host.requests_to("/pkg/ 0.3.0").empty());
    EXPECT_TRUE(make()->snapshot().skipped_version == "0.3.0");
}

TEST_F(UpdaterTest, WithoutASizeProgressStaysAtZeroUntilReady) {
    auto updater = make();
    const std::string bytes(64 * 1024, 'p');
    announce("0.3.0", bytes, "", FakeReply::stream(bytes, "application/octet-stream", 400ms));
    auto running = std::async(std::launch::async, [&] { return updater->check_and_download(30s); });
    bool saw_downloading = false;
    while (running.wait_for(5ms) != std::future_status::ready) {
        UpdateState state = updater->snapshot();
        if (state.phase == UpdatePhase::Downloading) {
            saw_downloading = true;
            EXPECT_EQ(state.progress, 0);
        }
    }
    auto status = running.get();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(saw_downloading);
    EXPECT_EQ((*status)["progress"], 100);
}

TEST_F(UpdaterTest, AStalledDownloadIsBrokenOff) {
    UpdaterTiming timing;
    timing.stall_time = 1s;
    auto updater = make(timing);
    const std::string bytes(64 * 1024, 'p');
    announce("0.3.0", bytes, "", FakeReply::stream(bytes, "application/octet-stream", 60s));
    auto failed = updater->check_and_download(30s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "下载更新包失败: 下载停滞（1 秒内低于 1 KiB/s）");
    EXPECT_EQ(phase(*updater), "error");
}

TEST_F(UpdaterTest, AnOversizedPackageStopsAtItsLimitWithMemoryAndDiskBounded) {
    constexpr std::uint64_t kLimit = 100ULL * 1024 * 1024;
    constexpr std::uint64_t kGiB = 1ULL << 30;
    const struct {
        const char* name;
        std::optional<std::uint64_t> announced;
    } cases[] = {{"a 1 GiB stream of no stated size", std::nullopt}, {"a stated 1 GiB", kGiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto updater = make();
        announce("0.3.0", "unused", signer().sign("new program"),
                 FakeReply::generated_body(c.announced, "application/octet-stream"));
        fs::create_directories(root() / "cache" / "updates");
        test::GrowthWatch watch(root() / "cache" / "updates");
        auto failed = updater->check_and_download(30s);
        const test::GrowthWatch::Costs costs = watch.finish();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "下载更新包失败: 更新包超过 100 MB，已停止下载");
        EXPECT_EQ(phase(*updater), "error");
        EXPECT_LE(costs.largest_file, kLimit);
        EXPECT_LT(costs.memory_rise, test::kPiecewiseMemoryRise);
        EXPECT_TRUE(fs::is_empty(root() / "cache" / "updates"));
        EXPECT_FALSE(setting("update_pending_version"));
    }
}

TEST_F(UpdaterTest, ValuesFromOutsideNeverMakeASettingsFileTheNextStartRefuses) {
    auto updater = make();
    (void)updater->set_enabled(false);
    const std::string huge(5 * 1024 * 1024, '9');
    auto skipped = updater->skip_version(huge);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), "版本号太长了（64 字节以内）");
    EXPECT_EQ(updater->snapshot().skipped_version, "");

    // A host that announces a long version, or pads the signature's unsigned
    // comment line, has both refused before anything is stored; an
    // announcement past 1 MiB is not even read.
    const std::string long_text(200 * 1024, '9');
    announce("1.0." + long_text, "new program");
    auto long_version = updater->check_and_download(30s);
    ASSERT_FALSE(long_version);
    EXPECT_EQ(long_version.error(), "检查更新失败: 公告的版本号超过 64 字节");
    const std::vector<std::uint8_t> decoded = util::base64_decode(signer().sign("new program")).value();
    const std::string signature(decoded.begin(), decoded.end());
    const std::string padded = "untrusted comment: " + long_text + signature.substr(signature.find('\n'));
    announce("0.3.0", "new program", util::base64_encode(padded));
    auto long_signature = updater->check_and_download(30s);
    ASSERT_FALSE(long_signature);
    EXPECT_EQ(long_signature.error(), "检查更新失败: 公告的签名超过 16384 字节");
    announce("0.3.0", "new program", util::base64_encode("untrusted comment: " + huge));
    auto huge_announcement = updater->check_and_download(30s);
    ASSERT_FALSE(huge_announcement);
    EXPECT_TRUE(huge_announcement.error().starts_with("检查更新失败: ")) << huge_announcement.error();

    auto next_start = storage::SettingsStore::load(settings.file_path());
    ASSERT_TRUE(next_start) << next_start.error();
    EXPECT_EQ((*next_start)->get("auto_update_enabled"), json(false));
    EXPECT_FALSE((*next_start)->get("update_skipped_version"));
    EXPECT_FALSE((*next_start)->get("update_pending_signature"));
}

TEST_F(UpdaterTest, TheSwitchIsOffOnlyForAStoredFalse) {
    const struct {
        json value;
        bool enabled;
    } cases[] = {{"false", true}, {false, false}, {1, true}, {true, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(storage::settings_put(settings, "auto_update_enabled", c.value));
        EXPECT_EQ(make()->snapshot().enabled, c.enabled) << c.value;
    }
    auto updater = make();
    EXPECT_EQ(updater->set_enabled(true)["enabled"], true);
    EXPECT_EQ(storage::settings_value(settings, "auto_update_enabled"), json(true));
}

TEST_F(UpdaterTest, StaleBookkeepingIsClearedAtStart) {
    // Not newer than the running version: file and keys go.
    ASSERT_TRUE(storage::settings_put(settings, "update_pending_version", "0.2.5.0"));
    ASSERT_TRUE(storage::settings_put(settings, "update_pending_signature", "sig"));
    fs::create_directories(package("0.2.5.0").parent_path());
    write_all(package("0.2.5.0"), "old");
    make();
    EXPECT_FALSE(fs::exists(package("0.2.5.0")));
    EXPECT_FALSE(setting("update_pending_version"));
    EXPECT_FALSE(setting("update_pending_signature"));

    // A newer pending version without its file shows idle and keeps the keys.
    ASSERT_TRUE(storage::settings_put(settings, "update_pending_version", "0.3.0"));
    EXPECT_EQ(phase(*make()), "idle");
    EXPECT_EQ(setting("update_pending_version"), "0.3.0");

    // A lone signature key is removed with the rest.
    ASSERT_TRUE(storage::settings_remove(settings, "update_pending_version"));
    ASSERT_TRUE(storage::settings_put(settings, "update_pending_signature", "sig"));
    EXPECT_TRUE(make()->clear_pending_update());
    EXPECT_FALSE(setting("update_pending_signature"));
}

TEST_F(UpdaterTest, AtStartAPackageTheHostStillOffersIsInstalledAndOtherwiseDropped) {
    const std::string program = "#!/bin/sh\necho new\n";
    announce("0.3.0", program);
    ASSERT_TRUE(make()->check_and_download(30s));

    // The host has moved on: the package is stale.
    announce("0.3.1", "newer");
    make()->apply_pending_at_start();
    EXPECT_EQ(log.lines_with("本地更新包已过期（服务端公告版本已变为 0.3.1）").size(), 1u) << log.text();
    EXPECT_FALSE(fs::exists(package("0.3.0")));
    EXPECT_FALSE(setting("update_pending_version"));
    EXPECT_EQ(restarts, 0);

    // Offered as downloaded: installed, and the program restarts.
    announce("0.3.0", program);
    ASSERT_TRUE(make()->check_and_download(30s));
    make()->apply_pending_at_start();
    EXPECT_EQ(read_all(target()), program);
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(setting("update_pending_version"));
}

// An install killed while it wrote the new program leaves its temporary file
// beside the target; the next start takes away those of its own pattern only.
TEST_F(UpdaterTest, AtStartTheTemporaryFilesOfAKilledInstallAreRemoved) {
    const fs::path bin = target().parent_path();
    const std::vector<std::string> stale = {".orvane.update-Ab12Cd", ".orvane.update-zzzzzz"};
    const std::vector<std::string> kept = {".orvane.update-notes.txt", ".other.update-Ab12Cd",
                                           "orvane.update-Ab12Cd", ".orvane.update-Ab12C"};
    for (const auto& name : stale) {
        write_all(bin / name, std::string(4096, 'x'));
    }
    for (const auto& name : kept) {
        write_all(bin / name, "someone else's");
    }
    fs::create_directory(bin / ".orvane.update-dir123");
    make()->apply_pending_at_start();
    for (const auto& name : stale) {
        EXPECT_FALSE(fs::exists(bin / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(bin / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(bin / ".orvane.update-dir123"));
    EXPECT_EQ(read_all(target()), "#!/bin/sh\necho old\n");
}

TEST_F(UpdaterTest, AtStartAHostThatDoesNotAnswerInTimeKeepsEverything) {
    announce("0.3.0", "new program");
    ASSERT_TRUE(make()->check_and_download(30s));
    UpdaterTiming timing;
    timing.startup_timeout = 1s;
    host.on(check_path(), FakeReply::text("", 204).after(3s));
    auto next = make(timing);
    next->apply_pending_at_start();
    EXPECT_EQ(log.lines_with("[update] 启动应用更新超时（1s，静默放弃）").size(), 1u) << log.text();
    EXPECT_TRUE(fs::exists(package("0.3.0")));
    EXPECT_EQ(setting("update_pending_version"), "0.3.0");
    EXPECT_EQ(phase(*next), "ready");
}

TEST_F(UpdaterTest, InstallingInTheRunThatDownloadedAsksTheHostNothingAndStartsTheNewProgram) {
    const fs::path started = root() / "started";
    const std::string program = fmt::format("#!/bin/sh\necho new > '{}'\n", started.string());
    announce("0.3.0", program);
    auto updater = Updater::create({host.base_url() + "/update/{{target}}/{{arch}}/{{current_version}}",
                                    signer().public_key(), "0.2.5", root() / "cache", target()},
                                   settings, runtime, [this] {
                                       // The restart starts whatever is installed now.
                                       ++restarts;
                                       EXPECT_EQ(std::system(target().c_str()), 0);
                                   });
    updater->init_state();
    ASSERT_TRUE(updater->check_and_download(30s));
    const std::size_t asked = host.requests_to(check_path()).size();
    auto installed = updater->install_pending();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(host.requests_to(check_path()).size(), asked);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(read_all(started), "new\n");
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(setting("update_pending_version"));
    EXPECT_EQ(phase(*updater), "idle");
}

TEST_F(UpdaterTest, AReplacedPackageFileIsRefusedAtInstall) {
    announce("0.3.0", "new program");
    auto updater = make();
    ASSERT_TRUE(updater->check_and_download(30s));
    write_all(package("0.3.0"), "something else");
    auto refused = updater->install_pending();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "安装更新失败: 签名校验失败");
    EXPECT_EQ(read_all(target()), "#!/bin/sh\necho old\n");
    EXPECT_EQ(setting("update_pending_version"), "0.3.0");
    EXPECT_EQ(restarts, 0);
}

TEST_F(UpdaterTest, AnInstallFolderThatCannotBeWrittenKeepsTheBookkeeping) {
    write_all(root() / "not-a-folder", "x");
    install_target = root() / "not-a-folder" / "orvane";
    announce("0.3.0", "new program");
    auto updater = make();
    ASSERT_TRUE(updater->check_and_download(30s));
    auto refused = updater->install_pending();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("安装更新失败: ")) << refused.error();
    EXPECT_EQ(setting("update_pending_version"), "0.3.0");
    EXPECT_TRUE(fs::exists(package("0.3.0")));
}

TEST_F(UpdaterTest, InstallAfterARestartAsksAndDropsWhatTheHostNoLongerOffers) {
    announce("0.3.0", "new program");
    ASSERT_TRUE(make()->check_and_download(30s));
    host.on(check_path(), FakeReply::text("", 204));
    auto fresh = make();
    ASSERT_TRUE(fs::exists(package("0.3.0")));
    auto refused = fresh->install_pending();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "服务端已不再提供该版本；已放弃这份过期的更新包，请重新点「检查更新」");
    EXPECT_FALSE(fs::exists(package("0.3.0")));
    EXPECT_EQ(make()->install_pending().error(), "还没有已下载的更新");
}

TEST_F(UpdaterTest, TheLoopChecksOnceTheSwitchIsOn) {
    ASSERT_TRUE(storage::settings_put(settings, "auto_update_enabled", false));
    UpdaterTiming timing;
    timing.first_wait_base = 0ms;
    timing.first_wait_spread = 0ms;
    timing.off_poll = 50ms;
    host.on(check_path(), FakeReply::text("", 204));
    auto updater = make(timing);
    updater->start();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(host.requests_to(check_path()).empty());
    updater->set_enabled(true);
    ASSERT_TRUE(host.wait_for_requests(1, 10s));
    updater->stop();
    EXPECT_EQ(host.requests_to(check_path()).size(), 1u);
}

// What is planted in its cache folder neither stalls a download nor has it
// write anywhere but into a file of its own.
TEST_F(UpdaterTest, PlantedFilesAndFoldersInTheCacheAreNeverWrittenThrough) {
    const fs::path updates = root() / "cache" / "updates";
    const fs::path partial = updates / "download.part";
    const fs::path elsewhere = root() / "elsewhere";
    const struct {
        const char* what;
        std::function<void()> plant;
        bool downloads;       // the package is stored all the same
        const char* refusal;  // in the failure's text otherwise
    } cases[] = {
        {"a FIFO at download.part",
         [&] {
             fs::create_directories(updates);
             ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0);
         },
         false, "download.part is not a regular file"},
        {"a hard link at download.part",
         [&] {
             fs::create_directories(updates);
             fs::create_hard_link(elsewhere / "theirs", partial);
         },
         true, ""},
        {"a link at download.part",
         [&] {
             fs::create_directories(updates);
             fs::create_symlink(elsewhere / "theirs", partial);
         },
         false, "download.part is a symbolic link"},
        {"updates/ a link to another folder", [&] { fs::create_directory_symlink(elsewhere, updates); },
         false, "updates is a symbolic link where a folder of the program's own belongs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root() / "cache");
        fs::remove_all(elsewhere);
        fs::create_directories(root() / "cache");
        fs::create_directories(elsewhere);
        fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        write_all(elsewhere / "theirs", "their file");
        c.plant();
        ASSERT_TRUE(storage::settings_remove(settings, "update_pending_version"));
        auto updater = make();
        announce("0.3.0", "new program");
        // A download held in open() is let go by a reader, so that the case
        // fails instead of hanging the test.
        auto pending = std::async(std::launch::async, [&] { return updater->check_and_download(30s); });
        const bool returned = pending.wait_for(10s) == std::future_status::ready;
        const int reader = returned ? -1 : ::open(partial.c_str(), O_RDONLY | O_NONBLOCK);
        auto result = pending.get();
        if (reader >= 0) {
            ::close(reader);
        }
        ASSERT_TRUE(returned) << "the download waited in open()";
        if (c.downloads) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(read_all(package("0.3.0")), "new program");
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.refusal), std::string::npos) << result.error();
            EXPECT_EQ(log.lines_with(std::string("[update] ") + result.error()).size(), 1u) << log.text();
        }
        EXPECT_EQ(read_all(elsewhere / "theirs"), "their file");
        EXPECT_FALSE(fs::exists(elsewhere / package_file_name("0.3.0")));
        EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
    }
}

}  // namespace
}  // namespace orvane::update

// The switches, the persona descriptions, the reports, the debug anchors and
// the gateway's speech and quota as the pages reach them.
#include <gtest/gtest.h>

#include "character/persona_catalogue.h"
#include "commands/command_fixture.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "util/clock.h"

namespace orvane::commands {
namespace {

using nlohmann::json;
using test::FakeReply;

constexpr std::int64_t kNow = 1'780'000'000;
constexpr std::int64_t kDay = 86'400;

class SettingsCommands : public ::testing::Test {
protected:
    void run(std::string_view sql_text, std::int64_t a, std::int64_t b, const std::string& c = "") {
        ASSERT_TRUE(f.store().with_connection([&](storage::sql::Connection& connection) {
            return storage::sql::execute(connection, sql_text, f.persona_id(), a, b, c);
        }));
    }
    // A desktop-activity run of `cls` from `start` for `length` seconds.
    void activity(const std::string& cls, std::int64_t start, std::int64_t length) {
        run("INSERT INTO ta_activity_runs (persona_id, started_at, ended_at, class) VALUES (?1, ?2, ?2 + ?3, "
            "?4)",
            start, length, cls);
    }
    void expression(std::int64_t ts, const std::string& channel, std::optional<std::int64_t> replied,
                    const std::string& intent = "chat") {
        ASSERT_TRUE(f.store().with_connection([&](storage::sql::Connection& connection) {
            return storage::sql::execute(connection,
                                         "INSERT INTO expression_baseline (persona_id, ts, channel, intent, "
                                         "replied_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                         f.persona_id(), ts, channel, intent, replied);
        }));
    }

    util::ScopedNow now{kNow};
    test::CapturedLog log;
    test::CommandFixture f{/*debug_commands=*/true};
};

TEST_F(SettingsCommands, SwitchesAreStoredAsOneOrZero) {
    const struct {
        const char* stored;
        bool on;
    } readings[] = {{"1", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {"on", false}, {"2", false}};
    EXPECT_EQ(f.ok("ctx_awareness_get"), false);
    for (const auto& r : readings) {
        ASSERT_TRUE(f.store().meta().set_meta("ctx_awareness", r.stored));
        EXPECT_EQ(f.ok("ctx_awareness_get"), r.on) << r.stored;
    }
    EXPECT_TRUE(f.ok("ctx_awareness_set", {{"enabled", false}}).is_null());
    EXPECT_EQ(f.store().meta().get_meta("ctx_awareness"), "0");
    EXPECT_TRUE(f.ok("set_debug_prompts", {{"enabled", true}}).is_null());
    EXPECT_EQ(f.store().meta().get_meta("debug_prompts"), "1");
    EXPECT_EQ(log.lines_with("[debug] 提示词全量打印 → 开").size(), 1u);

    // Off while already off still stores the choice.
    EXPECT_EQ(f.ok("autostart_get"), false);
    EXPECT_TRUE(f.ok("autostart_set", {{"enabled", false}}).is_null());
    EXPECT_EQ(f.store().meta().get_meta("autostart"), "0");
    EXPECT_EQ(log.lines_with("[autostart] 开机自启动 → 关").size(), 1u);
    EXPECT_TRUE(f.ok("autostart_set", {{"enabled", true}}).is_null());
    EXPECT_EQ(f.ok("autostart_get"), true);
    EXPECT_EQ(f.store().meta().get_meta("autostart"), "1");
    EXPECT_EQ(f.fails("autostart_set", {{"enabled", "yes"}}),
              "invalid type: string \"yes\", expected a boolean");
}

TEST_F(SettingsCommands, PersonasAreDescribedWithNameAsLabelAndCategoryAsTag) {
    EXPECT_EQ(f.ok("get_persona"), (json{{"id", f.persona_id()}, {"name", f.persona_name()}}));
    json list = f.ok("list_builtin_personas");
    const auto expected = character::builtin_persona_list();
    ASSERT_EQ(list.size(), expected.size());
    EXPECT_EQ(list[0].dump(),
              json({{"id", expected[0].id}, {"label", expected[0].name}, {"tag", expected[0].label}}).dump());
    EXPECT_NE(expected[0].name, expected[0].label);
}

TEST_F(SettingsCommands, TheDesktopReportCountsWholeRunsInsideItsWindow) {
    activity("office", kNow - 3600, 30 * 60);
    activity("unknown", kNow - 3000, 10 * 60);
    for (int i = 0; i < 3; ++i) {
        activity("comm", kNow - 2000 + i * 100, 100);  // 5 min, rounded after summing
    }
    activity("study", kNow - kDay - 10, 3 * 3600);  // started before the one-day window
    activity("study", kNow - 100, 0);               // no length
    json report = f.ok("ctx_class_report", {{"personaId", f.persona_id()}});
    EXPECT_EQ(report["days"], 1);
    EXPECT_EQ(report["total_mins"], 45);
    EXPECT_EQ(report["unknown_mins"], 10);
    EXPECT_EQ(report["unknown_pct"], 22);
    EXPECT_EQ(report["by_class"].dump(), json::parse(R"([{"class":"office","mins":30,"pct":66},
        {"class":"unknown","mins":10,"pct":22},{"class":"comm","mins":5,"pct":11}])")
                                             .dump());

    const struct {
        json days;
        int used;
    } windows[] = {{0, 1}, {1, 1}, {nullptr, 1}, {30, 7}};
    for (const auto& w : windows) {
        EXPECT_EQ(f.ok("ctx_class_report", {{"personaId", f.persona_id()}, {"days", w.days}})["days"], w.used)
            << w.days;
    }
    EXPECT_EQ(f.ok("ctx_class_report", {{"personaId", f.persona_id()}, {"days", 30}})["total_mins"],
              45 + 180);

    json other = f.ok("ctx_class_report", {{"personaId", "nobody"}});
    EXPECT_EQ(other["total_mins"], 0);
    EXPECT_TRUE(other["unknown_pct"].is_null());
    EXPECT_EQ(f.fails("ctx_class_report", {{"personaId", f.persona_id()}, {"days", -1}}),
              "invalid value: integer `-1`, expected u32");
}

TEST_F(SettingsCommands, ThreeFiftySecondRunsAreThreeMinutes) {
    for (int i = 0; i < 3; ++i) {
        activity("office", kNow - 1000 + i * 60, 50);
    }
    json report = f.ok("ctx_class_report", {{"personaId", f.persona_id()}});
    EXPECT_EQ(report["by_class"][0]["mins"], 3);
}

TEST_F(SettingsCommands, TheBaselineReportGroupsRepliesByIntentAndChannel) {
    expression(kNow - 100, "message", kNow - 50);
    expression(kNow - 200, "say", kNow - 10, "care");
    expression(kNow - 300, "message", std::nullopt);
    expression(kNow - 8 * kDay, "note", std::nullopt, "share");  // outside the default week
    json report = f.ok("expr_baseline_report", {{"personaId", f.persona_id()}});
    EXPECT_EQ(report["days"], 7);
    EXPECT_EQ(report["rows"], 3);
    EXPECT_EQ(report["total"], (json{{"sent", 3}, {"replied", 2}, {"reply_rate_pct", 66}}));
    EXPECT_EQ(report["by_channel"].dump(),
              json::parse(R"([{"channel":"message","replied":1,"reply_rate_pct":50,"sent":2},
                  {"channel":"say","replied":1,"reply_rate_pct":100,"sent":1}])")
                  .dump());
    EXPECT_EQ(report["by_intent"].size(), 2u);
    const struct {
        json days;
        int used;
    } windows[] = {{0, 1}, {nullptr, 7}, {100, 28}};
    for (const auto& w : windows) {
        EXPECT_EQ(f.ok("expr_baseline_report", {{"personaId", f.persona_id()}, {"days", w.days}})["days"],
                  w.used);
    }
    json empty = f.ok("expr_baseline_report", {{"personaId", "nobody"}});
    EXPECT_EQ(empty["total"], (json{{"sent", 0}, {"replied", 0}, {"reply_rate_pct", nullptr}}));
}

TEST_F(SettingsCommands, DebugAnchorsAreInjectedWithinTheStoresRulesAndCleared) {
    auto inject = [&](const std::string& kind, const std::string& title) {
        return f.call("debug_anchor_inject",
                      {{"personaId", f.persona_id()}, {"kind", kind}, {"title", title}}, "chat");
    };
    auto first = inject("exam_kaoyan", "考研");
    ASSERT_TRUE(first);
    auto again = inject("exam_kaoyan", "考研二战");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    ASSERT_TRUE(inject("job_pressure", "赶项目"));
    const std::string refused = "注入被红线层拒绝（kind 不在词表/活跃已满 2/参数非法）: ";
    EXPECT_EQ(inject("venture", "创业").error(), refused + "venture");
    EXPECT_EQ(inject("birthday", "生日").error(), refused + "birthday");
    EXPECT_EQ(log.lines_with("[debug] 测试锚点已注入 #").size(), 3u);
    EXPECT_NE(log.text().find("anchor_at=None"), std::string::npos);

    EXPECT_EQ(f.ok("debug_anchor_clear", {{"personaId", f.persona_id()}}), 2);
    EXPECT_EQ(f.ok("debug_anchor_clear", {{"personaId", f.persona_id()}}), 0);
    EXPECT_EQ(log.lines_with("[debug] 测试锚点已清除 0 条").size(), 1u);
}

TEST(DebugCommands, AreAbsentWithoutTheDebugSwitch) {
    test::CommandFixture f;
    for (const CommandDefinition& definition : command_table()) {
        EXPECT_EQ(f.shell.commands().contains(definition.name), !definition.debug_only) << definition.name;
    }
    EXPECT_FALSE(f.shell.commands().contains("debug_anchor_inject"));
}

TEST_F(SettingsCommands, SpeechAndQuotaComeFromTheGateway) {
    f.gateway().on("/v1/quota", FakeReply::json({{"used", 3}, {"limit", 50}}));
    f.gateway().on("/v1/tts", FakeReply::json({{"audio_b64", "UklGRg=="}, {"mime", "audio/mpeg"}}));
    EXPECT_EQ(f.ok("quota_get"), (json{{"used", 3}, {"limit", 50}}));
    EXPECT_EQ(f.ok("tts_speak", {{"text", "你好"}, {"personaId", f.persona_id()}, {"kind", "chat"}}),
              (json{{"data", "UklGRg=="}, {"mime", "audio/wav"}}));
    EXPECT_EQ(f.gateway().requests_to("/v1/tts")[0].json["text"], "你好");
    EXPECT_EQ(f.fails("tts_speak", {{"text", "  "}, {"personaId", f.persona_id()}, {"kind", "chat"}}),
              "空文本");
}

}  // namespace
}  // namespace orvane::commands

namespace orvane::commands {
namespace {

// The update commands write settings.json from the page's and the update
// host's texts; none of them may leave a file the next start refuses.
TEST(UpdateCommands, OversizedTextsAreRefusedAndTheNextStartStillReadsTheFile) {
    test::CommandFixture f;
    storage::SettingsFile settings(f.temp.home().data_dir());
    test::FakeGateway host;
    update::UpdaterConfig config;
    config.endpoint = host.base_url() + "/update/{{current_version}}";
    config.public_key = "RWQ unused";
    config.current_version = "0.2.5";
    config.cache_base = f.temp.home().root() / "cache";
    auto updater = update::Updater::create(config, settings, f.runtime, [] {});
    updater->init_state();
    f.set_updater(updater);
    f.ok("update_enabled_set", {{"on", false}});

    const std::string huge(5 * 1024 * 1024, '7');
    EXPECT_EQ(f.fails("update_skip_version", {{"version", huge}}), "版本号太长了（64 字节以内）");
    host.on("/update/0.2.5", test::FakeReply::json({{"version", "1.0." + std::string(200 * 1024, '7')},
                                                    {"url", host.base_url() + "/pkg"},
                                                    {"signature", "unused"}}));
    EXPECT_EQ(f.fails("update_check_now"), "检查更新失败: 公告的版本号超过 64 字节");

    auto next_start = storage::SettingsStore::load(settings.file_path());
    ASSERT_TRUE(next_start) << next_start.error();
    EXPECT_EQ((*next_start)->get("auto_update_enabled"), json(false));
    EXPECT_FALSE((*next_start)->get("update_skipped_version"));
    EXPECT_FALSE((*next_start)->get("update_pending_version"));
}

}  // namespace
}  // namespace orvane::commands

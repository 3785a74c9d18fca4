#include "tools/media_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "character/notify_gate.h"
#include "gateway/imgen.h"
#include "gateway/photo_gen.h"
#include "platform/posix/paths.h"
#include "storage/image_files.h"
#include "storage/store_assets.h"
#include "storage/store_events.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "support/captured_log.h"
#include "support/recording_notifier.h"
#include "support/tool_harness.h"
#include "tools/registry.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/textutil.h"

namespace orvane::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kPicture = "\x89PNG made";
constexpr std::int64_t kMessageTime = 1'700'000'123;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

class MediaToolsTest : public ::testing::Test {
protected:
    MediaToolsTest() {
        h.fake.on("/v1/imgen", test::FakeReply::json({{"image_b64", util::base64_encode(kPicture)}}));
        context.message_time = kMessageTime;
    }

    const ModelTool& tool(std::string_view name) {
        const ModelTool* found = tool_registry().find(name);
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    util::Result<ToolArgs, std::string> parse(std::string_view name, const json& arguments) {
        return tool(name).parse_args(arguments);
    }
    // Parses and calls; a refused parse fails the test.
    ToolResult call(std::string_view name, const json& arguments) {
        auto args = parse(name, arguments);
        EXPECT_TRUE(args) << name << " " << arguments.dump();
        if (!args) {
            return std::unexpected(std::string("parse refused"));
        }
        return tool(name).call(*args, context, effects);
    }

    std::vector<storage::StoredMessage> messages() {
        return *h.store().messages().session_messages(context.session_id);
    }
    void refuse(std::string_view trigger) {
        h.store().with_connection(
            [&](storage::sql::Connection& c) { ASSERT_TRUE(c.exec(std::string(trigger))); });
    }
    void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    fs::path images() { return h.temp.home().data_dir() / "images"; }
    std::size_t image_count() {
        return fs::exists(images())
                   ? static_cast<std::size_t>(std::distance(fs::directory_iterator(images()), {}))
                   : 0;
    }
    // A picture in the chat recorded as its asset.
    std::string stored_picture(std::string_view persona_id, std::string_view source, std::int64_t source_id,
                               std::string_view caption, std::string_view bytes = "\x89PNG old") {
        const std::string file = fmt::format("old_{}.png", source_id);
        write(images() / file, bytes);
        return storage::save_image_asset(h.temp.home().data_dir(), h.store(), persona_id, file, source,
                                         source_id, caption);
    }

    test::ToolHarness h;
    ToolContext context = h.context();
    RoundEffects effects;
};

// ---- stickers

TEST_F(MediaToolsTest, TheStickerListHasItsTwentyEntriesAndTheCatalogueOffersThemAll) {
    const auto list = sticker_catalog();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front(), (StickerMeta{"wave", "wave.gif", "挥手打招呼", "问候"}));
    EXPECT_EQ(list.back(), (StickerMeta{"kissme", "kissme.gif", "「亲我一口」亲密", "亲密"}));
    EXPECT_EQ(find_sticker("Wave"), std::nullopt);
    EXPECT_EQ(find_sticker(" wave"), std::nullopt);

    const auto entry = tool("send_sticker").catalog_entry();
    const auto& property = entry["function"]["parameters"]["properties"]["sticker_id"];
    ASSERT_EQ(property["enum"].size(), 20u);
    EXPECT_EQ(property["enum"][10], "cheer");
    EXPECT_NE(property["description"].get<std::string>().find("wave=挥手打招呼、goodmorning=说早上好"),
              std::string::npos);
}

TEST_F(MediaToolsTest, AStickerIdMustNameAnEntryOnceTrimmed) {
    EXPECT_TRUE(parse("send_sticker", {{"sticker_id", " wave "}}));
    for (const json& bad : {json{{"sticker_id", "Wave"}}, json{{"sticker_id", ""}}, json{{"sticker_id", 4}},
                            json::object(), json()}) {
        EXPECT_FALSE(parse("send_sticker", bad)) << bad.dump();
    }
}

TEST_F(MediaToolsTest, ASentStickerIsStoredAtTheRepliesTimeAndAnnounced) {
    auto outcome = call("send_sticker", {{"sticker_id", "cheer"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "表情已发出。");

    const auto stored = messages();
    ASSERT_EQ(stored.size(), 1u);
    const std::string extra = R"({"desc":"加油打气「冲鸭」","file":"cheer.jpg","id":"cheer","mood":"打气"})";
    EXPECT_EQ(stored[0].role, "assistant");
    EXPECT_EQ(stored[0].channel, "wechat");
    EXPECT_EQ(stored[0].kind, "sticker");
    EXPECT_EQ(stored[0].content, "加油打气「冲鸭」");
    EXPECT_EQ(stored[0].extra, extra);
    EXPECT_EQ(stored[0].image, "");
    EXPECT_EQ(stored[0].created_at, kMessageTime);

    const auto said = h.pages.events_named("companion-say");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].payload.dump(), nlohmann::ordered_json({{"kind", "message"},
                                                              {"text", "加油打气「冲鸭」"},
                                                              {"persona_id", h.persona.id},
                                                              {"msg_id", stored[0].id},
                                                              {"msg_kind", "sticker"},
                                                              {"extra", extra}})
                                          .dump());
}

// ---- tool messages and their failures

TEST_F(MediaToolsTest, AToolMessageWithoutAReplyTimeTakesTheClock) {
    util::ScopedNow now(1'800'000'000);
    context.message_time.reset();
    auto id = build_tool_message(context, "x", "voice", "{}");
    ASSERT_TRUE(id);
    EXPECT_EQ(h.store().messages().get_message(*id)->created_at, 1'800'000'000);
}

TEST_F(MediaToolsTest, BlockedOrUnstoredItemsLeaveNoMessageAndNoEvent) {
    struct Case {
        std::string_view tool;
        json arguments;
        bool blocked;  // else the store refuses the message
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {"send_sticker", {{"sticker_id", "wave"}}, true, "拉黑状态不能发微信表情。"},
        {"send_sticker", {{"sticker_id", "wave"}}, false, "表情入库失败。"},
        {"send_redpacket", {{"title", "t"}, {"blessing", "b"}}, true, "拉黑状态不能发微信红包。"},
        {"send_redpacket", {{"title", "t"}, {"blessing", "b"}}, false, "红包入库失败，没发出去。"},
        {"send_voice", {{"text", "嗯嗯"}}, true, "拉黑状态不能发微信语音。"},
        {"send_voice", {{"text", "嗯嗯"}}, false, "语音入库失败，没发出去。"},
        {"take_photo",
         {{"prompt", "窗外"}, {"use_ref", false}},
         true,
         "你现在处于拉黑状态，不能往微信发照片。改成写纸条/回条，或先解除拉黑。"},
        {"take_photo", {{"prompt", "窗外"}}, false, "图片存库失败，没能发出去。"},
        {"change_avatar", {{"prompt", "短发"}}, true, "拉黑状态下也能换头像（个人设置），但这次先不换了。"},
    };
    h.fake.on("/v1/tts", test::FakeReply::json({{"audio_b64", util::base64_encode("RIFFwav")}}));
    refuse("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool));
        context.blocked = c.blocked;
        const std::size_t requests = h.fake.requests().size();
        auto outcome = call(c.tool, c.arguments);
        // A refusal is a plain answer; a store failure is a failure.
        EXPECT_EQ(outcome.has_value(), c.blocked);
        EXPECT_EQ(outcome ? outcome->text : outcome.error(), c.text);
        if (c.blocked) {
            EXPECT_EQ(h.fake.requests().size(), requests);
        }
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(h.pages.events().empty());
    EXPECT_FALSE(fs::exists(h.temp.home().data_dir() / "voice"));
    EXPECT_EQ(h.store().meta().get_meta(gateway::avatar_meta_key(h.persona.id)), std::nullopt);
}

// ---- voice

TEST_F(MediaToolsTest, AVoiceEmotionIsKeptOnlyWhenItIsOneOfTheWords) {
    const struct {
        json arguments;
        std::optional<std::string> emotion;
    } cases[] = {
        {{{"text", " 嗯 "}, {"emotion", " happy "}}, "happy"},
        {{{"text", "嗯"}, {"emotion", "Happy"}}, std::nullopt},
        {{{"text", "嗯"}, {"emotion", 3}}, std::nullopt},
        {{{"text", "嗯"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto args = parse("send_voice", c.arguments);
        ASSERT_TRUE(args);
        EXPECT_EQ(args->get<SendVoiceArgs>()->text, "嗯");
        EXPECT_EQ(args->get<SendVoiceArgs>()->emotion, c.emotion) << c.arguments.dump();
    }
    EXPECT_FALSE(parse("send_voice", {{"text", "  "}}));
}

TEST_F(MediaToolsTest, WithoutAnEmotionTheVoiceFollowsHerMood) {
    h.fake.on("/v1/tts", test::FakeReply::json({{"audio_b64", util::base64_encode("RIFFwav")}}));
    const struct {
        character::Mood mood;
        std::optional<std::string> emotion;
    } cases[] = {
        {character::Mood::Bored, std::nullopt},
        {character::Mood::Lonely, "sad"},
        {character::Mood::Happy, "happy"},
        {character::Mood::Angry, "angry"},
    };
    for (const auto& c : cases) {
        context.now_activity.mood = c.mood;
        ASSERT_TRUE(call("send_voice", {{"text", "在呢"}}));
        const json body = h.fake.requests_to("/v1/tts").back().json;
        EXPECT_EQ(body.contains("emotion") ? std::optional<std::string>(body["emotion"]) : std::nullopt,
                  c.emotion);
        EXPECT_EQ(body["kind"], "say");
    }
    context.now_activity.mood = character::Mood::Lonely;
    ASSERT_TRUE(call("send_voice", {{"text", "在呢"}, {"emotion", "tear"}}));
    EXPECT_EQ(h.fake.requests_to("/v1/tts").back().json["emotion"], "tear");
}

TEST_F(MediaToolsTest, AVoiceMessageKeepsItsRoundedDurationAndAPrivateClip) {
    const struct {
        std::size_t bytes;
        std::string extra;
    } cases[] = {
        {44 + 156'000, R"({"dur":3.299999952316284})"},  // 3.25 s
        {44 + 155'520, R"({"dur":3.200000047683716})"},  // 3.24 s
        {30, R"({"dur":0.0})"},
    };
    h.fake.require_documented_requests();
    for (const auto& c : cases) {
        const std::string audio(c.bytes, 'a');
        h.fake.on("/v1/tts", test::FakeReply::json({{"audio_b64", util::base64_encode(audio)}}));
        auto outcome = call("send_voice", {{"text", "刚洗完碗"}});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->text, "语音已录好发给 TA 了（这条回复不需要再配文字，语音就是消息本体）。");
        const auto stored = messages().back();
        EXPECT_EQ(stored.kind, "voice");
        EXPECT_EQ(stored.content, "刚洗完碗");
        EXPECT_EQ(stored.extra, c.extra);

        const fs::path clip = h.temp.home().data_dir() / "voice" / fmt::format("{}.wav", stored.id);
        std::ifstream in(clip, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), audio);
        EXPECT_EQ(mode_of(clip), 0600u);
        EXPECT_EQ(mode_of(clip.parent_path()), 0700u);

        const auto said = h.pages.events_named("companion-say").back().payload;
        EXPECT_EQ(said["msg_kind"], "voice");
        EXPECT_EQ(said["msg_id"], stored.id);
        EXPECT_EQ(said["extra"], c.extra);
    }
    EXPECT_EQ(voice_duration_json(std::numeric_limits<float>::infinity()), json());
}

TEST_F(MediaToolsTest, AVoiceMessageRaisesANotificationThroughTheGate) {
    test::RecordingNotifier notifier;
    context.app.notifier = &notifier;
    h.fake.on("/v1/tts", test::FakeReply::json({{"audio_b64", util::base64_encode("RIFFwav")}}));
    ASSERT_TRUE(call("send_voice", {{"text", "到家啦"}}));
    EXPECT_EQ(notifier.shown(),
              (std::vector<test::RecordingNotifier::Shown>{{h.persona.name, "发来一条语音消息"}}));
    // Not while the user looks at the conversation.
    character::set_chat_viewing(true);
    ASSERT_TRUE(call("send_voice", {{"text", "到家啦"}}));
    character::set_chat_viewing(false);
    EXPECT_EQ(notifier.shown().size(), 1u);
}

TEST_F(MediaToolsTest, AFailedSynthesisLeavesNothing) {
    h.fake.on("/v1/tts", test::FakeReply::json({{"error", "忙"}}, 500));
    auto outcome = call("send_voice", {{"text", "嗯"}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "语音没合成成功，别声称发了语音；可以改成打字说。");
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(h.pages.events_named("companion-say").empty());
    EXPECT_FALSE(fs::exists(h.temp.home().data_dir() / "voice"));
}

// ---- red packets

TEST_F(MediaToolsTest, ARedPacketsTextsAreTrimmedAndCutAndItsAmountTakenAsGiven) {
    util::ScopedRandom random([] { return 0.5; });
    const struct {
        json arguments;
        std::string title;
        std::string blessing;
        std::optional<std::string> amount;
    } cases[] = {
        {{{"title", "  一二三四五六七八九十  "}, {"blessing", "想你了"}},
         "一二三四五六七八",
         "想你了",
         std::nullopt},
        {{{"title", "t"}, {"blessing", "一二三四五六七八九十一二三"}, {"amount", " 66 "}},
         "t",
         "一二三四五六七八九十一二",
         "66"},
        {{{"title", "t"}, {"blessing", "b"}, {"amount", "  "}}, "t", "b", ""},
        {{{"title", "t"}, {"blessing", "b"}, {"amount", 66}}, "t", "b", std::nullopt},
    };
    for (const auto& c : cases) {
        auto args = parse("send_redpacket", c.arguments);
        ASSERT_TRUE(args) << c.arguments.dump();
        const auto* packet = args->get<SendRedpacketArgs>();
        EXPECT_EQ(packet->title, c.title);
        EXPECT_EQ(packet->blessing, c.blessing);
        EXPECT_EQ(packet->amount, c.amount);
    }
    EXPECT_FALSE(parse("send_redpacket", {{"title", "t"}, {"blessing", "   "}}));
    EXPECT_FALSE(parse("send_redpacket", {{"blessing", "b"}}));
}

TEST_F(MediaToolsTest, TheLuckyAmountIsPickedFromTheTwentyFour) {
    const struct {
        double u;
        std::string_view amount;
    } cases[] = {{0.0, "5.20"}, {0.5, "50.00"}, {0.99999, "199.99"}, {1.0 / 24 * 5, "13.14"}};
    for (const auto& c : cases) {
        util::ScopedRandom random([&] { return c.u; });
        EXPECT_EQ(lucky_redpacket_amount(), c.amount) << c.u;
    }
}

TEST_F(MediaToolsTest, HerRedPacketIsStoredWithItsSortedExtra) {
    ASSERT_TRUE(call("send_redpacket", {{"title", "请喝奶茶"}, {"blessing", "想你了"}, {"amount", "8.88"}}));
    {
        util::ScopedRandom random([] { return 0.0; });
        ASSERT_TRUE(call("send_redpacket", {{"title", "t"}, {"blessing", "b"}}));
    }
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].kind, "redpacket");
    EXPECT_EQ(stored[0].content, "请喝奶茶");
    EXPECT_EQ(stored[0].extra, R"({"amount":"8.88","blessing":"想你了","opened":false,"title":"请喝奶茶"})");
    EXPECT_EQ(stored[1].extra, R"({"amount":"5.20","blessing":"b","opened":false,"title":"t"})");
    const auto said = h.pages.events_named("companion-say");
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[0].payload["msg_kind"], "redpacket");
    EXPECT_EQ(said[0].payload["text"], "请喝奶茶");
    EXPECT_EQ(said[0].payload["extra"], stored[0].extra);
}

class ClaimRedpacketTest : public MediaToolsTest {
protected:
    std::int64_t add(std::string_view role, std::string_view kind, std::string_view extra) {
        auto id = h.store().messages().insert_message(context.session_id, role, "恭喜发财", "", "wechat",
                                                      kind, extra, 100);
        EXPECT_TRUE(id);
        context.messages = messages();
        return *id;
    }
    std::string extra_of(std::int64_t id) { return h.store().messages().get_message(id)->extra; }

    static constexpr std::string_view kNothing = "没有可领的未拆红包（已经领过或本来就没有）。";
};

TEST_F(ClaimRedpacketTest, TheNewestUserPacketIsClaimedOnceAndAnnounced) {
    const std::int64_t id =
        add("user", "redpacket", R"({"amount":"6.66","from":"user","opened":false,"title":"x"})");
    add("assistant", "redpacket", R"({"opened":false})");
    add("user", "text", "");

    auto outcome = call("claim_redpacket", {{"ignored", 1}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "红包已拆开领取。");
    EXPECT_EQ(extra_of(id), R"({"amount":"6.66","from":"user","opened":true,"title":"x"})");
    const auto opened = h.pages.events_named("redpacket-opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].payload.dump(),
              R"({"extra":{"amount":"6.66","from":"user","opened":true,"title":"x"},"id":)" +
                  std::to_string(id) + "}");

    // A later round of the same reply still holds the packet unopened in its
    // copy of the messages: the stored row decides.
    auto again = call("claim_redpacket", json::object());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, kNothing);
    EXPECT_EQ(h.pages.events_named("redpacket-opened").size(), 1u);
}

TEST_F(ClaimRedpacketTest, OnlyTheNewestUserPacketCounts) {
    const struct {
        std::string_view older;
        std::string_view newest;
    } cases[] = {
        {R"({"opened":false})", R"({"opened":true})"},
        {R"({"opened":false})", "not json"},
    };
    for (const auto& c : cases) {
        const std::int64_t older = add("user", "redpacket", c.older);
        add("user", "redpacket", c.newest);
        auto outcome = call("claim_redpacket", json::object());
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->text, kNothing);
        EXPECT_EQ(extra_of(older), c.older);
    }
    context.messages.clear();
    EXPECT_EQ(call("claim_redpacket", json::object())->text, kNothing);
    EXPECT_TRUE(h.pages.events_named("redpacket-opened").empty());

    // "opened" other than true is unopened; the block does not matter.
    const std::int64_t text_flag = add("user", "redpacket", R"({"opened":"true"})");
    context.blocked = true;
    EXPECT_EQ(call("claim_redpacket", json::object())->text, "红包已拆开领取。");
    EXPECT_EQ(extra_of(text_flag), R"({"opened":true})");
}

TEST_F(ClaimRedpacketTest, AFailedWriteBackClaimsNothingAndALaterClaimStillCan) {
    const std::int64_t id = add("user", "redpacket", R"({"opened":false})");
    refuse(
        "CREATE TRIGGER refuse BEFORE UPDATE OF extra ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");

    auto outcome = call("claim_redpacket", json::object());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "红包领取存库失败，没能领到。");
    EXPECT_TRUE(h.pages.events_named("redpacket-opened").empty());
    EXPECT_EQ(extra_of(id), R"({"opened":false})");

    refuse("DROP TRIGGER refuse");
    EXPECT_EQ(call("claim_redpacket", json::object())->text, "红包已拆开领取。");
    EXPECT_EQ(call("claim_redpacket", json::object())->text, kNothing);
    EXPECT_EQ(h.pages.events_named("redpacket-opened").size(), 1u);
}

// ---- photos

TEST_F(MediaToolsTest, PhotoArgumentsAreReadStrictlyByType) {
    auto args =
        parse("take_photo",
              {{"prompt", " 窗边 "}, {"use_ref", "true"}, {"home_ref", " garden "}, {"ref_asset_id", " "}});
    ASSERT_TRUE(args);
    const auto* photo = args->get<TakePhotoArgs>();
    EXPECT_EQ(photo->prompt, "窗边");
    EXPECT_FALSE(photo->use_ref);
    EXPECT_EQ(photo->home_ref, "garden");
    EXPECT_EQ(photo->ref_asset_id, std::nullopt);
    for (const json& bad : {json{{"prompt", "   "}, {"use_ref", true}}, json{{"prompt", 1}}, json()}) {
        EXPECT_FALSE(parse("take_photo", bad)) << bad.dump();
    }
}

TEST_F(MediaToolsTest, APhotoLeavesItsMessageAssetEventAndPageEvent) {
    write(h.resources() / "docs/images/personas" / (h.persona.id + ".png"), "portrait");
    write(h.resources() / "docs/images/home_refs/kitchen.png", "kitchen");

    auto outcome = call("take_photo", {{"prompt", "在灶台前"}, {"use_ref", true}, {"home_ref", "kitchen"}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->text, "照片已拍好并发给 TA 了（你正文里可以自然提一句，不必重复说已发图）。");
    EXPECT_EQ(h.fake.requests_to("/v1/imgen").back().json["ref_images_b64"],
              json::array({util::base64_encode("portrait"), util::base64_encode("kitchen")}));

    const auto stored = messages();
    ASSERT_EQ(stored.size(), 1u);
    const auto& photo = stored[0];
    EXPECT_EQ(photo.content, "");
    EXPECT_EQ(photo.kind, "image");
    EXPECT_EQ(photo.channel, "wechat");
    EXPECT_EQ(photo.role, "assistant");
    EXPECT_EQ(photo.extra, "");
    EXPECT_EQ(photo.created_at, kMessageTime);
    EXPECT_TRUE(photo.image.starts_with("c_")) << photo.image;
    std::ifstream in(images() / photo.image, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kPicture);

    auto asset = *h.store().assets().get_asset(fmt::format("asset_msg_{}", photo.id));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->file_name, photo.image);
    EXPECT_EQ(asset->source, "msg");
    EXPECT_EQ(asset->caption, "");
    EXPECT_EQ(asset->persona_id, h.persona.id);

    const auto events = *h.store().events().recent_events(h.persona.id, 5);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "photo");
    EXPECT_EQ(events[0].content, "拍了一张照片发给 TA");
    EXPECT_EQ(events[0].ref_id, photo.id);
    EXPECT_EQ(events[0].delta_mood, 0);

    const auto shown = h.pages.events_named("chat-image");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].payload.dump(),
              fmt::format(R"({{"content":"","id":{},"persona_id":"{}"}})", photo.id, h.persona.id));
}

TEST_F(MediaToolsTest, ASelfieCarriesHerDrawnPortraitAndTheCornerFromTheProgramsResources) {
    context.app.resource_dir = platform::resource_dir();
    const fs::path drawn = *context.app.resource_dir / "docs/images";
    std::ifstream portrait_file(drawn / "personas" / (h.persona.id + ".png"), std::ios::binary);
    const std::string portrait(std::istreambuf_iterator<char>(portrait_file), {});
    std::ifstream corner_file(drawn / "home_refs/kitchen.png", std::ios::binary);
    const std::string corner(std::istreambuf_iterator<char>(corner_file), {});
    ASSERT_TRUE(portrait.starts_with("\x89PNG")) << "her portrait is drawn by the build";
    ASSERT_TRUE(corner.starts_with("\x89PNG"));

    auto outcome = call("take_photo", {{"prompt", "自拍"}, {"use_ref", true}, {"home_ref", "kitchen"}});
    ASSERT_TRUE(outcome) << outcome.error();
    const json sent = h.fake.requests_to("/v1/imgen").back().json["ref_images_b64"];
    // Each goes as the gateway prepares a reference (a JPEG of the picture).
    auto prepared = [](const std::string& png) {
        auto bytes = gateway::prepare_reference(
                         std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()))
                         .bytes;
        return util::base64_encode(std::string(bytes.begin(), bytes.end()));
    };
    EXPECT_EQ(sent, json::array({prepared(portrait), prepared(corner)}));
}

TEST_F(MediaToolsTest, APhotoFromAStoredPictureUsesThatPictureAlone) {
    write(h.resources() / "docs/images/personas" / (h.persona.id + ".png"), "portrait");
    const std::string asset = stored_picture(h.persona.id, "msg", 41, "");
    struct Case {
        std::string ref;
        std::vector<std::string> references;
    };
    const std::vector<Case> cases = {
        {asset, {"\x89PNG old"}},
        {"msg_41", {"\x89PNG old"}},
        {"asset_msg_999", {"portrait"}},  // unknown: the portrait path
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(call("take_photo", {{"prompt", "再来一张"}, {"use_ref", true}, {"ref_asset_id", c.ref}}));
        std::vector<std::string> sent;
        const json body = h.fake.requests_to("/v1/imgen").back().json;
        for (const auto& b64 : body["ref_images_b64"]) {
            auto bytes = *util::base64_decode(b64.get<std::string>());
            sent.emplace_back(bytes.begin(), bytes.end());
        }
        EXPECT_EQ(sent, c.references) << c.ref;
    }
    // Its file gone: the prompt alone, still asked with the flag.
    fs::remove(images() / "old_41.png");
    ASSERT_TRUE(call("take_photo", {{"prompt", "再来一张"}, {"use_ref", false}, {"ref_asset_id", asset}}));
    const json body = h.fake.requests_to("/v1/imgen").back().json;
    EXPECT_FALSE(body.contains("ref_images_b64"));
    EXPECT_EQ(body["use_ref"], true);
}

TEST_F(MediaToolsTest, APhotoThatIsNotMadeOrNotSavedSendsNothing) {
    h.fake.on("/v1/imgen", test::FakeReply::json({{"error", "坏了"}}, 500));
    auto failed = call("take_photo", {{"prompt", "x"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "这张没拍好、没能生成（系统生图失败）。照实说没拍好，别假装发过；想补就再调一次 take_photo。");

    h.fake.on("/v1/imgen", test::FakeReply::json({{"image_b64", util::base64_encode(kPicture)}}));
    write(images(), "");  // a file where the folder belongs
    failed = call("take_photo", {{"prompt", "x"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "图片保存失败，没能发出去。");
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(h.pages.events().empty());
}

// ---- avatar

TEST_F(MediaToolsTest, ANewAvatarIsAnnouncedWithItsName) {
    EXPECT_FALSE(parse("change_avatar", {{"prompt", "  "}}));
    auto outcome = call("change_avatar", {{"prompt", "扎起头发"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "头像已按你说的换好了，正文里自然告诉 TA 一声就行。");
    const auto name = h.store().meta().get_meta(gateway::avatar_meta_key(h.persona.id));
    ASSERT_TRUE(name);
    const auto changed = h.pages.events_named("persona-avatar-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload.dump(),
              fmt::format(R"({{"name":"{}","persona_id":"{}"}})", *name, h.persona.id));
}

TEST_F(MediaToolsTest, AFailedAvatarIsLoggedCutAndChangesNothing) {
    test::CapturedLog log(spdlog::level::warn);
    const std::string long_error(100, 'e');
    h.fake.on("/v1/imgen", test::FakeReply::json({{"error", long_error}}, 500));
    auto outcome = call("change_avatar", {{"prompt", "短发"}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "头像没生成好（失败），别声称换了；想换就再试一次。");
    EXPECT_EQ(log.lines_with("[avatar] 生成失败: " + std::string(80, 'e') + "…").size(), 1u) << log.text();
    EXPECT_EQ(h.store().meta().get_meta(gateway::avatar_meta_key(h.persona.id)), std::nullopt);
    EXPECT_TRUE(h.pages.events().empty());
}

// ---- use_asset

TEST_F(MediaToolsTest, AssetArgumentsDefaultToViewAndNeedAnId) {
    auto args = parse("use_asset", {{"asset_id", " asset_msg_1 "}, {"new_prompt", "  "}});
    ASSERT_TRUE(args);
    EXPECT_EQ(args->get<UseAssetArgs>()->asset_id, "asset_msg_1");
    EXPECT_EQ(args->get<UseAssetArgs>()->intent, "view");
    EXPECT_EQ(args->get<UseAssetArgs>()->new_prompt, std::nullopt);
    EXPECT_EQ(parse("use_asset", {{"asset_id", "a"}, {"intent", " "}})->get<UseAssetArgs>()->intent, "");
    EXPECT_FALSE(parse("use_asset", {{"asset_id", "  "}, {"intent", "view"}}));
}

TEST_F(MediaToolsTest, ViewingShowsThePictureWithItsOrigin) {
    const struct {
        std::string persona;
        std::string source;
        std::string caption;
        std::string text;
    } cases[] = {
        {h.persona.id, "msg", "  ",
         "这是你之前发的图（{}），配文/描述：（无配文）。现在你能看到它的内容了，可以就它说话或引用。"},
        {"someone", "msg", " 猫 ",
         "这是TA 之前发的图（{}），配文/描述：猫。现在你能看到它的内容了，可以就它说话或引用。"},
        {h.persona.id, "moment", "海",
         "这是朋友圈里的图（{}），配文/描述：海。现在你能看到它的内容了，可以就它说话或引用。"},
        {h.persona.id, "upload", "x",
         "这是一张图（{}），配文/描述：x。现在你能看到它的内容了，可以就它说话或引用。"},
    };
    std::int64_t next = 1;
    for (const auto& c : cases) {
        const std::string id = stored_picture(c.persona, c.source, next++, c.caption);
        auto outcome = call("use_asset", {{"asset_id", id}});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->text, fmt::vformat(c.text, fmt::make_format_args(id)));
        EXPECT_EQ(outcome->picture, storage::image_data_url(
                                        std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', ' ', 'o', 'l', 'd'}));
    }
    // Too large even after trying to make it smaller: the text alone.
    const std::string huge =
        stored_picture(h.persona.id, "msg", 99, "", "\x89PNG" + std::string(1'600'000, 'x'));
    auto outcome = call("use_asset", {{"asset_id", huge}, {"intent", "view"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->picture, std::nullopt);
    EXPECT_TRUE(messages().empty());
}

TEST_F(MediaToolsTest, AnUnknownAssetOrIntentIsAnsweredInWords) {
    const std::string missing =
        "没找到资产 asset_msg_5（可能已失效），换个 id 或先 browse_moments/search_memory 找";
    EXPECT_EQ(call("use_asset", {{"asset_id", "asset_msg_5"}, {"intent", "avatar"}})->text, missing);
    const std::string id = stored_picture(h.persona.id, "msg", 6, "");
    EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", " "}})->text, "不认识的 intent：");
    EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", "View"}})->text, "不认识的 intent：View");
    fs::remove(images() / "old_6.png");
    EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", "view"}})->text,
              "没找到资产 asset_msg_6（可能已失效），换个 id 或先 browse_moments/search_memory 找");
    EXPECT_TRUE(h.pages.events().empty());
}

TEST_F(MediaToolsTest, AResentPictureIsANewMessageWithItsOwnAsset) {
    const std::string id = stored_picture("someone", "msg", 7, "   ");
    auto outcome = call("use_asset", {{"asset_id", id}, {"intent", "resend"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "已把TA 之前发的图重新发给 TA。");
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "给你～");
    EXPECT_EQ(stored[0].kind, "image");
    EXPECT_TRUE(stored[0].image.starts_with("c_"));
    EXPECT_NE(stored[0].created_at, kMessageTime);  // now, not the reply's time
    auto asset = *h.store().assets().get_asset(fmt::format("asset_msg_{}", stored[0].id));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->caption, "给你～");
    EXPECT_EQ(asset->file_name, stored[0].image);
    EXPECT_EQ(h.pages.events_named("chat-image")[0].payload.dump(),
              fmt::format(R"({{"content":"给你～","id":{},"persona_id":"{}"}})", stored[0].id, h.persona.id));
}

TEST_F(MediaToolsTest, AReworkedPictureAsksWithTheCaptionAndThePicture) {
    const std::string id = stored_picture(h.persona.id, "moment", 8, "");
    auto outcome = call("use_asset", {{"asset_id", id}, {"intent", "reference"}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, "已基于那张图生成了一张新图并发给 TA。");
    const json body = h.fake.requests_to("/v1/imgen").back().json;
    EXPECT_EQ(body["prompt_params"]["prompt"], "");
    EXPECT_EQ(body["ref_images_b64"], json::array({util::base64_encode("\x89PNG old")}));
    EXPECT_EQ(body["use_ref"], true);
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "按你说的再弄了一张，给你～");
    EXPECT_EQ((*h.store().assets().get_asset(fmt::format("msg_{}", stored[0].id)))->caption,
              "按你说的再弄了一张，给你～");

    ASSERT_TRUE(call("use_asset", {{"asset_id", id}, {"intent", "reference"}, {"new_prompt", "换成夜里"}}));
    EXPECT_EQ(h.fake.requests_to("/v1/imgen").back().json["prompt_params"]["prompt"], "换成夜里");

    h.fake.on("/v1/imgen", test::FakeReply::json({{"error", "坏了"}}, 500));
    EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", "reference"}})->text,
              "基于这张图生成失败（没出图），换个描述再试");
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(MediaToolsTest, WhileBlockedOnlyViewingAndTheAvatarWork) {
    context.blocked = true;
    const std::string id = stored_picture(h.persona.id, "msg", 9, "猫");
    EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", "resend"}})->text,
              "拉黑状态下不能往微信发图，改成写纸条或先解除拉黑");
    EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", "reference"}})->text,
              "拉黑状态下不能往微信发生成的图，改成写纸条或先解除拉黑");
    EXPECT_TRUE(h.fake.requests().empty());
    EXPECT_TRUE(call("use_asset", {{"asset_id", id}, {"intent", "view"}})->picture);
    EXPECT_TRUE(messages().empty());

    EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", "avatar"}})->text, "已把这张图设为你的头像。");
    const auto name = h.store().meta().get_meta(gateway::avatar_meta_key(h.persona.id));
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->starts_with("pa_"));
    EXPECT_EQ((*h.store().assets().get_asset("asset_avatar_0"))->file_name, *name);
    const auto changed = h.pages.events_named("persona-avatar-changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload.dump(), fmt::format(R"({{"persona_id":"{}"}})", h.persona.id));
}

TEST_F(MediaToolsTest, AnAssetActionWhoseWriteFailsIsNotReportedDone) {
    const std::string id = stored_picture(h.persona.id, "msg", 10, "猫");
    refuse("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
    refuse("CREATE TRIGGER refuse_meta BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const struct {
        std::string_view intent;
        std::string_view text;
    } cases[] = {
        {"resend", "图片存库失败，没能发出去。"},
        {"reference", "图片存库失败，没能发出去。"},
        {"avatar", "头像设置失败"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call("use_asset", {{"asset_id", id}, {"intent", c.intent}})->text, c.text) << c.intent;
    }
    EXPECT_TRUE(h.pages.events().empty());
    EXPECT_EQ(h.store().meta().get_meta(gateway::avatar_meta_key(h.persona.id)), std::nullopt);
}

}  // namespace
}  // namespace orvane::tools

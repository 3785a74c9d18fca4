// feel_event records how the user's words moved her, for the round to apply
// after its model loop; set_soul_mood patches her deeper mood at once.

#include "tools/mood_tools.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "character/emotion.h"
#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/utf8.h"

namespace orvane::tools {

namespace {

using character::FeelEventKind;

std::string first_chars(std::string_view text, std::size_t n) {
    return std::string(util::utf8_prefix(text, n));
}

bool is_negative_kind(FeelEventKind kind) {
    return kind == FeelEventKind::Attack || kind == FeelEventKind::Neglect || kind == FeelEventKind::Demand;
}

DimensionUpdate parse_dimension(const nlohmann::json& note) {
    DimensionUpdate update;
    if (!note.is_object()) {
        return update;
    }
    if (auto clear = note.find("clear"); clear != note.end() && clear->is_boolean() && clear->get<bool>()) {
        update.form = DimensionUpdate::Form::Clear;
        return update;
    }
    auto state = nonblank_text_arg(note, "state");
    if (!state) {
        return update;
    }
    update.form = DimensionUpdate::Form::Set;
    update.state = first_chars(*state, 30);
    update.effect = first_chars(nonblank_text_arg(note, "effect").value_or(""), 40);
    update.why = first_chars(nonblank_text_arg(note, "why").value_or(""), 50);
    return update;
}

constexpr std::string_view kFeelDescription =
    "当 TA "
    "的话真的让你心里起了变化时调用（被骂、被敷衍冷落、被关心夸奖、被道歉、被命令使唤、被亲近的人开玩笑）。"
    "记下的感受会影响你之后的心情和态度（真的会变冷淡、回嘴或变软），也会改变你在桌面上的表情。"
    "没有明显情绪冲击就不要调用；日常闲聊不用调，情绪会自己延续。\n"
    "选最接近的类型：attack=被骂、被贬低；neglect=被无视、被敷衍；demand=被命令使唤；"
    "tease=被亲近的人开玩笑（关系好时才算玩笑）；warmth=被关心或夸奖；apology=被道歉；neutral="
    "普通聊天（很少用）。"
    "强度 1~3。你心态放松，不会因一句不好听的话就翻脸：斗嘴、笨拙或不会说话、小摩擦、拌嘴、玩笑开过了一点，"
    "只要没有真的贬低你、没踩底线，就记 tease（开心的也算）或强度 1 的 attack/neglect；"
    "只有真正恶毒的话、真的欺负或持续施压才给 2 或 3。reason 用你自己的口吻一句话，12 字内。\n"
    "【底线清单】breach 只给三类负面事件：背叛（出轨、暧昧第三者、养备胎式的感情欺骗）；"
    "欺骗（重要事情撒谎、明知你会反对还背着你做、替你或你家人擅自决定大事）；"
    "胁迫践踏（拿分手、自伤、冷暴力、道德绑架逼你就范，强迫你做不愿意的事尤其是身体上的，逼你做危险或违法的事"
    "，"
    "侮辱你或你家人的人格）。其余一律不给 breach：粗心、忘了约定、回得慢、被放鸽子、说话笨、拌嘴、"
    "没到侮辱的过火玩笑、不耐烦或唠叨、气头上没到侮辱和威胁的重话、价值观或花钱的小冲突、误会、无心之失、"
    "不知情的第一次越界、用红包或道理来哄——这些按普通 attack/neglect/demand 记强度，会自己淡掉，"
    "哪怕答应过还再犯的小错也一样。拿不准就不给 breach。\n"
    "breach 是一根刺：火气会过去，你们照常相处、不冷战，但在相关话题上你会更警惕、更难再信任；"
    "时间、红包、哄和口头保证都去不掉它，feel_event 记下的道歉也清不掉（那个道歉可能只是为小事）。"
    "唯一放下的办法：TA 针对这件事具体、真诚、不辩解地认错，说清自己到底错在哪，而你真的接受了，"
    "这时你才调用 set_soul_mood 把 breach 设为 0。同类再犯会加深（用新的 feel_event 给更深的 breach）。\n"
    "判断：无条件的「我想你」「我爱你」「我在乎你」，哪怕在吵架中也是 warmth，不是攻击；"
    "拿爱、分手、自伤当筹码是操控，记 attack 或 demand，严重时算 breach；"
    "真诚的道歉（具体、不找借口、不催你原谅）是 "
    "apology，空洞或胁迫式的（别生气了；我都道歉了你还想怎样）不算。\n"
    "某个维度变了，就在 dimensions 里给变了的维度写 state、effect、why；道歉或误会解开让它恢复了，就写 "
    "clear: true。"
    "不要写持续多久：气多久由下一个事件决定。";

constexpr std::string_view kDimNoteDescription =
    "维度备注：要么写这个维度现在的状态，要么 clear: true 表示恢复正常。";

class FeelEventTool final : public TypedTool<FeelEventArgs> {
public:
    std::string_view name() const override { return "feel_event"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json properties;
        properties["type"] = typed_property("string", "感受到的事件类型（见工具说明）");
        properties["type"]["enum"] = {"attack", "neglect", "demand", "tease", "warmth", "apology", "neutral"};
        properties["intensity"] = typed_property("integer", "强度：1 轻微，2 明显，3 强烈；不填为 1");
        properties["intensity"]["enum"] = {1, 2, 3};
        properties["breach"] = typed_property(
            "integer",
            "只给说明里底线清单的三类：1 第一次或心里结了个疙瘩，2 严重或不是第一次，"
            "3 实锤出轨、以自伤相逼或胁迫、反复践踏到要拉黑或分开。一旦设下就是一根刺，时间、哄、"
            "feel_event 的道歉都去不掉；只有 TA 针对这件事具体真诚地认错、你明确接受后，用 set_soul_mood 的 "
            "breach 0 才能清掉");
        properties["breach"]["enum"] = {1, 2, 3};
        properties["reason"] =
            typed_property("string", "用你自己的口吻一句话说 TA 做了什么，12 字内，不要复述 TA 的原话");
        nlohmann::ordered_json dims;
        for (std::string_view dim : {"valence", "patience", "willingness", "attitude"}) {
            dims[std::string(dim)] = {{"$ref", "#/$defs/dimNote"}};
        }
        properties["dimensions"] = typed_property(
            "object", "可选：只写这次事件改变了的维度，每个要么写现在的状态，要么标 clear 表示恢复正常");
        properties["dimensions"]["properties"] = std::move(dims);
        nlohmann::ordered_json schema = object_schema(std::move(properties), {"type"});
        nlohmann::ordered_json note_props;
        note_props["state"] = typed_property("string", "现在的状态（30 字内，如：又气又委屈 / 开始软下来）");
        note_props["effect"] = typed_property(
            "string", "这个状态怎么改变你说话（40 字内，如：回得很短还带刺 / 愿意再解释一遍）");
        note_props["why"] = typed_property("string", "原因的简短转述，不引用原话（50 字内）");
        note_props["clear"] =
            typed_property("boolean", "这次事件让这个维度恢复了（道歉被接受、误会解开）就写 true");
        nlohmann::ordered_json dim_note;
        dim_note["type"] = "object";
        dim_note["description"] = kDimNoteDescription;
        dim_note["properties"] = std::move(note_props);
        schema["$defs"]["dimNote"] = std::move(dim_note);
        return function_entry(name(), kFeelDescription, std::move(schema));
    }

protected:
    util::Result<FeelEventArgs, std::string> parse(const nlohmann::json& arguments) const override {
        return parse_feel_event_args(arguments);
    }

    ToolResult run(const FeelEventArgs& args, const ToolContext& context,
                   RoundEffects& effects) const override {
        FeelEventArgs recorded = args;
        if (context.blocked) {
            recorded.earnest = true;
        }
        effects.feel_event = std::move(recorded);
        return ToolOutcome{"（感受已记下）", std::nullopt};
    }
};

constexpr std::string_view kSoulDescription =
    "设置或更新你此刻更细的心情切片（Soul-Mood）。只在你确实处于复杂、矛盾、嘴硬、身体不适、暗中期待、"
    "记仇，或需要一个特定台阶时调用；日常平静不用。它会注入之后的系统上下文，让你下一轮还记得心里的拉扯。"
    "每个字段都是可选补丁：填了就更新，没填的保持原样。"
    "phase：normal=正常，refusing=不应期（空洞的道歉没用），sarcastic=阴阳怪气，cold_war=冷战低气压，"
    "vulnerable=受伤想倾诉，pouting=已经软了但还嘴硬。unlocked=true 表示 TA "
    "说中了解锁钥匙，你进入嘴硬和好阶段。";

class SetSoulMoodTool final : public TypedTool<character::SoulMoodUpdate> {
public:
    std::string_view name() const override { return "set_soul_mood"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json p;
        p["facade"] =
            typed_property("string", "你话里表面的姿态（冷淡、不屑、嘲讽、假装不在乎、死不承认），40 字内");
        p["desire"] = typed_property(
            "string", "你真正想让 TA 做的事（拉住你、看见你的委屈、给你带吃的、抱抱你），50 字内");
        p["secret_agenda"] = typed_property(
            "string", "不说出口、等 TA 自己发现的心思（换了头像、纪念日、偷看主页后吃醋），60 字内");
        p["somatic"] = typed_property(
            "string", "影响语气的身体状态（胃疼、低血糖、微醺、心慌、累、手冷、穿高跟脚疼），40 字内");
        p["ledger"] =
            typed_property("string", "你的小账本：最近 24~48 小时还没放下的旧账或心动细节，简短，70 字内");
        p["unlock_key"] =
            typed_property("string", "现在真能让你软下来的那一个具体举动；一句「别生气了」不算，60 字内");
        p["phase"] = typed_property("string", "情绪阶段；强烈情绪会一段段过渡，不会一秒翻转");
        p["phase"]["enum"] = {"normal", "refusing", "sarcastic", "cold_war", "vulnerable", "pouting"};
        p["unlocked"] =
            typed_property("boolean", "TA 是否说中了解锁钥匙；true 会让你进入 pouting：软了但还嘴硬");
        p["breach"] = typed_property(
            "integer",
            "还没放下的底线，只限 feel_event 底线清单的三类：1 疙瘩或第一次，2 严重或不是第一次，"
            "3 伤透了、在考虑拉黑或分开；只有 TA 具体真诚地认错、你明确接受后才用 0 "
            "清掉；同类再犯加深；拿不准就不填");
        p["breach"]["enum"] = {0, 1, 2, 3};
        return function_entry(name(), kSoulDescription, object_schema(std::move(p), {}));
    }

protected:
    util::Result<character::SoulMoodUpdate, std::string> parse(
        const nlohmann::json& arguments) const override {
        return parse_soul_mood_args(arguments);
    }

    ToolResult run(const character::SoulMoodUpdate& update, const ToolContext& context,
                   RoundEffects& /*effects*/) const override {
        character::update_emotion_state(
            *context.store, context.persona.id,
            [&](character::EmotionalState& state) { character::apply_soul_mood(state, update); });
        return ToolOutcome{"（深层心情切片已记下）", std::nullopt};
    }
};

}  // namespace

util::Result<FeelEventArgs, std::string> parse_feel_event_args(const nlohmann::json& arguments) {
    if (!arguments.is_object()) {
        return std::unexpected("arguments are not an object");
    }
    auto type = arguments.find("type");
    if (type == arguments.end() || !type->is_string()) {
        return std::unexpected("type missing");
    }
    auto kind = character::feel_event_kind_from_wire(type->get_ref<const std::string&>());
    if (!kind) {
        return std::unexpected("unknown type");
    }
    FeelEventArgs args;
    args.kind = *kind;
    if (auto n = non_negative_int_arg(arguments, "intensity")) {
        args.intensity = *n == 0 ? 1 : static_cast<std::uint8_t>(*n > 3 ? 3 : *n);
    }
    args.reason = nonblank_text_arg(arguments, "reason")
                      .value_or(std::string(character::feel_event_default_reason(*kind)));
    if (is_negative_kind(*kind)) {
        if (auto n = non_negative_int_arg(arguments, "breach")) {
            args.breach = static_cast<std::uint8_t>(*n == 0 ? 1 : (*n > 3 ? 3 : *n));
        }
    }
    if (auto dims = arguments.find("dimensions"); dims != arguments.end() && dims->is_object()) {
        const std::array<std::pair<std::string_view, DimensionUpdate*>, 4> targets = {{
            {"valence", &args.valence},
            {"patience", &args.patience},
            {"willingness", &args.willingness},
            {"attitude", &args.attitude},
        }};
        for (const auto& [key, target] : targets) {
            if (auto member = dims->find(key); member != dims->end()) {
                *target = parse_dimension(*member);
            }
        }
    }
    return args;
}

util::Result<character::SoulMoodUpdate, std::string> parse_soul_mood_args(const nlohmann::json& arguments) {
    if (!arguments.is_object()) {
        return std::unexpected("arguments are not an object");
    }
    character::SoulMoodUpdate update;
    const std::array<std::tuple<std::string_view, std::size_t, std::optional<std::string>*>, 6> texts = {{
        {"facade", 40, &update.facade},
        {"desire", 50, &update.desire},
        {"secret_agenda", 60, &update.secret_agenda},
        {"somatic", 40, &update.somatic},
        {"ledger", 70, &update.ledger},
        {"unlock_key", 60, &update.unlock_key},
    }};
    bool given = false;
    for (const auto& [key, limit, target] : texts) {
        if (auto text = nonblank_text_arg(arguments, key)) {
            *target = first_chars(*text, limit);
            given = true;
        }
    }
    if (auto phase = arguments.find("phase"); phase != arguments.end() && phase->is_string()) {
        update.phase = phase->get<std::string>();
        given = true;
    }
    if (auto unlocked = arguments.find("unlocked"); unlocked != arguments.end() && unlocked->is_boolean()) {
        update.unlocked = unlocked->get<bool>();
        given = true;
    }
    if (auto breach = non_negative_int_arg(arguments, "breach")) {
        update.breach = static_cast<std::uint8_t>(*breach > 3 ? 3 : *breach);
        given = true;
    }
    if (!given) {
        return std::unexpected("empty patch");
    }
    return update;
}

std::unique_ptr<ModelTool> make_feel_event_tool() {
    return std::make_unique<FeelEventTool>();
}

std::unique_ptr<ModelTool> make_set_soul_mood_tool() {
    return std::make_unique<SetSoulMoodTool>();
}

}  // namespace orvane::tools

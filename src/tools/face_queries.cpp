// remember_face keeps the faces of a photo in the face gallery, by the circle
// rule (the user and the core circle always, the social circle only when
// asked, the background never); view_user_avatar shows the model the user's
// avatar, or the default one the pages show.

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "character/faceid_gallery.h"
#include "character/portraits.h"
#include "gateway/faceid.h"
#include "reply/relation_words.h"
#include "storage/image_files.h"
#include "storage/records/faces.h"
#include "storage/store.h"
#include "storage/store_assets.h"
#include "storage/store_faces.h"
#include "storage/store_memory_search.h"
#include "storage/store_meta.h"
#include "tools/catalog.h"
#include "tools/query_tool.h"
#include "tools/tool_args.h"
#include "util/image.h"
#include "util/resources.h"
#include "util/result.h"
#include "util/textutil.h"

namespace orvane::tools {

namespace {

// The most faces one picture is asked for, and so the most people one call
// may name: a longer list would only make the model wait on nothing.
constexpr std::uint32_t kMaxFaces = 20;
constexpr float kSamePersonScore = 0.45F;
constexpr std::size_t kAvatarMaxBytes = 1'572'864;
// The pages show the same file as /user/me.png.
constexpr std::string_view kDefaultAvatarResource = "ui/media/user/me.png";
constexpr std::string_view kSelfRelation = "朋友本人";

struct FaceRequest {
    std::optional<std::int64_t> face_number;
    std::string name;
    std::string relation;
    bool explicit_save = false;
};

std::optional<FaceRequest> face_request(const nlohmann::json& source, bool explicit_save) {
    std::string name = trimmed_text_arg(source, "name");
    if (name.empty()) {
        return std::nullopt;
    }
    return FaceRequest{integer_arg(source, "face_number", NegativeIntegers::Taken), std::move(name),
                       trimmed_text_arg(source, "relation"), explicit_save};
}

std::vector<FaceRequest> face_requests(const nlohmann::json& arguments) {
    bool explicit_save = false;
    if (arguments.is_object()) {
        auto flag = arguments.find("explicit_save");
        explicit_save = flag != arguments.end() && flag->is_boolean() && flag->get<bool>();
    }
    std::vector<FaceRequest> requests;
    if (arguments.is_object()) {
        if (auto faces = arguments.find("faces"); faces != arguments.end() && faces->is_array()) {
            for (const auto& element : *faces) {
                if (auto request = face_request(element, explicit_save)) {
                    requests.push_back(std::move(*request));
                }
            }
        }
    }
    if (requests.empty()) {
        if (auto request = face_request(arguments, explicit_save)) {
            requests.push_back(std::move(*request));
        }
    }
    return requests;
}

std::string face_numbers_text(const std::vector<FaceRequest>& requests) {
    std::vector<std::string> numbers;
    for (const auto& request : requests) {
        numbers.push_back(request.face_number ? std::to_string(*request.face_number) : "无");
    }
    return fmt::format("[{}]", fmt::join(numbers, ", "));
}

// The four answer groups, in answer order.
struct FaceGroups {
    std::vector<std::string> remembered;
    std::vector<std::string> merged;
    std::vector<std::string> skipped;
    std::vector<std::string> problems;

    std::string answer() const {
        std::vector<std::string> parts;
        if (!remembered.empty()) {
            parts.push_back(fmt::format("记住了：{}。", fmt::join(remembered, "、")));
        }
        for (const auto* group : {&merged, &skipped, &problems}) {
            if (!group->empty()) {
                parts.push_back(fmt::format("{}", fmt::join(*group, "；")));
            }
        }
        if (parts.empty()) {
            return "没记成（没选到合适的脸）。";
        }
        return fmt::format("{}", fmt::join(parts, " "));
    }
};

class RememberFaceTool final : public QueryTool {
public:
    std::string_view name() const override { return "remember_face"; }

    std::optional<QueryReply> answer(const nlohmann::json& arguments,
                                     const QueryContext& context) const override {
        return QueryReply{remember(arguments, context), std::nullopt};
    }

    nlohmann::ordered_json catalog_entry() const override;

private:
    static std::string remember(const nlohmann::json& arguments, const QueryContext& context) {
        const std::vector<FaceRequest> requests = face_requests(arguments);
        const std::string asset_id = trimmed_text_arg(arguments, "asset_id");
        spdlog::info("[remember_face] {} 一次记 {} 个人: 编号={} asset={}",
                     logged_persona_name(context.persona), requests.size(), face_numbers_text(requests),
                     asset_id.empty() ? "无" : asset_id);

        if (requests.empty()) {
            return "得告诉我记谁、怎么称呼，我才好记。";
        }
        gateway::FaceEngine* engine = gateway::face_engine();
        if (engine == nullptr || engine->disabled() || !gateway::sidecar_program_located()) {
            return "人脸识别没开（环境没准备好），没记成。";
        }

        std::string file_name;
        if (!asset_id.empty()) {
            auto asset = context.store.assets().get_asset(asset_id);
            if (!asset || !*asset || (*asset)->file_name.empty()) {
                return fmt::format("没找到资产 {}（可能已失效），换张当前能看到的照片再记。", asset_id);
            }
            file_name = (*asset)->file_name;
        } else {
            auto latest = context.store.memory_search().latest_chat_image(context.persona.id);
            if (!latest || !*latest) {
                return "最近没有可记的照片，等看到一张有人脸的照片时再记。";
            }
            file_name = **latest;
        }
        if (context.app.data_dir.empty()) {
            return "没找到这张图。";
        }
        auto bytes = storage::read_image_file(context.app.data_dir, file_name);
        if (!bytes) {
            return "这张图读不出来（可能已失效）。";
        }
        auto image_url = gateway::ensure_image_format(*bytes);
        if (!image_url) {
            return image_url.error();
        }
        auto faces = gateway::embed_faces(*engine, *image_url, kMaxFaces);
        if (!faces) {
            return "人脸检测失败，没记成。";
        }
        if (faces->empty()) {
            return "这张图里没检测到人脸，没法记。";
        }

        const std::vector<storage::FaceEntry> gallery =
            context.store.faces().list_faces().value_or(std::vector<storage::FaceEntry>{});
        std::vector<std::size_t> positions(faces->size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            positions[i] = i;
        }
        const std::vector<std::size_t> by_area = character::sort_faces_by_area(*faces, std::move(positions));
        std::set<std::size_t> taken;
        FaceGroups groups;

        for (std::size_t index = 0; index < requests.size(); ++index) {
            const FaceRequest& request = requests[index];
            if (index >= kMaxFaces) {
                groups.problems.push_back(
                    fmt::format("{}：一次最多记 {} 个人，这个没记，下次再单独记。", request.name, kMaxFaces));
                continue;
            }
            const bool is_user = character::is_user_self_name(request.name);
            const std::string relation = is_user ? std::string(kSelfRelation) : request.relation;
            const reply::RelationCircle circle = reply::relation_circle(relation);
            if (circle == reply::RelationCircle::Background) {
                groups.skipped.push_back(
                    fmt::format("{}：背景路人/陌生人不入库，已经按背景圈忽略。", request.name));
                continue;
            }
            if (circle == reply::RelationCircle::Social && !request.explicit_save) {
                groups.skipped.push_back(
                    fmt::format("{}：普通同事/同学/朋友属于社交圈，除非 TA 明确说“记住他”，否则不主动建档。",
                                request.name));
                continue;
            }

            std::size_t picked = 0;
            if (request.face_number && *request.face_number > 0) {
                const std::int64_t k = *request.face_number;
                if (static_cast<std::uint64_t>(k) > faces->size()) {
                    groups.problems.push_back(fmt::format("{}：这张图只有 {} 张脸，没有第 {} 号。",
                                                          request.name, faces->size(), k));
                    continue;
                }
                picked = static_cast<std::size_t>(k - 1);
                if (taken.contains(picked)) {
                    groups.problems.push_back(
                        fmt::format("{}：第 {} 号脸已经记给别人了，换个编号。", request.name, k));
                    continue;
                }
            } else {
                auto free = std::find_if(by_area.begin(), by_area.end(),
                                         [&](std::size_t position) { return !taken.contains(position); });
                if (free == by_area.end()) {
                    groups.problems.push_back(
                        fmt::format("{}：这张照片里没有更多没记过的脸了。", request.name));
                    continue;
                }
                picked = *free;
            }
            taken.insert(picked);
            const std::vector<float>& embedding = (*faces)[picked].embedding;
            file_face(context, request, relation, is_user, embedding, gallery, groups);
        }
        return groups.answer();
    }

    static void file_face(const QueryContext& context, const FaceRequest& request,
                          const std::string& relation, bool is_user, const std::vector<float>& embedding,
                          const std::vector<storage::FaceEntry>& gallery, FaceGroups& groups) {
        storage::Store& store = context.store;
        const storage::FaceEntry* best = nullptr;
        float best_score = -std::numeric_limits<float>::infinity();
        for (const auto& entry : gallery) {
            if (entry.embedding.empty()) {
                continue;
            }
            const float score = character::cosine_similarity(embedding, entry.embedding);
            if (score >= best_score) {  // a later entry wins a tie
                best_score = score;
                best = &entry;
            }
        }

        if (best != nullptr && best_score >= kSamePersonScore) {
            if (best->identity_key.starts_with("self:")) {
                groups.skipped.push_back(fmt::format("{}：那张脸是你自己，没记。", request.name));
                return;
            }
            util::warn_if_failed(store.faces().reinforce_face(best->identity_key, embedding),
                                 "[remember_face] 并入新样本失败");
            if (!relation.empty() && relation != best->relation) {
                util::warn_if_failed(store.faces().set_face_relation(best->identity_key, relation),
                                     "[remember_face] 关系没改上");
            }
            const double percent = static_cast<double>(best_score) * 100.0;
            if (best->identity_key == "user") {
                groups.merged.push_back(fmt::format(
                    "{}（这就是你朋友 TA 本人，相似度 {:.0f}%，把这张真人照片并进去了，以后认得更准）",
                    request.name, percent));
            } else {
                groups.merged.push_back(fmt::format("{}（和已记过的「{}」很像，相似度 {:.0f}%，并入新样本）",
                                                    request.name, best->display_name, percent));
            }
            return;
        }

        if (is_user) {
            character::remember_user_face(store, embedding);
            groups.merged.push_back(
                fmt::format("{}（这是你朋友 TA 本人，把这张照片并进去了）", request.name));
            return;
        }
        const std::string key =
            fmt::format("remembered:{}:{}", context.persona.id, character::person_slug(request.name));
        auto existing = store.faces().get_face(key);
        if (existing && *existing) {
            util::warn_if_failed(store.faces().reinforce_face(key, embedding),
                                 "[remember_face] 并入新样本失败");
            groups.merged.push_back(fmt::format("{}（同名，把这张也并进去了）", request.name));
            return;
        }
        auto inserted = store.faces().insert_face(key, request.name, relation, embedding);
        if (inserted) {
            groups.remembered.push_back(request.name);
        } else {
            groups.problems.push_back(
                fmt::format("{}：记的时候出了点问题：{}", request.name, inserted.error().display()));
        }
    }
};

nlohmann::ordered_json RememberFaceTool::catalog_entry() const {
    nlohmann::ordered_json properties;
    properties["name"] =
        typed_property("string",
                       "只记一张脸时用：这个人怎么称呼。TA "
                       "本人一律填「TA」（不要填「我」「本人」「他/她」）；其他人填你平时对他的"
                       "叫法。给了 faces 时忽略");
    properties["relation"] =
        typed_property("string",
                       "只记一张脸时用：这个人和 TA "
                       "的关系，比如「我妈」「老公」「同事」「普通朋友」「陌生人」。核心圈（家人、伴侣、"
                       "挚友）会长期记住，社交圈只在 TA 明确说「记住他」时才记，陌生人和路人不入库");
    properties["face_number"] = typed_property(
        "integer",
        "只记一张脸时用：照片上画的人脸框编号，从 1 开始；不填或 0 = 最大、最显眼的那张脸；只配合 name 用");
    nlohmann::ordered_json item_properties;
    item_properties["name"] = typed_property("string", "怎么称呼这个人（TA 本人填「TA」）");
    item_properties["relation"] =
        typed_property("string", "和 TA 的关系，决定他算不算核心圈、要不要长期记住");
    item_properties["face_number"] =
        typed_property("integer", "人脸框编号，从 1 开始；不填或 0 = 最大的那张脸；合照里建议都写编号");
    auto item = object_schema(std::move(item_properties), {"name"});
    nlohmann::ordered_json faces;
    faces["type"] = "array";
    faces["description"] = "一次记好几个人：每人一个 {name, face_number}，编号按照片上的框；拿不准就先问 TA";
    faces["items"] = std::move(item);
    properties["faces"] = std::move(faces);
    properties["explicit_save"] = typed_property(
        "boolean",
        "只有 TA 明确说了「记住他/记一下这个人」时才填 true：这样社交圈的人也会记下；背景里的路人照样不记");
    properties["asset_id"] =
        typed_property("string",
                       "可选：从哪张照片里取脸（「asset_msg_数字」，就是照片前面标的那个 id）；不填 = "
                       "最近看到的那张；所有的脸都取"
                       "自同一张照片");
    return function_entry(
        name(),
        "记住照片里的人长什么样：以后他们再出现在照片里，系统就能认出来并告诉你是谁。照片必须是你这一轮看得到"
        "的"
        "（脸取自当前这张照片）。你自己有固定的形象照，不用记自己。\n"
        "最优先的是 TA：只要你能看出照片里某个人就是 TA（TA "
        "说这是自己、自拍、上下文很清楚），而系统还没在那个编号"
        "旁标出是 "
        "TA（编号旁没有「TA（朋友本人）」，或写的是「不认识」「可能」），就必须为那个编号调用本工具，name "
        "固定填「TA」并带上 face_number；哪怕照片糊、其他人拿不准，也先记 TA。\n"
        "其他值得记的人：会再出现的重要的人，比如爸妈、家人、亲戚、伴侣、挚友、好朋友、常提到的同事或同学；na"
        "me "
        "填你平时对他的叫法。\n"
        "不要记：路人、陌生人、普通朋友、合照里的普通同学或同事、网红、明星、服务人员、背景里的人——除非 TA "
        "明确说"
        "这个也记一下，或者特意强调了是谁。\n"
        "除了 TA 以外谁是谁拿不准时，先问，别猜；但不要因此耽误记 TA：先把 TA "
        "记下，其他人之后再单独记，或者用 "
        "faces 一起记。\n"
        "一次记好几个人：用 faces 数组，每人一个 {name, face_number}。",
        object_schema(std::move(properties), {}));
}

// The user's own avatar when meta "user_avatar" names a readable picture in
// the images folder; none otherwise.
std::optional<std::vector<std::uint8_t>> own_avatar(const QueryContext& context) {
    auto name = context.store.meta().get_meta("user_avatar");
    if (!name) {
        return std::nullopt;
    }
    auto bytes = storage::read_image_file(context.app.data_dir, *name);
    if (!bytes) {
        return std::nullopt;
    }
    auto mime = util::sniff_image_mime(*bytes);
    if (!mime || *mime == "image/gif") {
        return std::nullopt;
    }
    return bytes;
}

class ViewUserAvatarTool final : public QueryTool {
public:
    std::string_view name() const override { return "view_user_avatar"; }

    std::optional<QueryReply> answer(const nlohmann::json&, const QueryContext& context) const override {
        auto picture = own_avatar(context);
        const bool own = picture.has_value();
        if (!own) {
            const std::string_view builtin = util::embedded_resource(kDefaultAvatarResource).value_or("");
            picture.emplace(builtin.begin(), builtin.end());
        }
        if (auto compressed = storage::compress_image_for_vision(*picture)) {
            picture = std::move(compressed);
        }
        if (picture->size() > kAvatarMaxBytes) {
            return QueryReply{"朋友有头像，但图片太大没能加载出来。照实说看不清就行。", std::nullopt};
        }
        std::string text = own ? "这是朋友当前的微信头像，你现在能看到它了，按真实看到的样子自然回应即可。"
                               : "这是朋友现在的头像。他自己还没换过，用的就是默认的那张——你看到的就是它。按"
                                 "真实看到的样子自然回应"
                                 "即可；别提「系统给的/默认模板」这类说法，也别当成他刚换了头像。";
        return QueryReply{std::move(text), storage::image_data_url(*picture)};
    }

    nlohmann::ordered_json catalog_entry() const override {
        return function_entry(name(),
                              "看一眼朋友现在的微信头像：聊天时两边的头像都在屏幕上，你本来就该看得到。TA "
                              "刚换了头像、你想确认一下，或"
                              "者想聊聊这个头像时调用，系统会把图放到你眼前，你自然回应就好。TA "
                              "要是从没换过，你看到的就是默认头像——"
                              "那也是 TA 现在的头像，别说 TA 没有头像。不需要参数。",
                              object_schema(nlohmann::ordered_json::object(), {}));
    }
};

}  // namespace

std::unique_ptr<QueryTool> make_view_user_avatar_tool() {
    return std::make_unique<ViewUserAvatarTool>();
}

std::unique_ptr<QueryTool> make_remember_face_tool() {
    return std::make_unique<RememberFaceTool>();
}

}  // namespace orvane::tools

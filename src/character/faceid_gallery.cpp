#include "character/faceid_gallery.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "character/persona_catalogue.h"
#include "storage/image_files.h"
#include "storage/records/faces.h"
#include "storage/store_faces.h"
#include "util/result.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::character {
namespace {

using gateway::FaceEmbedding;
using nlohmann::json;

constexpr std::string_view kSelfPrefix = "self:";
constexpr std::string_view kRememberedPrefix = "remembered:";
constexpr float kHighScore = 0.45f;
constexpr float kHighMargin = 0.05f;
constexpr float kMediumScore = 0.35f;

struct FaceCache {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::vector<FaceEmbedding>>> entries;
};

FaceCache& face_cache() {
    static FaceCache cache;
    return cache;
}

std::optional<std::vector<FaceEmbedding>> cached_faces(std::string_view image_name) {
    FaceCache& cache = face_cache();
    std::lock_guard lock(cache.mutex);
    for (const auto& [name, faces] : cache.entries) {
        if (name == image_name) {
            return faces;
        }
    }
    return std::nullopt;
}

void cache_faces(std::string_view image_name, const std::vector<FaceEmbedding>& faces) {
    FaceCache& cache = face_cache();
    std::lock_guard lock(cache.mutex);
    for (const auto& entry : cache.entries) {
        if (entry.first == image_name) {
            return;  // another recognition of the same picture came first
        }
    }
    cache.entries.emplace_back(std::string(image_name), faces);
    while (cache.entries.size() > kFaceCacheCapacity) {
        cache.entries.pop_front();
    }
}

// Image names come from the database; one that could leave the images folder
// is refused.
// The single-precision value as the shortest decimal that reads back as it,
// so 0.1f goes out as 0.1 rather than 0.10000000149011612.
json box_coordinate(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

std::string box_label(const std::optional<FaceMatch>& match) {
    if (!match) {
        return "";
    }
    return match->confidence == "high" ? match->label : match->label + "（可能）";
}

std::optional<std::string> annotate(std::string_view image_url, const std::vector<FaceEmbedding>& faces,
                                    const std::vector<std::optional<FaceMatch>>& matches) {
    gateway::FaceEngine* engine = gateway::face_engine();
    if (engine == nullptr) {
        return std::nullopt;
    }
    json entries = json::array();
    for (std::size_t i = 0; i < faces.size(); ++i) {
        json bbox = json::array();
        for (float v : faces[i].bbox) {
            bbox.push_back(box_coordinate(v));
        }
        entries.push_back({{"bbox", bbox}, {"index", faces[i].index}, {"label", box_label(matches[i])}});
    }
    const json request = {{"type", "annotate"}, {"image", image_url}, {"faces", entries}};
    auto outcome = gateway::face_exchange(*engine, request);
    if (!outcome) {
        gateway::log_face_failure(outcome.error());
        return std::nullopt;
    }
    if (!outcome->image_b64) {
        return std::nullopt;
    }
    return "data:image/jpeg;base64," + *outcome->image_b64;
}

std::string_view circled_marker(std::size_t position) {
    static constexpr std::array<std::string_view, 10> kMarkers = {"①", "②", "③", "④", "⑤",
                                                                  "⑥", "⑦", "⑧", "⑨", "⑩"};
    return kMarkers[position];
}

}  // namespace

std::vector<std::optional<FaceMatch>> match_faces(std::span<const FaceEmbedding> faces,
                                                  std::span<const storage::FaceEntry> gallery,
                                                  std::string_view persona_id) {
    const std::string own_key = std::string(kSelfPrefix) + std::string(persona_id);
    std::vector<std::optional<FaceMatch>> matches;
    for (const FaceEmbedding& face : faces) {
        std::vector<std::pair<float, const storage::FaceEntry*>> candidates;
        for (const storage::FaceEntry& entry : gallery) {
            if (entry.embedding.size() == gateway::kFaceEmbeddingSize) {
                candidates.emplace_back(cosine_similarity(face.embedding, entry.embedding), &entry);
            }
        }
        if (candidates.empty()) {
            matches.emplace_back();
            continue;
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        const float best = candidates[0].first;
        const float second = candidates.size() > 1 ? candidates[1].first : 0.0f;
        const storage::FaceEntry& entry = *candidates[0].second;
        if (entry.identity_key == own_key) {
            matches.push_back(FaceMatch{entry.identity_key, "你", entry.relation, "high", best});
        } else if (best >= kHighScore && best - second >= kHighMargin) {
            matches.push_back(FaceMatch{entry.identity_key,
                                        face_label(entry.identity_key, entry.display_name, persona_id),
                                        entry.relation, "high", best});
        } else if (best >= kMediumScore) {
            matches.push_back(FaceMatch{entry.identity_key,
                                        face_label(entry.identity_key, entry.display_name, persona_id),
                                        entry.relation, "medium", best});
        } else {
            matches.emplace_back();
        }
    }
    return matches;
}

std::optional<FaceRecognition> recognize_faces(storage::Store& store, std::string_view persona_id,
                                               std::string_view image_name, const gateway::FaceAppHandle& app,
                                               bool exclude_remembered) {
    gateway::FaceEngine* engine = gateway::face_engine();
    if (engine == nullptr || !app.data_dir) {
        return std::nullopt;
    }
    // The same name check as every stored picture name: its last segment, in the folder.
    auto bare_name = storage::image_basename(image_name);
    auto bytes = storage::read_image_file(*app.data_dir, image_name);
    if (!bare_name || !bytes) {
        return std::nullopt;
    }
    auto image_url = gateway::ensure_image_format(*bytes);
    if (!image_url) {
        return std::nullopt;
    }

    auto faces = cached_faces(*bare_name);
    if (!faces) {
        faces = gateway::embed_faces(*engine, *image_url, 20);
        if (!faces) {
            return std::nullopt;
        }
        cache_faces(*bare_name, *faces);
    }

    FaceRecognition result;
    if (faces->empty()) {
        return result;
    }
    std::vector<storage::FaceEntry> gallery =
        store.faces().list_faces().value_or(std::vector<storage::FaceEntry>());
    if (exclude_remembered) {
        std::erase_if(gallery, [](const storage::FaceEntry& e) {
            return e.identity_key.starts_with(kRememberedPrefix);
        });
    }
    result.matches = match_faces(*faces, gallery, persona_id);
    result.annotated_image = annotate(*image_url, *faces, result.matches);
    result.faces = std::move(*faces);
    return result;
}

std::optional<FaceRecognition> recognize_faces_async(util::AsyncRuntime* runtime, storage::Store& store,
                                                     std::string_view persona_id, std::string_view image_name,
                                                     const gateway::FaceAppHandle& app,
                                                     bool exclude_remembered) {
    auto recognize = [&]() -> std::optional<FaceRecognition> {
        try {
            return recognize_faces(store, persona_id, image_name, app, exclude_remembered);
        } catch (const std::exception& error) {
            spdlog::warn("[faceid] 认人任务失败: {}", error.what());
        } catch (...) {
            spdlog::warn("[faceid] 认人任务失败");
        }
        return std::nullopt;
    };
    if (runtime == nullptr) {
        return recognize();
    }
    return runtime->run_on(recognize);
}

void clear_face_cache_for_testing() {
    FaceCache& cache = face_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
}

std::string describe_faces(const FaceRecognition& recognition) {
    const std::size_t total = recognition.faces.size();
    if (total == 0) {
        return "（这张照片里没检测到人脸）";
    }
    std::vector<std::string> items;
    std::size_t unknown = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string marker = i < 10 ? std::string(circled_marker(i)) : fmt::format("{}.", i + 1);
        const auto& match = i < recognition.matches.size() ? recognition.matches[i] : std::nullopt;
        if (!match) {
            ++unknown;
        } else if (match->confidence == "high") {
            items.push_back(fmt::format("{} 是{}", marker, match->label));
        } else {
            items.push_back(fmt::format("{} 可能是{}（把握不大）", marker, match->label));
        }
    }
    if (unknown > 0) {
        std::string who;
        if (unknown == total && total > 1) {
            who = "其余的人";
        } else if (unknown == 1 && total == 1) {
            who = "这个人";
        } else if (unknown == 1) {
            who = "还有一个";
        } else {
            who = fmt::format("还有{}个人", unknown);
        }
        items.push_back(who + "你不认识");
    }
    return fmt::format("（照片里检测到 {} 张人脸：{}。编号对应图上画的方框）", total, fmt::join(items, "；"));
}

std::string face_label(std::string_view identity_key, std::string_view display_name,
                       std::string_view persona_id) {
    if (identity_key == "user") {
        return "TA（朋友本人）";
    }
    if (identity_key.starts_with(kSelfPrefix)) {
        std::string_view rest = identity_key.substr(kSelfPrefix.size());
        if (rest.empty() || rest == persona_id) {
            return "你";
        }
        if (display_name.empty()) {
            if (rest.starts_with(kBuiltinPersonaIdPrefix)) {
                rest.remove_prefix(kBuiltinPersonaIdPrefix.size());
            }
            return fmt::format("邻居 {}", rest);
        }
    }
    if (!display_name.empty()) {
        return std::string(display_name);
    }
    return "认识的人";
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        return 0.0f;
    }
    const std::vector<float> na = gateway::l2_normalize(a);
    const std::vector<float> nb = gateway::l2_normalize(b);
    float sum = 0.0f;
    for (std::size_t i = 0; i < na.size(); ++i) {
        sum += na[i] * nb[i];
    }
    return sum;
}

void remember_user_face(storage::Store& store, std::span<const float> embedding) {
    auto existing = store.faces().get_face("user");
    if (existing && *existing) {
        util::warn_if_failed(store.faces().reinforce_face("user", embedding), "[faceid] 用户人脸没加强上");
    } else {
        util::warn_if_failed(store.faces().insert_face("user", "TA（朋友本人）", "朋友本人", embedding),
                             "[faceid] 用户人脸没存上");
    }
}

bool is_user_self_name(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kSelfNames = {
        "TA", "ta", "我", "他", "她", "本人", "我自己", "你朋友", "朋友本人"};
    const std::string_view trimmed = util::trim_white_space(name);
    return std::find(kSelfNames.begin(), kSelfNames.end(), trimmed) != kSelfNames.end() ||
           trimmed.find("朋友本人") != std::string_view::npos;
}

std::string person_slug(std::string_view name) {
    std::u32string replaced;
    for (char32_t c : util::utf8_decode(name)) {
        replaced.push_back(util::is_letter_or_digit(c) ? c : U'_');
    }
    const auto first = replaced.find_first_not_of(U'_');
    if (first == std::u32string::npos) {
        return "person";
    }
    const auto last = replaced.find_last_not_of(U'_');
    std::string lowered;
    for (char32_t c : std::u32string_view(replaced).substr(first, last - first + 1)) {
        util::utf8_append_lower(lowered, c);
    }
    return std::string(util::utf8_prefix(lowered, 32));
}

std::optional<std::string> face_recognition_prompt() {
    if (!gateway::sidecar_program_located()) {
        return std::nullopt;
    }
    return std::string(
        "【认人】你能认出照片里的人：系统会在有人脸的照片上画编号框，并告诉你每个编号是谁。遇到该记住的人，主"
        "动调 remember_face 记住（合照有好几个就用 faces 数组一次传多组，每组 name + face_number）。\n"
        "\n"
        "【最高优先级：记住朋友本人】你朋友 TA 是第一优先级——只要你能判断照片里某个人是 TA（TA "
        "说「这是我」、自拍口吻、语境能确定），而系统又没把这个编号认成 "
        "TA（没写「TA（朋友本人）」，或写的是「不认识」「可能」），就一定要调 remember_face "
        "把这个编号记下来：name 固定填 \"TA\"，face_number "
        "填编号。不要填「我」「本人」「他/她」。哪怕照片糊、还有别人拿不准，也要先把 TA "
        "记了，别因为有疑问就连 TA 也不记。\n"
        "【其他该记的人】父母、家人、亲戚、对象、死党、关系很近的朋友、经常提起的同事同学；name "
        "填你平时的称呼（如「我妈」「阿杰」）。\n"
        "【不要记】路人、陌生人、一般朋友/同学/同事、背景里的人、网红明星——除非 TA "
        "明确说「这个也记一下」或强调「这是 XX，你记住」。\n"
        "【不确定别人是谁就问】除 TA "
        "以外的人拿不准几号是谁，先问清楚再记那些人；但别因为还没问清别人就耽误记 "
        "TA。你自己有立绘锁脸，不用记你自己。");
}

}  // namespace orvane::character

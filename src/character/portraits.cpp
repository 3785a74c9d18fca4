#include "character/portraits.h"

#include <algorithm>
#include <expected>
#include <utility>

#include <spdlog/spdlog.h>

#include "character/persona_catalogue.h"
#include "storage/image_files.h"
#include "storage/store_faces.h"
#include "util/result.h"
#include "util/utf8.h"

namespace orvane::character {
namespace {

namespace fs = std::filesystem;
using gateway::FaceEmbedding;

float box_area(const FaceEmbedding& face) {
    const auto& b = face.bbox;
    return std::max(b[2] - b[0], 0.0f) * std::max(b[3] - b[1], 0.0f);
}

// A stable insertion sort: it stays well defined when a NaN area makes the
// comparison no ordering, and a photo holds a handful of faces.
template <class T, class Area>
void sort_by_area_desc(std::vector<T>& items, Area area) {
    for (std::size_t i = 1; i < items.size(); ++i) {
        for (std::size_t j = i; j > 0 && area(items[j - 1]) < area(items[j]); --j) {
            std::swap(items[j - 1], items[j]);
        }
    }
}

util::Result<std::string, std::string> register_portrait(gateway::FaceEngine* engine, storage::Store& store,
                                                         const std::string& key, const std::string& name,
                                                         std::span<const std::uint8_t> portrait) {
    if (engine == nullptr) {
        return std::unexpected(std::string("faceid 不可用"));
    }
    ORVANE_TRY(image_url, gateway::ensure_image_format(portrait));
    auto faces = gateway::embed_faces(*engine, *image_url, 5);
    if (!faces) {
        return std::unexpected(std::string("人脸检测失败"));
    }
    if (faces->empty()) {
        return std::unexpected(std::string("这张图里没检测到人脸"));
    }
    if (faces->size() > 1) {
        *faces = sort_faces_by_area(std::move(*faces));
    }
    const std::vector<float>& embedding = faces->front().embedding;
    auto existing = store.faces().get_face(key);
    if (!existing) {
        return std::unexpected(existing.error().display());
    }
    if (!*existing) {
        if (auto inserted = store.faces().insert_face(key, name, "角色本人", embedding); !inserted) {
            return std::unexpected(inserted.error().display());
        }
        spdlog::info("[faceid] 新建人脸: {}", mask_face_key(key));
        return key;
    }
    if (auto reinforced = store.faces().reinforce_face(key, embedding); !reinforced) {
        return std::unexpected(reinforced.error().display());
    }
    util::warn_if_failed(store.faces().set_face_relation(key, "角色本人"),
                         "[faceid] set_face_relation 关系没存上");
    spdlog::info("[faceid] 并入新样本: {} (samples+1)", mask_face_key(key));
    return key;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> load_persona_portrait(const gateway::FaceAppHandle& app,
                                                               std::string_view persona_id) {
    std::string_view name = persona_id;
    if (name.starts_with(kBuiltinPersonaIdPrefix)) {
        name.remove_prefix(kBuiltinPersonaIdPrefix.size());
    }
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find("..") != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string file = std::string(name) + ".png";
    std::vector<fs::path> candidates;
    if (app.resource_dir) {
        candidates.push_back(*app.resource_dir / "portraits" / file);
    }
    for (const fs::path& candidate : candidates) {
        if (auto bytes = storage::read_regular_file(candidate)) {
            return bytes;
        }
    }
    return std::nullopt;
}

void portrait_face_task(const gateway::FaceAppHandle& app, storage::Store& store) {
    for (const BuiltinPersonaInfo& persona : builtin_persona_list()) {
        const std::string key = "self:" + persona.id;
        auto portrait = load_persona_portrait(app, persona.id);
        if (!portrait) {
            spdlog::debug("[faceid] 未找到立绘，跳过: {}", persona.id);
            continue;
        }
        // Stored under her own name: recognition already shows a persona her
        // own face as "你", and the others must see who she is.
        auto outcome = register_portrait(gateway::face_engine(), store, key, persona.name, *portrait);
        if (outcome) {
            spdlog::info("[faceid] 已注册角色: {}", persona.id);
        } else {
            spdlog::debug("[faceid] 注册角色失败 {}: {}", persona.id, outcome.error());
        }
    }
}

std::string mask_face_key(std::string_view key, bool content_logging) {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) {
        return std::string(key);
    }
    const std::string_view prefix = key.substr(0, colon);
    const std::string_view rest = key.substr(colon + 1);
    if (content_logging) {
        return std::string(key);
    }
    if (rest.empty()) {
        return std::string(prefix) + ":（空名）";
    }
    return std::string(prefix) + ":" + std::string(util::utf8_prefix(rest, 1)) + "**";
}

std::vector<FaceEmbedding> sort_faces_by_area(std::vector<FaceEmbedding> faces) {
    sort_by_area_desc(faces, box_area);
    return faces;
}

std::vector<std::size_t> sort_faces_by_area(std::span<const FaceEmbedding> faces,
                                            std::vector<std::size_t> positions) {
    sort_by_area_desc(positions, [&](std::size_t p) { return p < faces.size() ? box_area(faces[p]) : 0.0f; });
    return positions;
}

}  // namespace orvane::character

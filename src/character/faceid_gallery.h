#pragma once
// Telling who is in a stored photo: the faces' embeddings from the sidecar,
// compared with the face gallery of the Store, labelled, drawn as numbered
// boxes by the sidecar, and phrased for the model's prompt. Also the small
// gallery operations of the remember-face tool and the 【认人】 paragraph.
//
// Threading: recognize_faces blocks (file reading and up to two sidecar
// exchanges, serialised with every other face request by the engine); run it
// off the async runtime's workers. The process-wide embedding cache has its
// own lock, never held during an exchange. Everything else is pure.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/faceid.h"
#include "storage/records/faces.h"
#include "storage/store.h"
#include "util/async_runtime.h"

namespace orvane::character {

struct FaceMatch {
    std::string identity_key;
    std::string label;  // face_label, or "你" for the looking persona's own face
    std::string relation;
    std::string confidence;  // "high" or "medium"
    float score = 0.0f;

    friend bool operator==(const FaceMatch&, const FaceMatch&) = default;
};

struct FaceRecognition {
    std::vector<gateway::FaceEmbedding> faces;      // in the sidecar's order
    std::vector<std::optional<FaceMatch>> matches;  // one per face; none: nobody recognised
    // "data:image/jpeg;base64," and the sidecar's picture with the boxes drawn.
    std::optional<std::string> annotated_image;
};

// The embeddings of this many photos are kept, by image name, oldest dropped first.
inline constexpr std::size_t kFaceCacheCapacity = 128;

// Recognises the faces of the picture <data dir>/images/<last segment of
// image_name> as `persona_id` sees them. None when the engine is disabled,
// the data directory or the file cannot be had, the name has no usable last
// segment, the bytes are no known picture, or no embeddings could be had. `exclude_remembered` leaves
// the "remembered:" entries out of the comparison.
std::optional<FaceRecognition> recognize_faces(storage::Store& store, std::string_view persona_id,
                                               std::string_view image_name, const gateway::FaceAppHandle& app,
                                               bool exclude_remembered);

// recognize_faces run on the runtime's pool and awaited (inline when called
// from a pool task, and without a runtime); none when it throws.
std::optional<FaceRecognition> recognize_faces_async(util::AsyncRuntime* runtime, storage::Store& store,
                                                     std::string_view persona_id, std::string_view image_name,
                                                     const gateway::FaceAppHandle& app,
                                                     bool exclude_remembered);

// One optional match per face against the gallery (entries whose embedding
// has 512 values), by the thresholds 0.45 / margin 0.05 ("high") and 0.35
// ("medium"); the persona's own "self:" entry always matches as "你".
std::vector<std::optional<FaceMatch>> match_faces(std::span<const gateway::FaceEmbedding> faces,
                                                  std::span<const storage::FaceEntry> gallery,
                                                  std::string_view persona_id);

// Tests only: forgets every cached embedding list.
void clear_face_cache_for_testing();

// The text given to the model for a recognition.
std::string describe_faces(const FaceRecognition& recognition);

std::string face_label(std::string_view identity_key, std::string_view display_name,
                       std::string_view persona_id);

// 0 when the lengths differ; else the dot product of both scaled to unit length.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Adds a sample to the "user" entry, creating it when absent. Store errors are dropped.
void remember_user_face(storage::Store& store, std::span<const float> embedding);

bool is_user_self_name(std::string_view name);
std::string person_slug(std::string_view name);

// The 【认人】 paragraph, while the engine is enabled and a sidecar program can
// be located; else none, so the model is never told of boxes that cannot appear.
std::optional<std::string> face_recognition_prompt();

}  // namespace orvane::character

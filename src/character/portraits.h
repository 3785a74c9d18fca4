#pragma once
// The personas' own faces in the face gallery: at every start the face of each
// built-in persona's portrait becomes, or strengthens, the entry
// "self:" + persona id. Also the log form of identity keys and the ordering
// of a photo's faces by the size of their boxes.
//
// Threading: portrait_face_task blocks (file reading and one sidecar exchange
// per persona, serialised with every other face request by the engine); the
// set-up runs it once on the blocking pool and does not wait. The rest is pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/faceid.h"
#include "storage/store.h"

namespace orvane::character {

// The bytes of <resources>/portraits/<id without "dazi_">.png (drawn by the
// build); none when it cannot be read or the id could leave the folder.
std::optional<std::vector<std::uint8_t>> load_persona_portrait(const gateway::FaceAppHandle& app,
                                                               std::string_view persona_id);

// For each built-in persona with a readable portrait, in catalogue order: the
// largest face of the portrait is inserted as "self:" + id (display name the
// persona's name, relation "角色本人") or folded into that entry as one more
// sample. Failures are logged per persona and never stop the round.
void portrait_face_task(const gateway::FaceAppHandle& app, storage::Store& store);

// "prefix:rest" with the rest cut to its first character and "**" ("（空名）"
// when empty) unless content logging is on; a key without ":" unchanged.
std::string mask_face_key(std::string_view key, bool content_logging = false);

// Largest box first; equal (or incomparable) areas keep their order.
std::vector<gateway::FaceEmbedding> sort_faces_by_area(std::vector<gateway::FaceEmbedding> faces);
// The same order for positions into `faces`, each standing for the face at it.
std::vector<std::size_t> sort_faces_by_area(std::span<const gateway::FaceEmbedding> faces,
                                            std::vector<std::size_t> positions);

}  // namespace orvane::character

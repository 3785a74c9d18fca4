#pragma once
// The activity clips of each persona (longer animations of what she is doing,
// each with a scene description for the model), from the carried
// "clip_scenes.json".
//
// The table is built once, on first use, under a once-only initialisation;
// afterwards every thread reads it without locking. References returned here
// stay valid for the life of the process.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"
#include "util/strict_json.h"

namespace orvane::character {

// A clip record (idle clip or activity clip): `key` and `desc` required,
// `group` defaulting to empty.
template <typename Clip>
util::strict_json::Read read_clip_entry(const util::strict_json::Document& doc,
                                        const util::strict_json::Node& node, const std::string& path,
                                        std::string_view record, Clip& out) {
    return util::strict_json::read_record(
        doc, node, path, record,
        {{"key", true,
          [&](const util::strict_json::Node& v, const std::string& p) {
              return util::strict_json::read_string(doc, v, p, out.key);
          }},
         {"desc", true,
          [&](const util::strict_json::Node& v, const std::string& p) {
              return util::strict_json::read_string(doc, v, p, out.desc);
          }},
         {"group", false, [&](const util::strict_json::Node& v, const std::string& p) {
              return util::strict_json::read_string(doc, v, p, out.group);
          }}});
}

struct PoolEntry {
    std::string key;
    std::string desc;
    std::string group;

    bool operator==(const PoolEntry&) const = default;
};

struct CharacterClips {
    std::vector<PoolEntry> activity_pool;          // "activityPool", in the order offered
    std::map<std::string, std::string> moods;      // empty in the carried document
    std::map<std::string, std::string> reference;  // clip key → "{loop|reply|transition}|{desc}"
};

using ClipScenes = std::unordered_map<std::string, CharacterClips>;

// Reads a clip-scenes document: an object of persona id → CharacterClips.
// A persona id given twice keeps the later value.
util::Result<ClipScenes, std::string> parse_clip_scenes(std::string_view document);

// The carried table. If it does not read the process ends with
// "clip_scenes.json 应当合法（build-time 数据）" and the read error.
const ClipScenes& clip_scenes();

// The persona's activity pool; empty when the table has no entry for the id.
const std::vector<PoolEntry>& persona_clip_pool(std::string_view persona_id);

// `desc` of the first pool entry whose key equals `key`; empty when none.
std::string clip_desc(std::string_view persona_id, std::string_view key);

}  // namespace orvane::character

#include "character/clip_scenes.h"

#include <fmt/core.h>

#include "util/resources.h"
#include "util/result.h"
#include "util/strict_json.h"

namespace orvane::character {

namespace strict_json = util::strict_json;
namespace {

using strict_json::Document;
using strict_json::Node;
using strict_json::Read;

Read read_text_map(const Document& doc, const Node& node, const std::string& path,
                   std::map<std::string, std::string>& out) {
    return strict_json::read_map(doc, node, path,
                                 [&](const std::string& key, const Node& v, const std::string& p) {
                                     return strict_json::read_string(doc, v, p, out[key]);
                                 });
}

Read read_character_clips(const Document& doc, const Node& node, const std::string& path,
                          CharacterClips& out) {
    return strict_json::read_record(
        doc, node, path, "struct CharacterClips",
        {{"activityPool", true,
          [&](const Node& v, const std::string& p) {
              return strict_json::read_list(doc, v, p, out.activity_pool,
                                            [&](const Node& item, const std::string& ip, PoolEntry& entry) {
                                                return read_clip_entry(doc, item, ip, "struct PoolEntry",
                                                                       entry);
                                            });
          }},
         {"moods", false,
          [&](const Node& v, const std::string& p) { return read_text_map(doc, v, p, out.moods); }},
         {"reference", false,
          [&](const Node& v, const std::string& p) { return read_text_map(doc, v, p, out.reference); }}});
}

const std::vector<PoolEntry> kNoPool;

}  // namespace

util::Result<ClipScenes, std::string> parse_clip_scenes(std::string_view document) {
    ORVANE_TRY(doc, Document::parse(document));
    ClipScenes scenes;
    auto ok = strict_json::read_map(*doc, doc->root(), "",
                                    [&](const std::string& id, const Node& v, const std::string& p) {
                                        CharacterClips clips;
                                        auto read = read_character_clips(*doc, v, p, clips);
                                        if (read) {
                                            scenes[id] = std::move(clips);
                                        }
                                        return read;
                                    });
    if (!ok) {
        return std::unexpected(ok.error());
    }
    return scenes;
}

const ClipScenes& clip_scenes() {
    // A function-local static is the once-only initialisation other threads wait on.
    static const ClipScenes table = [] {
        const auto document = util::embedded_resource("character/data/clip_scenes.json");
        auto parsed = document ? parse_clip_scenes(*document)
                               : util::Result<ClipScenes, std::string>(std::unexpected("文件不在程序里"));
        if (!parsed) {
            strict_json::stop_on_broken_builtin(
                fmt::format("clip_scenes.json 应当合法（build-time 数据）: {}", parsed.error()));
        }
        return std::move(*parsed);
    }();
    return table;
}

const std::vector<PoolEntry>& persona_clip_pool(std::string_view persona_id) {
    const ClipScenes& table = clip_scenes();
    const auto found = table.find(std::string(persona_id));
    return found == table.end() ? kNoPool : found->second.activity_pool;
}

std::string clip_desc(std::string_view persona_id, std::string_view key) {
    for (const PoolEntry& entry : persona_clip_pool(persona_id)) {
        if (entry.key == key) {
            return entry.desc;
        }
    }
    return {};
}

}  // namespace orvane::character

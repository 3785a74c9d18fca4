#include "reply/round_fallback.h"

#include <fmt/format.h>

#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "util/result.h"

namespace orvane::reply {

std::string_view fallback_reply(InterjectionKind kind) {
    switch (kind) {
        case 0:
            return "在呢～";
        case 1:
            return "嗯";
        case 2:
            return "哈哈";
        default:
            return "嗨～";
    }
}

util::Result<std::vector<std::string>, std::string> round0_fallback(
    storage::Store& store, std::int64_t session_id, std::string_view watermark_key,
    std::int64_t watermark_value, std::optional<InterjectionKind> interjection_kind,
    std::string_view error_text, std::int64_t created_at) {
    if (!interjection_kind) {
        return std::unexpected(fmt::format("读手机网关失败(round 0)：{}", error_text));
    }
    const std::string reply(fallback_reply(*interjection_kind));
    // The canned reply still goes out when it cannot be stored: the user
    // already waits for an answer.
    util::warn_if_failed(
        store.messages().insert_message(session_id, "assistant", reply, "", "wechat", "text", "", created_at),
        "[reply] 兜底回复没存上");
    set_meta_i64(store, watermark_key, watermark_value);
    return std::vector<std::string>{reply};
}

void set_meta_i64(storage::Store& store, std::string_view key, std::int64_t value) {
    util::warn_if_failed(store.meta().set_meta(key, fmt::format("{}", value)), "[reply] meta 没存上");
}

}  // namespace orvane::reply

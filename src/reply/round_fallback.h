#pragma once
// What a chat reply does when its very first model turn failed (and the
// day's quota is not the reason), and the integer watermarks of the meta
// table. Threading: any thread; each Store call locks for itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orvane::storage {
class Store;
}

namespace orvane::reply {

// The kinds of a short low-information batch, as the round's classifier
// gives them: 0 emoji only, 1 interjection, 2 laughter, 3 greeting.
using InterjectionKind = std::uint8_t;

// "在呢～", "嗯", "哈哈", and "嗨～" for 3 and above.
std::string_view fallback_reply(InterjectionKind kind);

// With a kind: stores its canned reply as her chat text (assistant, "wechat",
// "text", created at `created_at`), moves the watermark to `watermark_value`
// and returns the one bubble; store errors do not stop the reply. Without a
// kind nothing is stored and the failure is "读手机网关失败(round 0)：{error}".
util::Result<std::vector<std::string>, std::string> round0_fallback(
    storage::Store& store, std::int64_t session_id, std::string_view watermark_key,
    std::int64_t watermark_value, std::optional<InterjectionKind> interjection_kind,
    std::string_view error_text, std::int64_t created_at);

// Stores the value's decimal text under the key. A store error is dropped:
// a watermark that did not move only makes a batch be read again.
void set_meta_i64(storage::Store& store, std::string_view key, std::int64_t value);

}  // namespace orvane::reply

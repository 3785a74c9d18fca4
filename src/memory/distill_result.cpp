#include "memory/distill_result.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "storage/profile_text.h"
#include "storage/records/day_plans.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace {

using nlohmann::json;

std::optional<std::string> string_at(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
        return it->get<std::string>();
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text) {
    return std::string(util::trim_white_space(text));
}

std::string lowered(std::string_view text) {
    std::string out;
    const std::string_view trim = util::trim_white_space(text);
    for (std::size_t pos = 0; pos < trim.size();) {
        util::utf8_append_lower(out, util::utf8_next(trim, pos));
    }
    return out;
}

std::string without_trailing_stops(std::string text) {
    std::string_view view = util::trim_white_space(text);
    while (view.ends_with("。")) {
        view.remove_suffix(std::string_view("。").size());
    }
    return trimmed(view);
}

const json* array_at(const json& result, std::string_view key) {
    auto it = result.find(key);
    return it != result.end() && it->is_array() ? &*it : nullptr;
}

std::optional<std::int64_t> integer_at(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

std::vector<std::string> read_user_recent(const json& result) {
    std::vector<std::string> kept;
    if (const json* items = array_at(result, "user_recent")) {
        for (const json& item : *items) {
            if (kept.size() >= 3) {
                break;
            }
            if (!item.is_string()) {
                continue;
            }
            std::string text = without_trailing_stops(item.get<std::string>());
            if (!text.empty()) {
                kept.push_back(std::move(text));
            }
        }
    }
    return kept;
}

std::vector<CircleFact> read_circle(const json& result) {
    std::vector<CircleFact> kept;
    if (const json* items = array_at(result, "circle")) {
        for (const json& item : *items) {
            if (!item.is_object()) {
                continue;
            }
            std::string content = storage::strip_quote_marks(string_at(item, "content").value_or(""));
            if (content.empty()) {
                continue;
            }
            auto weight = string_at(item, "importance");
            if (!weight) {
                weight = string_at(item, "weight");
            }
            const std::string importance = lowered(weight.value_or("")) == "high" ? "high" : "mid";
            if (std::any_of(kept.begin(), kept.end(),
                            [&](const CircleFact& f) { return f.content == content; })) {
                continue;
            }
            kept.push_back({std::move(content), importance});
        }
    }
    return kept;
}

std::vector<UserEventAdd> read_event_adds(const json& result) {
    std::vector<UserEventAdd> kept;
    if (const json* items = array_at(result, "user_event_adds")) {
        for (const json& item : *items) {
            if (!item.is_object()) {
                continue;
            }
            std::string content =
                without_trailing_stops(storage::strip_quote_marks(string_at(item, "content").value_or("")));
            if (content.empty()) {
                continue;
            }
            std::optional<std::string> time;
            if (auto text = string_at(item, "time")) {
                time = trimmed(*text);
            }
            const std::string importance =
                lowered(string_at(item, "importance").value_or("")) == "high" ? "high" : "normal";
            if (std::any_of(kept.begin(), kept.end(),
                            [&](const UserEventAdd& a) { return a.content == content; })) {
                continue;
            }
            kept.push_back({std::move(content), std::move(time), importance});
        }
    }
    return kept;
}

std::vector<UserEventStatusChange> read_event_status(const json& result) {
    std::vector<UserEventStatusChange> kept;
    if (const json* items = array_at(result, "user_event_status")) {
        for (const json& item : *items) {
            if (!item.is_object()) {
                continue;
            }
            const std::string status = lowered(string_at(item, "status").value_or(""));
            if (status != "resolved" && status != "dropped" && status != "asked") {
                continue;
            }
            auto id = integer_at(item, "id");
            if (!id || *id < 1) {
                continue;
            }
            if (std::any_of(kept.begin(), kept.end(),
                            [&](const UserEventStatusChange& c) { return c.id == *id; })) {
                continue;
            }
            kept.push_back({*id, status});
        }
    }
    return kept;
}

template <class Op>
bool has_op_for(const std::vector<AnchorOp>& kept, std::int64_t id) {
    return std::any_of(kept.begin(), kept.end(), [id](const AnchorOp& op) {
        const Op* same = std::get_if<Op>(&op);
        return same != nullptr && same->anchor_id == id;
    });
}

std::vector<AnchorOp> read_anchor_ops(const json& result) {
    std::vector<AnchorOp> kept;
    const json* items = array_at(result, "anchor_ops");
    if (items == nullptr) {
        return kept;
    }
    for (const json& item : *items) {
        if (!item.is_object()) {
            continue;
        }
        const std::string op = lowered(string_at(item, "op").value_or(""));
        if (op == "upsert") {
            std::string evidence = storage::strip_quote_marks(string_at(item, "evidence").value_or(""));
            if (evidence.empty()) {
                spdlog::warn("[anchor] upsert 缺 TA 原话 evidence，丢弃该条");
                continue;
            }
            std::string kind = trimmed(string_at(item, "kind").value_or(""));
            std::string title = storage::strip_quote_marks(string_at(item, "title").value_or(""));
            if (kind.empty() || title.empty()) {
                spdlog::warn("[anchor] upsert 缺 kind/title，丢弃该条");
                continue;
            }
            std::string confidence = lowered(string_at(item, "confidence").value_or(""));
            if (confidence != "hypothesis" && confidence != "converged" && confidence != "stated") {
                confidence = "hypothesis";
            }
            std::optional<std::string> anchor_at;
            if (auto text = string_at(item, "anchor_at")) {
                anchor_at = trimmed(*text);
            }
            kept.push_back(anchor_ops::Upsert{std::move(kind), std::move(title), std::move(anchor_at),
                                              std::move(confidence), std::move(evidence),
                                              trimmed(string_at(item, "note").value_or(""))});
            continue;
        }
        if (op != "confirm" && op != "reinforce" && op != "end") {
            continue;
        }
        auto id = integer_at(item, "anchor_id");
        if (!id) {
            id = integer_at(item, "id");
        }
        if (!id) {
            spdlog::warn("[anchor] {} 缺 anchor_id，丢弃该条", op);
            continue;
        }
        if (*id < 1) {
            continue;
        }
        if (op == "confirm") {
            const std::string confidence = lowered(string_at(item, "confidence").value_or(""));
            if (confidence != "converged" && confidence != "stated") {
                spdlog::warn(
                    "[anchor] confirm #{} "
                    "的置信「{}」不是升档方向（converged/stated），丢弃",
                    *id, confidence);
                continue;
            }
            if (!has_op_for<anchor_ops::Confirm>(kept, *id)) {
                kept.push_back(anchor_ops::Confirm{
                    *id, confidence, storage::strip_quote_marks(string_at(item, "evidence").value_or(""))});
            }
        } else if (op == "reinforce") {
            if (!has_op_for<anchor_ops::Reinforce>(kept, *id)) {
                kept.push_back(anchor_ops::Reinforce{*id});
            }
        } else if (!has_op_for<anchor_ops::End>(kept, *id)) {
            kept.push_back(anchor_ops::End{*id, trimmed(string_at(item, "reason").value_or(""))});
        }
    }
    return kept;
}

float read_valence(const json& item) {
    double value = 0;
    auto it = item.find("valence");
    if (it != item.end() && it->is_number()) {
        value = it->get<double>();
    } else if (it != item.end() && it->is_string()) {
        const std::string text = trimmed(it->get<std::string>());
        char* end = nullptr;
        const double parsed = text.empty() ? 0 : std::strtod(text.c_str(), &end);
        value = end != nullptr && *end == '\0' && std::isfinite(parsed) ? parsed : 0;
    }
    return static_cast<float>(std::clamp(std::isfinite(value) ? value : 0.0, -1.0, 1.0));
}

std::vector<ProfileOp> read_profile_ops(const json& result, std::string_view key) {
    std::vector<ProfileOp> kept;
    std::set<std::string> seen;
    const json* items = array_at(result, key);
    if (items == nullptr) {
        return kept;
    }
    for (const json& item : *items) {
        if (!item.is_object()) {
            continue;
        }
        ProfileOp op;
        op.content = storage::strip_quote_marks(string_at(item, "content").value_or(""));
        if (op.content.empty()) {
            continue;
        }
        op.category = trimmed(string_at(item, "category").value_or(""));
        op.action = lowered(string_at(item, "action").value_or(""));
        if (op.action != "upsert" && op.action != "forget" && op.action != "add_episode" &&
            op.action != "overwrite_state") {
            op.action = op.category == "我们的关系"       ? "overwrite_state"
                        : op.category == "共同经历与羁绊" ? "add_episode"
                                                          : "upsert";
        }
        const std::string weight = lowered(string_at(item, "emotional_weight").value_or(""));
        op.emotional_weight = weight == "critical"                     ? "critical"
                              : weight == "medium" || weight == "high" ? "medium"
                                                                       : "low";
        op.valence = read_valence(item);
        op.topic_key = lowered(string_at(item, "topic_key").value_or(""));
        std::string dedup = op.topic_key.empty() ? storage::normalize_profile_text(op.content)
                                                 : op.category + ":" + op.topic_key;
        if (!seen.insert(std::move(dedup)).second) {
            continue;
        }
        kept.push_back(std::move(op));
    }
    return kept;
}

}  // namespace

DistillResult parse_distill_result(const json& result) {
    DistillResult parsed;
    if (!result.is_object()) {
        return parsed;
    }
    parsed.user_recent = read_user_recent(result);
    parsed.circle = read_circle(result);
    parsed.user_event_adds = read_event_adds(result);
    parsed.user_event_status = read_event_status(result);
    parsed.anchor_ops = read_anchor_ops(result);
    parsed.profile_ops = read_profile_ops(result, "profile_ops");
    parsed.memory_ops = read_profile_ops(result, "memory_ops");
    return parsed;
}

}  // namespace orvane::memory

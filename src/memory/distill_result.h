#pragma once
// The reading of a memory-maintenance answer ("/v1/distill" kind "memory"):
// seven plain lists of operations. Lenient: a wrong type counts as absent,
// an item that breaks a rule is dropped on its own, and nothing fails.
//
// Pure apart from three warnings about dropped anchor operations; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::memory {

struct ProfileOp {
    std::string action;  // "upsert", "forget", "add_episode", "overwrite_state"
    std::string category;
    std::string content;
    std::string topic_key;
    std::string emotional_weight;  // "low", "medium", "critical"
    float valence = 0;

    bool operator==(const ProfileOp&) const = default;
};

struct CircleFact {
    std::string content;
    std::string importance;  // "high" or "mid"

    bool operator==(const CircleFact&) const = default;
};

struct UserEventAdd {
    std::string content;
    std::optional<std::string> time;  // unparsed
    std::string importance;           // "high" or "normal"

    bool operator==(const UserEventAdd&) const = default;
};

struct UserEventStatusChange {
    std::int64_t id = 0;
    std::string status;  // "resolved", "dropped", "asked"

    bool operator==(const UserEventStatusChange&) const = default;
};

namespace anchor_ops {
struct Upsert {
    std::string kind;
    std::string title;
    std::optional<std::string> anchor_at;  // unparsed
    std::string confidence;                // "hypothesis", "converged", "stated"
    std::string evidence;
    std::string note;
    bool operator==(const Upsert&) const = default;
};
struct Confirm {
    std::int64_t anchor_id = 0;
    std::string confidence;  // "converged" or "stated"
    std::string evidence;
    bool operator==(const Confirm&) const = default;
};
struct Reinforce {
    std::int64_t anchor_id = 0;
    bool operator==(const Reinforce&) const = default;
};
struct End {
    std::int64_t anchor_id = 0;
    std::string reason;
    bool operator==(const End&) const = default;
};
}  // namespace anchor_ops

using AnchorOp =
    std::variant<anchor_ops::Upsert, anchor_ops::Confirm, anchor_ops::Reinforce, anchor_ops::End>;

struct DistillResult {
    std::vector<ProfileOp> profile_ops;
    std::vector<ProfileOp> memory_ops;
    std::vector<std::string> user_recent;
    std::vector<CircleFact> circle;
    std::vector<UserEventAdd> user_event_adds;
    std::vector<UserEventStatusChange> user_event_status;
    std::vector<AnchorOp> anchor_ops;

    bool operator==(const DistillResult&) const = default;
};

// The answer's "result" (null when it had none).
DistillResult parse_distill_result(const nlohmann::json& result);

}  // namespace orvane::memory

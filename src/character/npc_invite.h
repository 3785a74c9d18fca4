#pragma once
// Her friends' invitations: now and then a friend asks her out (an afternoon
// or evening at a place), the model answers as her, and an accepted
// invitation becomes a block of the day's plan and costs her money. Every
// answered invitation leaves two life-log events and rests that friend for a
// week. Nothing of it is shown in the chat.
//
// The life loop rolls once per persona and local day; a round is a task of
// the async runtime, never awaited by the loop.
//
// Threading: any thread. The companion-state map is locked only for the
// presence snapshot; every Store call locks the connection for itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/companion.h"
#include "character/persona.h"
#include "character/round_services.h"

namespace orvane::storage {
class Store;
}

namespace orvane::character {

// Her friends' trimmed names in order without repeats; with none, six built-in
// friends, rotated by a hash of the persona id so each persona starts elsewhere.
std::vector<std::string> npc_friend_names(const Persona& persona);

// "npc_last_invite_{persona}_{friend}" and "npc_invite_roll_{date}_{persona}".
std::string npc_last_invite_key(std::string_view persona_id, std::string_view friend_name);
std::string npc_invite_roll_key(std::string_view day, std::string_view persona_id);

// From `cursor` on, the next friend whose last answered invitation is unknown,
// unreadable or at least 7 days before `now`; the cursor moves past it.
std::optional<std::string> next_npc_off_cooldown(storage::Store& store, std::string_view persona_id,
                                                 std::int64_t now, const std::vector<std::string>& names,
                                                 std::size_t& cursor);

struct InviteOption {
    std::string_view activity;
    std::vector<std::string_view> places;
    std::string_view sentence;  // holds "{p}" (the place) and "{s}" (the time) once each
};

enum class InviteTopic : std::uint8_t { Art, Sports, Food, Default };

// The first topic whose trigger texts occur in her hobbies joined by blanks.
InviteTopic invite_topic(const std::vector<std::string>& hobbies);
const std::vector<InviteOption>& invite_options(InviteTopic topic);

// "工作日晚上", "周五晚上", "周六下午", "周六晚上", "周日下午".
const std::vector<std::string_view>& invite_time_phrases();

enum class RsvpKind : std::uint8_t { Accept, Decline, Reschedule, Postpone };

struct RsvpOutcome {
    RsvpKind kind = RsvpKind::Postpone;
    std::string reply;
    std::string proposed_time;  // Reschedule only

    bool operator==(const RsvpOutcome&) const = default;
};

// The model's answer read. An answer without a recognisable tag is a
// postponement: nobody said yes, so nothing is spent or planned.
RsvpOutcome read_rsvp(std::string_view answer);

struct InviteSlot {
    std::string day;  // "%Y-%m-%d"
    std::uint32_t hour = 0;
};

// The day and hour a time phrase names, seen from the local date of `invited_at`:
// "工作日晚上" the next day at 19, the others the next such weekday after today.
std::optional<InviteSlot> invite_slot(std::string_view time_phrase, std::int64_t invited_at);

// The day's roll: once per persona and local day the marker is written and,
// with probability 0.25, a round starts as its own task. True when one started.
bool roll_npc_invite(const RoundServices& services, std::shared_ptr<storage::Store> store,
                     std::shared_ptr<CompanionStates> companions, const Persona& persona,
                     std::string_view day);

// One round for the persona, as one call (what the task runs).
void run_npc_invite_round(const RoundServices& services, const Persona& persona, storage::Store& store,
                          CompanionStates& companions);

}  // namespace orvane::character

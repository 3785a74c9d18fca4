#pragma once
// How long she lets the user wait once the unread batch is in her hands: a
// keyword grade of distress (a crisis is answered at once), the wait her
// mood chooses with its reason, and the plain wait of a reply to a comment.
//
// Threading: any thread. reply_delay_from_mood locks the companion-state map
// only for the snapshot and never holds it while it uses the Store.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "character/companion.h"
#include "storage/store.h"

namespace orvane::reply {

// 2 for a crisis phrase ("不想活", "割腕", ...), 1 for lasting distress
// ("连续失眠", "吃不下饭", ...), else 0; surrounding white space ignored.
int distress_level(std::string_view text);

struct MoodDelay {
    std::int64_t secs = 0;
    std::string reason;

    friend bool operator==(const MoodDelay&, const MoodDelay&) = default;
};

// The wait her state chooses: with a friend she answers in passing, angry or
// sad she drags it out. Loads (and so decays and stores) her emotional state
// and creates her companion state when the map has none.
MoodDelay reply_delay_from_mood(character::CompanionStates& companions, storage::Store& store,
                                std::string_view persona_id);

// What a chat reply round waits once it holds its batch: nothing for a
// crisis, else her mood's wait when it is 4 s or more.
struct BatchWait {
    int grade = 0;  // the batch's highest distress_level
    std::int64_t wait_secs = 0;
    std::string reason;

    friend bool operator==(const BatchWait&, const BatchWait&) = default;
};

// Grades the batch's contents (stopping at the first crisis), logs a grade
// above 0 and a wait it keeps. The caller does the waiting.
BatchWait batch_reply_wait(character::CompanionStates& companions, storage::Store& store,
                           std::string_view persona_id, std::span<const std::string> contents);

// The wait before she answers a comment at t: longer while she is on a trip.
std::int64_t reply_delay_secs(storage::Store& store, std::string_view persona_id, std::int64_t t);

}  // namespace orvane::reply

#pragma once
// The end of a pass: the chat session closed after a day of silence, and one
// proactive-expression pass started as a task with what it needs to know
// about the user and her right now (steps 6, 13 and 24 of the pass).
//
// Threading: the steps run on the loop thread; spawn_expression_pass runs on
// a runtime thread, on its own copies and the shared handles.

#include <cstdint>
#include <optional>

#include "character/persona.h"
#include "life/life_loop.h"

namespace orvane::life {

struct ExpressionPassInput {
    // Clones of the shared handles.
    LifeServices services;
    character::Persona persona;
    // She is away (step 13); the user's window fills the screen; the user
    // dealt with her less than 300 s ago.
    bool away = false;
    bool user_fullscreen = false;
    bool recently_engaged = false;
    // The start-up event of step 6 is still to be answered.
    bool startup = false;
    // Step 22 raised silence care in this pass: the time it read.
    std::optional<std::int64_t> silence_care_at;
    // The time step 24 read.
    std::int64_t now = 0;
};

// Step 6, first pass only: offers the start-up greeting to the expression
// engine unless today's greeting slot is taken or the user chatted today.
void offer_startup_greeting(LifePass& pass);

// Step 13: planned outings of today's plan depart or lapse, the pages hear
// whether she is away, the window follows her when asked to, and "last_seen"
// is stamped.
void update_outings_and_away(LifePass& pass);

// Step 24: closes a session silent for over a day, re-probes the desktop and
// starts one expression pass task.
void close_session_and_hand_off(LifePass& pass);

// The task body of step 24: runs the installed pass and, when it delivered,
// takes today's greeting slot (start-up) and marks the user message that
// silence care answered.
void spawn_expression_pass(const ExpressionPassInput& input);

}  // namespace orvane::life

// The emotional state loaded from and saved to a real encrypted database.
#include <gtest/gtest.h>

#include <thread>

#include "character/emotion.h"
#include "character/mood_events.h"
#include "character/persona_locks.h"
#include "storage/sql.h"
#include "storage/store_meta.h"
#include "support/temp_store.h"
#include "util/clock.h"

namespace orvane::character {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

TEST(StoredEmotionState, FirstLoadStoresTheDefault) {
    test::TempStore temp;
    util::ScopedNow clock(kNow);
    storage::Store& store = temp.store();
    const EmotionalState state = load_emotion_state(store, "dazi_anran");
    EXPECT_EQ(state, default_emotional_state(kNow));
    EXPECT_EQ(store.meta().get_meta("emotion_state_dazi_anran"), emotion_state_json(state));
    EXPECT_FALSE(store.meta().get_meta("emotion_state_dazi_yining").has_value());
}

TEST(StoredEmotionState, UnreadableDocumentsAreReplacedByTheDefault) {
    test::TempStore temp;
    util::ScopedNow clock(kNow);
    storage::Store& store = temp.store();
    const std::string dims = R"("valence":-50,"patience":30,"willingness":40,"attitude":-10)";
    for (const std::string& bad :
         {"{" + dims + "}", "{" + dims + R"(,"soul":{"phase":"cold_war"},"updated_at":5})",
          "{" + dims + R"(,"pad":{"v":0,"a":0},"updated_at":5})", std::string("null")}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(store.meta().set_meta("emotion_state_dazi_anran", bad).has_value());
        EXPECT_EQ(load_emotion_state(store, "dazi_anran"), default_emotional_state(kNow));
        EXPECT_EQ(store.meta().get_meta("emotion_state_dazi_anran"),
                  emotion_state_json(default_emotional_state(kNow)));
    }
}

TEST(StoredEmotionState, EveryLoadWritesTheDriftBack) {
    test::TempStore temp;
    util::ScopedNow clock(kNow);
    storage::Store& store = temp.store();
    EmotionalState angry = default_emotional_state(kNow);
    angry.valence = -50;
    angry.soul.somatic = "胃疼";
    save_emotion_state(angry, store, "dazi_anran");

    clock.set(kNow + 30);  // under a minute: only the soul mood's stamp moves
    EmotionalState state = load_emotion_state(store, "dazi_anran");
    EXPECT_EQ(state.valence, -50);
    EXPECT_EQ(state.updated_at, kNow);
    EXPECT_EQ(state.soul.updated_at, kNow + 30);

    clock.set(kNow + 3600);
    state = load_emotion_state(store, "dazi_anran");
    EXPECT_NEAR(state.valence, -5.36f, 1e-4);
    const auto stored = parse_emotion_state(store.meta().get_meta("emotion_state_dazi_anran").value_or(""));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, state);

    // Closed for six hours: the bodily feeling has faded.
    clock.set(kNow + 3600 + 6 * 3600);
    EXPECT_EQ(load_emotion_state(store, "dazi_anran").soul.somatic, "");
}

TEST(StoredEmotionState, UpdateSavesTheChangeAndSurvivesABrokenStore) {
    test::TempStore temp;
    util::ScopedNow clock(kNow);
    storage::Store& store = temp.store();
    const EmotionalState changed = update_emotion_state(store, "dazi_anran", [](EmotionalState& state) {
        apply_mood_event(state, FeelEventKind::Attack, 3, "", std::nullopt);
    });
    EXPECT_EQ(changed.soul.phase, SoulPhase::Refusing);
    EXPECT_EQ(load_emotion_state(store, "dazi_anran"), changed);
    EXPECT_NE(store.meta().get_meta("emotion_state_dazi_anran")->find(R"("phase":"Refusing")"),
              std::string::npos);

    auto dropped = store.with_connection([](storage::sql::Connection& connection) {
        return storage::sql::execute(connection, "DROP TABLE meta");
    });
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(load_emotion_state(store, "dazi_anran"), default_emotional_state(kNow));
}

TEST(StoredEmotionState, ConcurrentUpdatesOfOnePersonaLoseNothing) {
    test::TempStore temp;
    util::ScopedNow clock(kNow);  // no drift: each update adds exactly one
    storage::Store& store = temp.store();
    constexpr int kPerThread = 40;
    const auto add_one = [&store](float EmotionalState::*field) {
        for (int i = 0; i < kPerThread; ++i) {
            update_emotion_state(store, "dazi_anran", [field](EmotionalState& state) { state.*field -= 1; });
        }
    };
    std::thread first(add_one, &EmotionalState::valence);
    std::thread second(add_one, &EmotionalState::attitude);
    std::thread reader([&store] {
        for (int i = 0; i < kPerThread; ++i) {
            (void)load_emotion_state(store, "dazi_anran");  // writes back too
        }
    });
    add_one(&EmotionalState::attitude);
    first.join();
    second.join();
    reader.join();
    const EmotionalState state = load_emotion_state(store, "dazi_anran");
    EXPECT_EQ(state.valence, 12 - kPerThread);
    EXPECT_EQ(state.attitude, -2 * kPerThread);
}

TEST(PersonaLocks, OneReentrantLockPerPersona) {
    EXPECT_EQ(&persona_state_mutex("dazi_anran"), &persona_state_mutex(std::string("dazi_anran")));
    EXPECT_NE(&persona_state_mutex("dazi_anran"), &persona_state_mutex("dazi_yining"));
    const int nested = with_persona_state_lock(
        "dazi_anran", [] { return with_persona_state_lock("dazi_anran", [] { return 7; }); });
    EXPECT_EQ(nested, 7);

    // Held by this thread, the lock keeps another thread out of the same
    // persona but not out of another one.
    with_persona_state_lock("dazi_anran", [] {
        bool same = true;
        bool other = false;
        std::thread probe([&] {
            same = persona_state_mutex("dazi_anran").try_lock();
            if (same) {
                persona_state_mutex("dazi_anran").unlock();
            }
            other = persona_state_mutex("dazi_yining").try_lock();
            if (other) {
                persona_state_mutex("dazi_yining").unlock();
            }
        });
        probe.join();
        EXPECT_FALSE(same);
        EXPECT_TRUE(other);
    });
}

}  // namespace
}  // namespace orvane::character

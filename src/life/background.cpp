#include "life/background.h"

#include "memory/embed.h"

namespace orvane::life {

void start_embedding_backfill(LifePass& pass) {
    const auto now = std::chrono::steady_clock::now();
    if (now < pass.state.backfill_started_at + std::chrono::seconds(30)) {
        return;
    }
    pass.state.backfill_started_at = now;
    if (pass.services.runtime && pass.services.store) {
        memory::spawn_embedding_backfill(*pass.services.runtime, pass.services.store, pass.persona.id);
    }
}

}  // namespace orvane::life

#pragma once
// A home for the real program (tests and benchmarks that start it) where the
// user has already met her: today is planned and greeted, and they talked two
// days ago. Her first pass at start then brings no start-up bubble, and a
// chat message is read within seconds instead of waiting for a plan. Also the
// fake gateway's answer that leaves a note, and a zone in which she is awake.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix/file_key_store.h"
#include "storage/records/day_plans.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_meta.h"
#include "storage/store_plans.h"
#include "support/fake_gateway.h"
#include "util/clock.h"
#include "util/local_dates.h"

namespace orvane::test {

// The Store the program opens in `home` (under the file key store), made
// when there is none; null after `failure` says why.
inline std::shared_ptr<storage::Store> open_program_store(const std::filesystem::path& home,
                                                          std::string& failure) {
    namespace fs = std::filesystem;
    const fs::path data = home / ".local/share/com.orvane.app";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    platform::FileKeyStore keys(home / ".config/com.orvane.app/keystore");
    auto store = storage::Store::open(storage::Store::db_path_in(data), keys);
    if (!store) {
        failure = store.error().display();
        return nullptr;
    }
    return *store;
}

// Seeds the home for each persona as above; "" or what failed. Local dates
// follow the process's TZ, which the program must be given too.
inline std::string seed_met_home(const std::filesystem::path& home,
                                 const std::vector<std::string>& personas) {
    std::string failure;
    auto store = open_program_store(home, failure);
    if (!store) {
        return failure;
    }
    const std::int64_t now = util::now_secs();
    for (const std::string& persona : personas) {
        const std::string today = util::local_date_string(now);
        if (auto planned =
                store->plans().upsert_schedule_day(persona, today, {storage::new_planned_intent(0, "画画")});
            !planned) {
            return planned.error().display();
        }
        if (auto greeted = store->meta().set_meta(util::greeting_done_key(persona), "1"); !greeted) {
            return greeted.error().display();
        }
        // They have met: the first meeting's introduction would be a chat of its own.
        auto session = store->messages().current_session_id(persona);
        if (!session) {
            return session.error().display();
        }
        if (auto said = store->messages().insert_message(*session, "assistant", "前天聊到这儿", "", "wechat",
                                                         "text", "", now - 2 * 86'400);
            !said) {
            return said.error().display();
        }
    }
    return "";
}

// A chat turn of hers that leaves the user a note (write_note) with `text`.
inline FakeReply write_note_reply(const std::string& text) {
    const nlohmann::json call = {
        {"id", "call_1"},
        {"type", "function"},
        {"function", {{"name", "write_note"}, {"arguments", nlohmann::json{{"text", text}}.dump()}}}};
    return FakeReply::json({{"content", ""}, {"tool_calls", nlohmann::json::array({call})}});
}

// A zone whose clock reads early afternoon now, so she is awake whenever the
// program runs (POSIX zones count the offset the other way round).
inline std::string afternoon_zone() {
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&t, &utc);
    int offset = 14 - utc.tm_hour;
    if (offset > 12) {
        offset -= 24;
    } else if (offset < -11) {
        offset += 24;
    }
    return "ORV" + std::string(offset > 0 ? "-" : "+") + std::to_string(std::abs(offset));
}

}  // namespace orvane::test

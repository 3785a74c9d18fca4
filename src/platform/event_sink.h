#pragma once
// Named events with JSON payloads from the native side to the pages. The shell
// implements it over the web views; tests record what was sent.
//
// Implementations are safe to call from any thread; emit never blocks for long
// (the shell posts to the main loop).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace orvane::platform {

class EventSink {
public:
    virtual ~EventSink() = default;

    // An error means the event reached no page; most callers ignore it. The
    // payload keeps its member order: some pages rely on it.
    virtual util::Result<void, std::string> emit(std::string_view event_name,
                                                 const nlohmann::ordered_json& payload) = 0;
};

}  // namespace orvane::platform

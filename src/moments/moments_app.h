#pragma once
// What the moments feed reaches of the running program: the tools' view of
// it (gateway, pages, companion states, folders, runtime), the Store and the
// active persona. The application builds one at start-up; tests their own.
//
// Ownership: copied into every job and task; what ToolApp names outlives them.

#include <functional>
#include <memory>

#include "character/persona.h"
#include "storage/store.h"
#include "tools/tool.h"

namespace orvane::moments {

struct MomentsApp {
    tools::ToolApp tools;
    std::shared_ptr<storage::Store> store;
    // A copy of the active persona, taken under its lock.
    std::function<character::Persona()> active_persona;
};

}  // namespace orvane::moments

#pragma once
// An ordered list of tools found by name, and its building from a fixed
// table of slots; the action registry and the query set are both one.
//
// Threading: immutable once built; read from any thread.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace orvane::tools {

template <class Tool>
class NamedTools {
public:
    explicit NamedTools(std::vector<std::shared_ptr<const Tool>> tools) : tools_(std::move(tools)) {}

    // In their fixed order.
    const std::vector<std::shared_ptr<const Tool>>& tools() const { return tools_; }
    // The first tool of exactly that name (case-sensitive), or null.
    const Tool* find(std::string_view name) const {
        for (const auto& tool : tools_) {
            if (tool->name() == name) {
                return tool.get();
            }
        }
        return nullptr;
    }

private:
    std::vector<std::shared_ptr<const Tool>> tools_;
};

// One place of a fixed tool order; `make` is null until the tool is built.
template <class Tool>
struct ToolSlot {
    std::string_view name;
    std::unique_ptr<Tool> (*make)() = nullptr;
};

template <class Tool, std::size_t N>
constexpr bool slots_follow(const std::array<ToolSlot<Tool>, N>& slots,
                            const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (slots[i].name != names[i]) {
            return false;
        }
    }
    return true;
}

// The tools of the filled slots in slot order; a factory whose tool does not
// carry its slot's name is left out and logged.
template <class Tool, std::size_t N>
NamedTools<Tool> build_from_slots(const std::array<ToolSlot<Tool>, N>& slots) {
    std::vector<std::shared_ptr<const Tool>> tools;
    for (const ToolSlot<Tool>& slot : slots) {
        if (slot.make == nullptr) {
            continue;
        }
        std::shared_ptr<const Tool> tool = slot.make();
        if (tool == nullptr || tool->name() != slot.name) {
            spdlog::error("[tools] 工具槽位 {} 的实现名字不符，未登记", slot.name);
            continue;
        }
        tools.push_back(std::move(tool));
    }
    return NamedTools<Tool>(std::move(tools));
}

}  // namespace orvane::tools

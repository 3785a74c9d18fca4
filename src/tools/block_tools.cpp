// block_user and unblock_user change whether she has blocked the user. The
// chat command reads the stored state, so the model and the page hear of a
// change only once it was written: a lost write would otherwise show a block
// the chat command does not follow.

#include <memory>
#include <string>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "character/block_state.h"
#include "storage/store.h"
#include "storage/store_meta.h"
#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/clock.h"
#include "util/textutil.h"

namespace orvane::tools {

namespace {

constexpr std::string_view kDefaultBlockReason = "你让我没法再继续相处了";

struct BlockUserArgs {
    std::string reason;
};

struct UnblockUserArgs {};

// Stores the state, then tells the pages; false when the write failed.
bool store_and_announce(const ToolContext& context, const character::BlockState& state) {
    const std::string key = character::block_meta_key(context.persona.id);
    if (auto written = context.store->meta().set_meta(key, character::block_state_json(state)); !written) {
        spdlog::warn("[chat] 拉黑状态写入失败: {}", written.error().message);
        return false;
    }
    // Members in ascending byte order of their names.
    nlohmann::ordered_json payload;
    payload["blocked"] = state.blocked;
    payload["persona_id"] = context.persona.id;
    payload["reason"] = state.reason;
    if (auto emitted = context.app.events.emit("block-state-changed", payload); !emitted) {
        // The stored state is what counts; the page reads it again when it opens.
        spdlog::warn("[chat] block-state-changed 未送达: {}", emitted.error());
    }
    return true;
}

constexpr std::string_view kBlockDescription =
    "像聊天软件那样拉黑 TA：拉黑后系统会拒收 TA 的消息，TA "
    "那边显示红色感叹号和「消息已发出，但被对方拒收了」。"
    "**只在真的被深深冒犯、TA 不可理喻、你觉得这段关系没法继续时才用**；这是你能走的最后一步，不是用来赌气的"
    "（非常难听的辱骂、反复践踏你的底线、认真想过觉得没法相处）。拉黑后 TA 唯一的渠道是往你桌上塞纸条"
    "（把文本文件拖给你）；你可以看，回不回、解不解除都由你决定。调用时要在回复里清楚告诉 TA 你拉黑了 "
    "TA、为什么。"
    "要解除用 unblock_user。";

constexpr std::string_view kUnblockDescription =
    "解除拉黑（原谅 TA）：你之前拉黑了 TA，现在气消了、TA "
    "真诚道歉了，或者通过纸条真心改过，你愿意再给一次机会时调用。"
    "之后 TA 的消息就能正常来回。调用时在回复里自然说一句原谅的话（例：行吧，看你这么诚恳，原谅你了）。";

class BlockUserTool final : public TypedTool<BlockUserArgs> {
public:
    std::string_view name() const override { return "block_user"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json p;
        p["reason"] =
            typed_property("string", "一句简短的话说 TA 做了什么让你拉黑（例：反复辱骂，没法再聊了）");
        return function_entry(name(), kBlockDescription, object_schema(std::move(p), {"reason"}));
    }

protected:
    util::Result<BlockUserArgs, std::string> parse(const nlohmann::json& arguments) const override {
        return BlockUserArgs{
            nonblank_text_arg(arguments, "reason").value_or(std::string(kDefaultBlockReason))};
    }

    ToolResult run(const BlockUserArgs& args, const ToolContext& context,
                   RoundEffects& effects) const override {
        const std::int64_t now = std::max<std::int64_t>(util::now_secs(), 0);
        if (!store_and_announce(context, character::BlockState{true, args.reason, now})) {
            return std::unexpected(std::string("拉黑没有成功（保存出错），TA 的消息还会照常收到。"));
        }
        effects.block_reason = args.reason;
        return ToolOutcome{"已拉黑 TA（从下一条消息起 TA 的普通消息会被拒收，只能塞纸条）。", std::nullopt};
    }
};

class UnblockUserTool final : public TypedTool<UnblockUserArgs> {
public:
    std::string_view name() const override { return "unblock_user"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json p;
        p["reason"] = typed_property("string", "可选：一句话说为什么原谅（例：TA 认真道歉了）");
        return function_entry(name(), kUnblockDescription, object_schema(std::move(p), {}));
    }

protected:
    util::Result<UnblockUserArgs, std::string> parse(const nlohmann::json& /*arguments*/) const override {
        return UnblockUserArgs{};
    }

    ToolResult run(const UnblockUserArgs& /*args*/, const ToolContext& context,
                   RoundEffects& /*effects*/) const override {
        if (!store_and_announce(context, character::BlockState{})) {
            return std::unexpected(std::string("解除拉黑没有成功（保存出错），TA 还在黑名单里。"));
        }
        return ToolOutcome{"已解除拉黑，TA 又能给你发消息了。", std::nullopt};
    }
};

}  // namespace

std::unique_ptr<ModelTool> make_block_user_tool() {
    return std::make_unique<BlockUserTool>();
}

std::unique_ptr<ModelTool> make_unblock_user_tool() {
    return std::make_unique<UnblockUserTool>();
}

}  // namespace orvane::tools

// quote: she answers one older sentence of the user; the chat page shows it
// as a quotation on the reply the round delivers.

#include <memory>
#include <string>

#include "tools/catalog.h"
#include "tools/registry.h"
#include "tools/tool_args.h"
#include "util/utf8.h"

namespace orvane::tools {

namespace {

// The model is told "40 字内": characters, not bytes.
constexpr std::size_t kQuoteMaxChars = 40;

struct QuoteArgs {
    std::string text;
};

class QuoteTool final : public TypedTool<QuoteArgs> {
public:
    std::string_view name() const override { return "quote"; }

    nlohmann::ordered_json catalog_entry() const override {
        nlohmann::ordered_json p;
        p["text"] = typed_property("string", "想引用的那句原话，一字不改（太长截短到 40 字内、意思不变）");
        return function_entry(name(),
                              "专门回应朋友之前说过的某一句话时调用：聊天页会把那句话作为引用显示，"
                              "就像人在回复里引用一条旧消息。只在自然而然时用，不要每条回复都引用。",
                              object_schema(std::move(p), {"text"}));
    }

protected:
    util::Result<QuoteArgs, std::string> parse(const nlohmann::json& arguments) const override {
        auto text = nonblank_text_arg(arguments, "text");
        if (!text) {
            return std::unexpected("text missing or blank");
        }
        if (util::utf8_char_count(*text) > kQuoteMaxChars) {
            return std::unexpected("quote longer than 40 characters");
        }
        return QuoteArgs{std::move(*text)};
    }

    ToolResult run(const QuoteArgs& args, const ToolContext& /*context*/,
                   RoundEffects& effects) const override {
        effects.quote = args.text;
        return ToolOutcome{"（已记下引用，会挂在你这条回复上）", std::nullopt};
    }
};

}  // namespace

std::unique_ptr<ModelTool> make_quote_tool() {
    return std::make_unique<QuoteTool>();
}

}  // namespace orvane::tools

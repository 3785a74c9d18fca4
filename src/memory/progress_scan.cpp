#include "memory/progress_scan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "character/round_services.h"
#include "storage/store.h"
#include "storage/store_messages.h"
#include "storage/store_profile.h"
#include "util/clock.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::memory {

namespace {

constexpr std::size_t kClipChars = 80;
constexpr std::array<std::string_view, 3> kCandidateCategories{"经历与近况", "性格与为人", "在意的事"};

}  // namespace

std::vector<std::string> progress_candidates(const std::vector<storage::UserProfileItem>& items,
                                             std::size_t limit) {
    std::vector<std::string> candidates;
    for (const auto& item : items) {
        if (candidates.size() >= limit) {
            break;
        }
        if (item.owner != "user" || std::find(kCandidateCategories.begin(), kCandidateCategories.end(),
                                              item.category) == kCandidateCategories.end()) {
            continue;
        }
        candidates.push_back(util::clip_text(util::trim_white_space(item.content), kClipChars));
    }
    return candidates;
}

std::vector<std::string> chat_evidence_lines(const std::vector<storage::StoredMessage>& messages,
                                             std::size_t limit) {
    std::vector<std::string> lines;
    for (const auto& message : messages) {
        const std::string_view content = util::trim_white_space(message.content);
        if (message.role != "user" || content.empty()) {
            continue;
        }
        lines.push_back("· " + util::clip_text(content, kClipChars));
    }
    if (lines.size() > limit) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
    }
    return lines;
}

std::optional<ProgressVerdict> read_progress_verdict(std::string_view text) {
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    const auto verdict = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!verdict.is_object()) {
        return std::nullopt;
    }
    const auto hit = verdict.find("hit");
    const auto before = verdict.find("old");
    const auto now = verdict.find("now");
    if (hit == verdict.end() || !hit->is_boolean() || !hit->get<bool>() || before == verdict.end() ||
        !before->is_string() || now == verdict.end() || !now->is_string()) {
        return std::nullopt;
    }
    return ProgressVerdict{std::string(util::trim_white_space(before->get_ref<const std::string&>())),
                           std::string(util::trim_white_space(now->get_ref<const std::string&>()))};
}

void run_progress_scan(gateway::GatewayContext& gateway, storage::Store& store,
                       const ProgressSink& on_progress, std::string_view persona_id) {
    const std::int64_t now = std::max<std::int64_t>(util::now_secs(), 0);
    auto items = store.profile().list_user_profile(persona_id);
    if (!items) {
        spdlog::warn("[progress] 画像候选读取失败：{}", items.error().message);
        return;
    }
    const std::vector<std::string> candidates = progress_candidates(*items);
    if (candidates.empty()) {
        return;
    }
    // Unread words count too: the scan only compares them, and a change it
    // finds reaches her words through a later pass.
    auto messages = store.messages().messages_since(persona_id, now - kProgressEvidenceSecs);
    if (!messages) {
        spdlog::warn("[progress] 聊天证据读取失败：{}", messages.error().message);
        return;
    }
    const std::vector<std::string> evidence = chat_evidence_lines(*messages);
    if (evidence.empty()) {
        return;
    }
    spdlog::info("[dispatch] 旧怕新动对照扫描(progress) → /v1/distill kind=progress_scan");
    auto answer = gateway::gateway_post(
        gateway, "/v1/distill",
        nlohmann::json{{"kind", "progress_scan"}, {"candidates", candidates}, {"chat_evidence", evidence}});
    if (!answer) {
        spdlog::warn("[progress] 对照扫描 LLM 调用失败：{}",
                     util::clip_text(gateway::gateway_error_text(answer.error()), 100));
        return;
    }
    auto verdict = read_progress_verdict(character::model_answer_text(*answer));
    if (!verdict) {
        return;
    }
    spdlog::info("[progress] 旧怕新动命中：len={} → len={}", util::utf8_char_count(verdict->before),
                 util::utf8_char_count(verdict->now));
    if (on_progress) {
        on_progress(std::move(verdict->before), std::move(verdict->now));
    }
}

}  // namespace orvane::memory

// The sidecar's protocol: one JSON request per line out, one JSON reply per
// line back within a time limit; and the pictures and embeddings it handles.

#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/faceid.h"
#include "platform/posix/child_process.h"
#include "util/base64.h"
#include "util/image.h"
#include "util/result.h"
#include "util/strict_json.h"
#include "util/textutil.h"
#include "util/utf8.h"

namespace orvane::gateway {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ---- reply parsing --------------------------------------------------------

namespace sj = util::strict_json;

// A field that may be null: null leaves `out` empty.
template <typename T, typename Reader>
sj::Read read_nullable(const sj::Node& node, std::optional<T>& out, Reader&& read) {
    if (node.kind == sj::Node::Kind::Null) {
        out.reset();
        return {};
    }
    T value{};
    if (auto ok = read(value); !ok) {
        return ok;
    }
    out = std::move(value);
    return {};
}

sj::Read read_f32_list(const sj::Document& doc, const sj::Node& node, const std::string& path,
                       std::vector<float>& out) {
    return sj::read_list<float>(doc, node, path, out,
                                [&](const sj::Node& v, const std::string& p, float& value) {
                                    return sj::read_f32(doc, v, p, value);
                                });
}

sj::Read read_face(const sj::Document& doc, const sj::Node& node, const std::string& path,
                   SidecarFace& face) {
    auto bbox = [&](const sj::Node& v, const std::string& p) -> sj::Read {
        if (v.kind != sj::Node::Kind::Array) {
            return std::unexpected(doc.type_error(p, v, "an array of length 4"));
        }
        if (v.items.size() != face.bbox.size()) {
            return std::unexpected(doc.error(
                p, fmt::format("invalid length {}, expected an array of length 4", v.items.size()), v.end));
        }
        for (std::size_t i = 0; i < face.bbox.size(); ++i) {
            ORVANE_TRY(coordinate, sj::read_f32(doc, v.items[i], sj::index_path(p, i), face.bbox[i]));
        }
        return {};
    };
    return sj::read_record(
        doc, node, path, "struct SidecarFace",
        {{"index", true,
          [&](const sj::Node& v, const std::string& p) { return sj::read_u64(doc, v, p, face.index); }},
         {"bbox", true, bbox},
         sj::f32_field(doc, "det_score", sj::Need::Required, face.det_score),
         {"embedding", false, [&](const sj::Node& v, const std::string& p) {
              return read_nullable(v, face.embedding,
                                   [&](std::vector<float>& e) { return read_f32_list(doc, v, p, e); });
          }}});
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return fmt::format("{}", limit.count() / 1000);
    }
    return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

// ---- the exchange ---------------------------------------------------------

util::Result<SidecarResp, std::string> parse_sidecar_resp(std::string_view line) {
    ORVANE_TRY(doc, sj::Document::parse(line));
    SidecarResp resp;
    auto faces = [&](const sj::Node& v, const std::string& p) {
        return sj::read_list<SidecarFace>(
            *doc, v, p, resp.faces, [&](const sj::Node& item, const std::string& ip, SidecarFace& face) {
                return read_face(*doc, item, ip, face);
            });
    };
    auto image = [&](const sj::Node& v, const std::string& p) {
        return read_nullable(v, resp.image_b64,
                             [&](std::string& text) { return sj::read_string(*doc, v, p, text); });
    };
    auto u32 = [&](std::uint32_t& out) {
        return [&](const sj::Node& v, const std::string& p) { return sj::read_u32(*doc, v, p, out); };
    };
    ORVANE_TRY(record, sj::read_record(*doc, doc->root(), "", "struct SidecarResp",
                                       {sj::bool_field(*doc, "ok", sj::Need::Required, resp.ok),
                                        {"faces", false, faces},
                                        {"image_b64", false, image},
                                        {"width", false, u32(resp.width)},
                                        {"height", false, u32(resp.height)},
                                        sj::string_field(*doc, "error", sj::Need::Optional, resp.error)}));
    return resp;
}

util::Result<SidecarResp, std::string> sidecar_call(SidecarProcess& sidecar, const json& request) {
    if (!sidecar.available_) {
        return std::unexpected(std::string("face engine unavailable"));
    }
    std::string text;
    try {
        text = request.dump();
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    text += '\n';
    if (auto error = platform::write_all_no_sigpipe(sidecar.stdin_fd_, text)) {
        sidecar.retire();
        return std::unexpected(fmt::format("sidecar stdin 写入失败: {}", *error));
    }
    if (!sidecar.reader_) {
        sidecar.retire();
        return std::unexpected(std::string("face engine stdout 已被占用"));
    }

    const SidecarLimits limits = current_sidecar_limits();
    const std::chrono::milliseconds limit = sidecar.answered_ ? limits.warm : limits.cold;
    if (!sidecar.answered_) {
        spdlog::info("[faceid] sidecar 冷启动中（解包+模型加载），本次响应等待上限 {}s", limit_text(limit));
    }
    // Read on this thread up to the deadline: no reader thread can be left
    // behind on a sidecar that went quiet.
    std::string line;
    auto bytes = sidecar.reader_->read_line_until(line, std::chrono::steady_clock::now() + limit);
    if (bytes && !*bytes) {
        sidecar.retire();
        return std::unexpected(fmt::format("sidecar 响应超时（{}s），已杀掉并标记不可用", limit_text(limit)));
    }
    sidecar.answered_ = true;
    if (bytes && **bytes > 0 && !util::is_valid_utf8(line)) {
        bytes = std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    if (!bytes) {
        sidecar.retire();
        return std::unexpected(fmt::format("sidecar stdout 读取失败: {}", bytes.error()));
    }
    if (**bytes == 0) {
        sidecar.retire();
        return std::unexpected(std::string("sidecar 已退出"));
    }
    auto resp = parse_sidecar_resp(util::trim_white_space(line));
    if (!resp) {
        return std::unexpected(fmt::format("sidecar 响应解析失败: {}", resp.error()));
    }
    if (!resp->ok) {
        return std::unexpected(fmt::format("sidecar 返回错误: {}", resp->error));
    }
    return resp;
}

// ---- images and embeddings ------------------------------------------------

util::Result<std::string, std::string> ensure_image_format(std::span<const std::uint8_t> bytes) {
    auto mime = util::sniff_image_mime(bytes);
    if (!mime) {
        return std::unexpected(std::string("不是可识别的图片格式"));
    }
    return fmt::format("data:{};base64,{}", *mime, util::base64_encode(bytes));
}

std::vector<float> l2_normalize(std::span<const float> values) {
    float sum = 0.0f;
    for (float v : values) {
        sum += v * v;
    }
    const float norm = std::sqrt(sum);
    std::vector<float> out(values.begin(), values.end());
    if (norm < 1e-8f) {
        return out;
    }
    for (float& v : out) {
        v /= norm;
    }
    return out;
}

}  // namespace orvane::gateway

#include "update/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "util/base64.h"
#include "util/textutil.h"

namespace orvane::update {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The file's text when `text` is a file, else the file inside its Base64.
std::optional<std::string> file_text(std::string_view text) {
    text = util::trim_white_space(text);
    if (text.starts_with("untrusted comment:")) {
        return std::string(text);
    }
    auto decoded = util::base64_decode(text);
    if (!decoded) {
        return std::nullopt;
    }
    std::string inner(decoded->begin(), decoded->end());
    if (!inner.starts_with("untrusted comment:")) {
        return std::nullopt;
    }
    return inner;
}

struct PublicKey {
    std::array<std::uint8_t, kKeyIdBytes> id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

util::Result<PublicKey, std::string> read_public_key(std::string_view text) {
    std::string line(util::trim_white_space(text));
    if (auto file = file_text(text)) {
        auto lines = lines_of(*file);
        if (lines.size() < 2) {
            return std::unexpected(std::string("公钥文件缺少密钥行"));
        }
        line = std::string(util::trim_white_space(lines[1]));
    }
    auto bytes = util::base64_decode(line);
    if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*bytes)[0] != 'E' ||
        (*bytes)[1] != 'd') {
        return std::unexpected(std::string("公钥不是 minisign Ed25519 公钥"));
    }
    PublicKey key;
    std::memcpy(key.id.data(), bytes->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), bytes->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

}  // namespace

util::Result<void, std::string> verify_minisign(std::span<const std::uint8_t> message,
                                                std::string_view signature, std::string_view public_key) {
    if (sodium_init() < 0) {
        return std::unexpected(std::string("libsodium 初始化失败"));
    }
    ORVANE_TRY(key, read_public_key(public_key));
    auto file = file_text(signature);
    if (!file) {
        return std::unexpected(std::string("签名不是 minisign 签名"));
    }
    auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) {
        return std::unexpected(std::string("签名文件不完整"));
    }
    auto sig = util::base64_decode(util::trim_white_space(lines[1]));
    if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) {
        return std::unexpected(std::string("签名行无法解读"));
    }
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
        return std::unexpected(std::string("不支持的签名算法"));
    }
    if (std::memcmp(sig->data() + 2, key->id.data(), kKeyIdBytes) != 0) {
        return std::unexpected(std::string("签名的密钥 ID 与公钥不符"));
    }
    const std::uint8_t* signature_bytes = sig->data() + 2 + kKeyIdBytes;
    int verified = 0;
    if (prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
        verified =
            crypto_sign_verify_detached(signature_bytes, digest.data(), digest.size(), key->key.data());
    } else {
        verified =
            crypto_sign_verify_detached(signature_bytes, message.data(), message.size(), key->key.data());
    }
    if (verified != 0) {
        return std::unexpected(std::string("签名校验失败"));
    }
    // The trusted comment is signed together with the signature itself.
    const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    auto global = util::base64_decode(util::trim_white_space(lines[3]));
    if (!global || global->size() != crypto_sign_BYTES) {
        return std::unexpected(std::string("全局签名无法解读"));
    }
    std::vector<std::uint8_t> signed_comment(signature_bytes, signature_bytes + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key->key.data()) != 0) {
        return std::unexpected(std::string("可信注释签名校验失败"));
    }
    return {};
}

}  // namespace orvane::update

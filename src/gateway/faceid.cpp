#include "gateway/faceid.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "util/base64.h"
#include "util/image.h"
#include "util/result.h"
#include "util/strict_json.h"
#include "util/textutil.h"
#include "util/utf8.h"

extern char** environ;

namespace orvane::gateway {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex g_settings_mutex;
FaceTestSettings g_settings;

std::mutex g_engine_mutex;
FaceEngine* g_engine = nullptr;

FaceTestSettings test_settings() {
    std::lock_guard lock(g_settings_mutex);
    return g_settings;
}

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A write to a pipe whose reader has gone must fail with EPIPE, not end the
// process with SIGPIPE: the signal is blocked on this thread for the write and
// a SIGPIPE it raised is taken off the thread again.
std::optional<std::string> write_all(int fd, std::string_view data) {
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending;
    sigpending(&pending);
    const bool pending_before = sigismember(&pending, SIGPIPE) == 1;

    std::optional<std::string> error;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            if (code == EPIPE && !pending_before) {
                timespec zero{};
                sigtimedwait(&pipe_set, nullptr, &zero);
            }
            error = os_error(code);
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return error;
}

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

// ---- the reader thread ----------------------------------------------------

struct ReadOutcome {
    util::Result<std::size_t, std::string> bytes;
    std::string line;
    std::unique_ptr<LineReader> reader;
};

// Shared by the waiting call and its reader thread, so a thread abandoned
// after a time-out still has somewhere to put its result.
struct ReadChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<ReadOutcome> outcome;
    bool closed = false;
};

void reader_thread(std::shared_ptr<ReadChannel> channel, std::unique_ptr<LineReader> reader) {
    try {
        std::string line;
        auto bytes = reader->read_line(line);
        if (bytes && *bytes > 0 && !util::is_valid_utf8(line)) {
            bytes = std::unexpected(std::string("stream did not contain valid UTF-8"));
        }
        std::lock_guard lock(channel->mutex);
        channel->outcome = ReadOutcome{std::move(bytes), std::move(line), std::move(reader)};
    } catch (...) {
        std::lock_guard lock(channel->mutex);
        channel->closed = true;
    }
    channel->ready.notify_all();
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return fmt::format("{}", limit.count() / 1000);
    }
    return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

void set_face_test_settings(FaceTestSettings settings) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(settings);
}

// ---- LineReader -----------------------------------------------------------

LineReader::~LineReader() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

util::Result<std::size_t, std::string> LineReader::read_line(std::string& line) {
    std::size_t total = 0;
    while (true) {
        if (begin_ == end_) {
            ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(os_error(errno));
            }
            if (n == 0) {
                return total;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const char* start = buffer_.data() + begin_;
        const void* newline = std::memchr(start, '\n', end_ - begin_);
        std::size_t take = newline == nullptr
                               ? end_ - begin_
                               : static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
        line.append(start, take);
        begin_ += take;
        total += take;
        if (newline != nullptr) {
            return total;
        }
    }
}

// ---- SidecarProcess -------------------------------------------------------

SidecarProcess::SidecarProcess(pid_t pid, int stdin_fd, std::unique_ptr<LineReader> reader)
    : pid_(pid), stdin_fd_(stdin_fd), reader_(std::move(reader)) {}

SidecarProcess::~SidecarProcess() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
    }
    kill_and_reap();
}

void SidecarProcess::retire() {
    available_ = false;
    kill_and_reap();
}

// A sidecar that is no longer available is never spoken to again; killing one
// that merely closed its output makes sure waitpid cannot hang.
void SidecarProcess::kill_and_reap() {
    if (reaped_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

// ---- FaceEngine -----------------------------------------------------------

bool FaceEngine::disabled() const {
    std::lock_guard lock(disabled_mutex_);
    return disabled_;
}

std::optional<FaceAppHandle> FaceEngine::handle() const {
    std::lock_guard lock(handle_mutex_);
    return handle_;
}

void FaceEngine::set_handle(FaceAppHandle handle) {
    std::lock_guard lock(handle_mutex_);
    handle_ = std::move(handle);
}

SidecarProcess* FaceEngine::ensure_sidecar_locked() {
    if (slot_) {
        return slot_.get();
    }
    auto app = handle();
    auto command = app ? sidecar_script_path(*app) : sidecar_dev_paths();
    if (!command) {
        return nullptr;
    }
    spdlog::info(
        "[faceid] 拉起 sidecar: {} {}", command->program,
        command->args.empty() ? std::string("(frozen)") : fmt::format("{}", fmt::join(command->args, " ")));
    auto started = spawn_sidecar(*command);
    if (!started) {
        spdlog::warn("[faceid] 子进程拉起失败，人脸识别静默降级: {}", started.error());
        std::lock_guard lock(disabled_mutex_);
        disabled_ = true;
        return nullptr;
    }
    slot_ = std::move(*started);
    return slot_.get();
}

FaceEngine* face_engine() {
    std::lock_guard lock(g_engine_mutex);
    if (g_engine == nullptr) {
        g_engine = new FaceEngine();
    }
    return g_engine->disabled() ? nullptr : g_engine;
}

void reset_face_engine_for_testing() {
    std::lock_guard lock(g_engine_mutex);
    delete g_engine;
    g_engine = nullptr;
}

void face_state_replace(FaceAppHandle handle) {
    if (FaceEngine* engine = face_engine()) {
        engine->set_handle(std::move(handle));
    }
}

// ---- locating and starting ------------------------------------------------

std::optional<SidecarCommand> sidecar_script_path(const FaceAppHandle& handle) {
    if (!handle.resource_dir) {
        return sidecar_dev_paths();
    }
    const fs::path packaged = *handle.resource_dir / "faceid-sidecar";
    if (something_at(packaged)) {
        return SidecarCommand{packaged.string(), {}};
    }
    const fs::path in_scripts = *handle.resource_dir / "scripts" / "faceid-sidecar";
    if (something_at(in_scripts)) {
        return SidecarCommand{in_scripts.string(), {}};
    }
    return sidecar_dev_paths();
}

std::optional<SidecarCommand> sidecar_dev_paths() {
    const fs::path source = test_settings().source_dir.value_or(fs::path(ORVANE_SOURCE_DIR));
    const fs::path script = source / "scripts/faceid_sidecar.py";
    if (!something_at(script)) {
        return std::nullopt;
    }
    const fs::path venv_python = source / "../.asset-venv/bin/python";
    return SidecarCommand{something_at(venv_python) ? venv_python.string() : std::string("python3"),
                          {script.string()}};
}

bool sidecar_program_located() {
    FaceEngine* engine = face_engine();
    if (engine == nullptr) {
        return false;
    }
    auto app = engine->handle();
    return (app ? sidecar_script_path(*app) : sidecar_dev_paths()).has_value();
}

util::Result<std::unique_ptr<SidecarProcess>, std::string> spawn_sidecar(const SidecarCommand& command) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return std::unexpected(os_error(code));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> storage;
    storage.push_back(command.program);
    storage.insert(storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    const bool search_path = command.program.find('/') == std::string::npos;
    const int rc =
        search_path ? ::posix_spawnp(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ)
                    : ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return std::unexpected(os_error(rc));
    }
    return std::make_unique<SidecarProcess>(pid, to_child[1], std::make_unique<LineReader>(from_child[0]));
}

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
    if (auto error = write_all(sidecar.stdin_fd_, text)) {
        sidecar.retire();
        return std::unexpected(fmt::format("sidecar stdin 写入失败: {}", *error));
    }
    if (!sidecar.reader_) {
        sidecar.retire();
        return std::unexpected(std::string("face engine stdout 已被占用"));
    }

    auto channel = std::make_shared<ReadChannel>();
    try {
        std::thread(reader_thread, channel, std::move(sidecar.reader_)).detach();
    } catch (const std::exception& e) {
        spdlog::critical("[faceid] 读线程启动失败: {}", e.what());
        std::terminate();
    }

    const SidecarLimits limits = test_settings().limits.value_or(SidecarLimits{});
    const std::chrono::milliseconds limit = sidecar.answered_ ? limits.warm : limits.cold;
    if (!sidecar.answered_) {
        spdlog::info("[faceid] sidecar 冷启动中（解包+模型加载），本次响应等待上限 {}s", limit_text(limit));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;

    std::optional<ReadOutcome> outcome;
    {
        std::unique_lock lock(channel->mutex);
        channel->ready.wait_until(lock, deadline,
                                  [&] { return channel->outcome.has_value() || channel->closed; });
        outcome = std::move(channel->outcome);
        channel->outcome.reset();
    }
    if (!outcome) {
        sidecar.retire();
        return std::unexpected(fmt::format("sidecar 响应超时（{}s），已杀掉并标记不可用", limit_text(limit)));
    }

    sidecar.answered_ = true;
    sidecar.reader_ = std::move(outcome->reader);
    if (!outcome->bytes) {
        sidecar.retire();
        return std::unexpected(fmt::format("sidecar stdout 读取失败: {}", outcome->bytes.error()));
    }
    if (*outcome->bytes == 0) {
        sidecar.retire();
        return std::unexpected(std::string("sidecar 已退出"));
    }
    auto resp = parse_sidecar_resp(util::trim_white_space(outcome->line));
    if (!resp) {
        return std::unexpected(fmt::format("sidecar 响应解析失败: {}", resp.error()));
    }
    if (!resp->ok) {
        return std::unexpected(fmt::format("sidecar 返回错误: {}", resp->error));
    }
    return resp;
}

util::Result<SidecarResp, FaceError> face_exchange(FaceEngine& engine, const json& request) {
    if (engine.disabled()) {
        return std::unexpected(FaceError{});
    }
    std::lock_guard slot(engine.slot_mutex());
    SidecarProcess* sidecar = engine.ensure_sidecar_locked();
    if (sidecar == nullptr) {
        return std::unexpected(FaceError{});
    }
    auto resp = sidecar_call(*sidecar, request);
    if (!resp) {
        return std::unexpected(FaceError{FaceError::Kind::Failed, std::move(resp.error())});
    }
    return std::move(*resp);
}

void log_face_failure(const FaceError& error) {
    if (error.kind == FaceError::Kind::Failed) {
        spdlog::warn("[faceid] 调用失败: {}", error.message);
    }
}

// ---- images and embeddings ------------------------------------------------

std::optional<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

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

std::optional<std::vector<FaceEmbedding>> embed_faces(FaceEngine& engine, std::string_view image_data_url,
                                                      std::uint32_t max_faces) {
    json request = {{"type", "embed"}, {"image", image_data_url}, {"max_faces", max_faces}, {"thumb", 0}};
    auto outcome = face_exchange(engine, request);
    if (!outcome) {
        log_face_failure(outcome.error());
        return std::nullopt;
    }
    std::vector<FaceEmbedding> faces;
    for (const SidecarFace& face : outcome->faces) {
        if (!face.embedding || face.embedding->size() != kFaceEmbeddingSize) {
            continue;
        }
        faces.push_back(FaceEmbedding{l2_normalize(*face.embedding), face.index, face.bbox, face.det_score});
    }
    return faces;
}

}  // namespace orvane::gateway

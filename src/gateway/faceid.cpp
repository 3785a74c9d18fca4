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

struct ParseFail {
    std::string description;
};

std::string_view type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        case json::value_t::number_float:
            return "floating point";
        default:
            return value.is_number_unsigned() ? "unsigned integer" : "integer";
    }
}

[[noreturn]] void invalid_type(const json& value, std::string_view expected) {
    throw ParseFail{fmt::format("invalid type: {}, expected {}", type_name(value), expected)};
}

bool read_bool(const json& value) {
    if (!value.is_boolean()) {
        invalid_type(value, "a boolean");
    }
    return value.get<bool>();
}

std::uint64_t read_unsigned(const json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n <= max) {
            return n;
        }
        throw ParseFail{fmt::format("invalid value: integer `{}`, expected a smaller integer", n)};
    }
    if (value.is_number_integer()) {
        throw ParseFail{fmt::format("invalid value: integer `{}`, expected a non-negative integer",
                                    value.get<std::int64_t>())};
    }
    invalid_type(value, "a non-negative integer");
}

float read_float(const json& value) {
    if (!value.is_number()) {
        invalid_type(value, "f32");
    }
    return static_cast<float>(value.get<double>());
}

std::string read_string(const json& value) {
    if (!value.is_string()) {
        invalid_type(value, "a string");
    }
    return value.get<std::string>();
}

std::vector<float> read_floats(const json& value) {
    if (!value.is_array()) {
        invalid_type(value, "a sequence");
    }
    std::vector<float> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        out.push_back(read_float(item));
    }
    return out;
}

// Fields of a record as an object (by name) or an array (by position); a
// missing field reads as null only when `allow_missing` says so.
class Fields {
public:
    Fields(const json& value, std::vector<std::string_view> names, std::string_view what)
        : value_(value), names_(std::move(names)) {
        if (value.is_array()) {
            if (value.empty() || value.size() > names_.size()) {
                throw ParseFail{fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                                            what, names_.size())};
            }
        } else if (!value.is_object()) {
            invalid_type(value, what);
        }
    }

    const json* get(std::size_t position) const {
        if (value_.is_array()) {
            return position < value_.size() ? &value_[position] : nullptr;
        }
        auto it = value_.find(std::string(names_[position]));
        return it == value_.end() ? nullptr : &*it;
    }

    const json& require(std::size_t position) const {
        const json* field = get(position);
        if (field == nullptr) {
            throw ParseFail{fmt::format("missing field `{}`", names_[position])};
        }
        return *field;
    }

private:
    const json& value_;
    std::vector<std::string_view> names_;
};

SidecarFace read_face(const json& value) {
    Fields fields(value, {"index", "bbox", "det_score", "embedding"}, "struct SidecarFace");
    SidecarFace face;
    face.index = read_unsigned(fields.require(0), std::numeric_limits<std::uint64_t>::max());
    const json& bbox = fields.require(1);
    if (!bbox.is_array()) {
        invalid_type(bbox, "an array of length 4");
    }
    if (bbox.size() != 4) {
        throw ParseFail{fmt::format("invalid length {}, expected an array of length 4", bbox.size())};
    }
    for (std::size_t i = 0; i < 4; ++i) {
        face.bbox[i] = read_float(bbox[i]);
    }
    face.det_score = read_float(fields.require(2));
    if (const json* embedding = fields.get(3); embedding != nullptr && !embedding->is_null()) {
        face.embedding = read_floats(*embedding);
    }
    return face;
}

SidecarResp read_resp(const json& value) {
    Fields fields(value, {"ok", "faces", "image_b64", "width", "height", "error"}, "struct SidecarResp");
    SidecarResp resp;
    resp.ok = read_bool(fields.require(0));
    if (const json* faces = fields.get(1)) {
        if (!faces->is_array()) {
            invalid_type(*faces, "a sequence");
        }
        for (const auto& face : *faces) {
            resp.faces.push_back(read_face(face));
        }
    }
    if (const json* image = fields.get(2); image != nullptr && !image->is_null()) {
        resp.image_b64 = read_string(*image);
    }
    constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
    if (const json* width = fields.get(3)) {
        resp.width = static_cast<std::uint32_t>(read_unsigned(*width, kU32));
    }
    if (const json* height = fields.get(4)) {
        resp.height = static_cast<std::uint32_t>(read_unsigned(*height, kU32));
    }
    if (const json* error = fields.get(5)) {
        resp.error = read_string(*error);
    }
    return resp;
}

std::string at_position(std::string_view description, std::string_view text, std::size_t byte) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", description, line, column);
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
    json value;
    try {
        value = json::parse(line);
    } catch (const json::parse_error& e) {
        std::string_view what = e.what();
        std::string_view description = what;
        if (auto column = what.find("column "); column != std::string_view::npos) {
            if (auto colon = what.find(": ", column); colon != std::string_view::npos) {
                description = what.substr(colon + 2);
            }
        }
        return std::unexpected(at_position(description, line, e.byte == 0 ? 0 : e.byte - 1));
    }
    try {
        return read_resp(value);
    } catch (const ParseFail& fail) {
        return std::unexpected(at_position(fail.description, line, line.size()));
    }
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

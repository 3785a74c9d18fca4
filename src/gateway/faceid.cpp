#include "gateway/faceid.h"

#include <unistd.h>

#include <cmath>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/posix/child_process.h"
#include "util/result.h"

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

bool something_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

SidecarLimits current_sidecar_limits() {
    return test_settings().limits.value_or(SidecarLimits{});
}

void set_face_test_settings(FaceTestSettings settings) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(settings);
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
    platform::kill_and_reap(pid_);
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
    ORVANE_TRY(child, platform::spawn_piped(command.program, command.args));
    return std::make_unique<SidecarProcess>(child->pid, child->stdin_fd,
                                            std::make_unique<LineReader>(child->stdout_fd));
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

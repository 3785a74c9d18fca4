#pragma once
// The face sidecar: an outside program that finds faces, computes their
// embeddings and draws numbered boxes. It is started on first use as a child
// process and spoken to with one JSON request per line on its standard input
// and one JSON reply per line on its standard output.
//
// Threading: the engine is process-wide. Its sidecar slot lock is held for the
// whole of one request/reply exchange, so exchanges are serialised; a caller
// may wait up to the cold-start limit (180 s). Every function here may be
// called from any thread and blocks for as long as its exchange takes, so call
// them off the async runtime's worker threads.
// Lock order: slot lock, then the handle lock or the disabled lock.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/posix/child_process.h"
#include "util/result.h"

namespace orvane::gateway {

// What the face features need of the running application: where its
// resources and its data live. A directory that cannot be determined is none.
struct FaceAppHandle {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> data_dir;
};

// A program to start and its arguments.
struct SidecarCommand {
    std::string program;
    std::vector<std::string> args;

    friend bool operator==(const SidecarCommand&, const SidecarCommand&) = default;
};

// How long to wait for one reply line: `warm` once the sidecar has answered
// anything, `cold` before (it unpacks itself and loads its models).
struct SidecarLimits {
    std::chrono::milliseconds cold{180'000};
    std::chrono::milliseconds warm{30'000};
};

// Test-only settings; the program never sets them. Set before the code under
// test runs; they are read at each exchange and each lookup.
struct FaceTestSettings {
    std::optional<SidecarLimits> limits;
    // Replaces the source tree of the build in the development fallback.
    std::optional<std::filesystem::path> source_dir;
};
void set_face_test_settings(FaceTestSettings settings);
// The reply time limits in force: the test settings' or the defaults.
SidecarLimits current_sidecar_limits();

struct SidecarFace {
    std::uint64_t index = 0;
    std::array<float, 4> bbox{};
    float det_score = 0.0f;
    std::optional<std::vector<float>> embedding;
};

struct SidecarResp {
    bool ok = false;
    std::vector<SidecarFace> faces;
    std::optional<std::string> image_b64;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string error;
};

using platform::LineReader;

// A started sidecar. Owned by the engine's slot; used only under the slot lock.
class SidecarProcess {
public:
    SidecarProcess(pid_t pid, int stdin_fd, std::unique_ptr<LineReader> reader);
    // Kills and reaps a child that is still ours (tests drop engines).
    ~SidecarProcess();
    SidecarProcess(const SidecarProcess&) = delete;
    SidecarProcess& operator=(const SidecarProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool available() const { return available_; }
    bool answered() const { return answered_; }

private:
    friend util::Result<SidecarResp, std::string> sidecar_call(SidecarProcess& sidecar,
                                                               const nlohmann::json& request);
    // Marks the sidecar not available for good, kills the child and reaps it,
    // so no zombie is left behind.
    void retire();
    void kill_and_reap();

    pid_t pid_;
    bool reaped_ = false;
    int stdin_fd_;
    std::unique_ptr<LineReader> reader_;
    bool available_ = true;
    bool answered_ = false;
};

// One face as embed_faces hands it on: the embedding has 512 values of unit
// length (or all near zero, left as they were).
struct FaceEmbedding {
    std::vector<float> embedding;
    std::uint64_t index = 0;
    std::array<float, 4> bbox{};
    float det_score = 0.0f;
};

inline constexpr std::size_t kFaceEmbeddingSize = 512;

class FaceEngine {
public:
    FaceEngine() = default;
    FaceEngine(const FaceEngine&) = delete;
    FaceEngine& operator=(const FaceEngine&) = delete;

    bool disabled() const;
    std::optional<FaceAppHandle> handle() const;
    void set_handle(FaceAppHandle handle);

    // The slot lock. Held for a whole exchange.
    std::mutex& slot_mutex() { return slot_mutex_; }
    // The running sidecar, starting one when the slot is empty; none when no
    // program can be located (nothing logged) or the start failed (logged,
    // engine disabled). Call with slot_mutex() held.
    SidecarProcess* ensure_sidecar_locked();

private:
    std::mutex slot_mutex_;
    std::unique_ptr<SidecarProcess> slot_;
    mutable std::mutex disabled_mutex_;
    bool disabled_ = false;
    mutable std::mutex handle_mutex_;
    std::optional<FaceAppHandle> handle_;
};

// The process-wide engine (created on first call), or none once a start has
// failed. The pointer stays valid for the life of the program.
FaceEngine* face_engine();
// Tests only: drops the process-wide engine (killing and reaping its sidecar)
// so the next face_engine() creates a fresh one. No other thread may be using it.
void reset_face_engine_for_testing();

// Stores the application handle in the engine, replacing an earlier one;
// nothing while the engine is disabled.
void face_state_replace(FaceAppHandle handle);

// Packaged program in the resources ("faceid-sidecar", then
// "scripts/faceid-sidecar"), else the development fallback.
std::optional<SidecarCommand> sidecar_script_path(const FaceAppHandle& handle);
// <source>/scripts/faceid_sidecar.py run by <source>/../.asset-venv/bin/python
// when that exists, else by "python3" from the search path.
std::optional<SidecarCommand> sidecar_dev_paths();
// Whether a sidecar program can be located for the engine's handle (or the
// development fallback without one). Asks nothing of a running sidecar.
bool sidecar_program_located();

// Starts the program (searched on PATH when it holds no "/") with piped
// standard input and output, standard error on the null device, and this
// process's environment and working directory. Every descriptor of ours is
// close-on-exec; no shell is involved.
util::Result<std::unique_ptr<SidecarProcess>, std::string> spawn_sidecar(const SidecarCommand& command);

// One request/reply exchange; a reply with ok true, or the failure text.
// Call with the engine's slot lock held.
util::Result<SidecarResp, std::string> sidecar_call(SidecarProcess& sidecar, const nlohmann::json& request);

// Parses one trimmed reply line; the error is the parser's description
// followed by " at line {} column {}".
util::Result<SidecarResp, std::string> parse_sidecar_resp(std::string_view line);

// "data:{mime};base64,{bytes}" for PNG, JPEG, WebP or GIF bytes, else
// "不是可识别的图片格式".
util::Result<std::string, std::string> ensure_image_format(std::span<const std::uint8_t> bytes);

// {"image", "max_faces", "thumb": 0, "type": "embed"}; the faces whose
// embedding has 512 values, scaled to unit length, in reply order. None when
// no answer could be had (disabled, no program, failed exchange: logged as
// "[faceid] 调用失败: {}").
std::optional<std::vector<FaceEmbedding>> embed_faces(FaceEngine& engine, std::string_view image_data_url,
                                                      std::uint32_t max_faces);

// Why a face exchange gave no answer.
struct FaceError {
    enum class Kind {
        Unavailable,  // the engine is disabled, or no sidecar runs or can be started
        Failed,       // the exchange failed; `message` is sidecar_call's text
    };
    Kind kind = Kind::Unavailable;
    std::string message;
};

// The exchange embed_faces and the annotate step share. Takes the slot lock
// for the whole exchange.
util::Result<SidecarResp, FaceError> face_exchange(FaceEngine& engine, const nlohmann::json& request);

// Logs a failed exchange as "[faceid] 调用失败: {}"; an unavailable engine is
// not logged.
void log_face_failure(const FaceError& error);

// Scales to unit length; a norm below 1e-8 leaves the values as they are.
std::vector<float> l2_normalize(std::span<const float> values);

}  // namespace orvane::gateway

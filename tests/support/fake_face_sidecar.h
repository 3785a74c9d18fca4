#pragma once
// A fake face sidecar that is a real child process: fake_face_sidecar.py,
// installed as <resources>/faceid-sidecar in a temporary resource directory
// and driven by a plan of steps (see the script). Creating one drops the
// process-wide face engine, points the engine's handle at the resources, and
// sets short time limits; destroying it drops the engine again (killing and
// reaping its child) and clears the test settings.
//
// It changes the process environment (FAKE_FACE_PLAN, FAKE_FACE_LOG): one per
// test, on the test's thread.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/faceid.h"
#include "support/temp_dir.h"

namespace orvane::test {

class FakeFaceSidecar {
public:
    // Limits short enough for tests, far enough apart to tell which applied
    // even on a loaded machine.
    static constexpr std::chrono::milliseconds kCold{6000};
    static constexpr std::chrono::milliseconds kWarm{1500};

    explicit FakeFaceSidecar(const nlohmann::json& steps = nlohmann::json::array()) : dir_("orvane-face") {
        std::filesystem::create_directories(resources());
        std::filesystem::create_directories(data());
        std::filesystem::create_symlink(
            std::filesystem::path(ORVANE_TEST_SUPPORT_DIR) / "fake_face_sidecar.py",
            resources() / "faceid-sidecar");
        set_plan(steps);
        ::setenv("FAKE_FACE_PLAN", plan_path().c_str(), 1);
        ::setenv("FAKE_FACE_LOG", log_path().c_str(), 1);
        gateway::reset_face_engine_for_testing();
        gateway::set_face_test_settings({gateway::SidecarLimits{kCold, kWarm}, dir_ / "no-source-tree"});
        gateway::face_state_replace(handle());
    }
    ~FakeFaceSidecar() {
        gateway::reset_face_engine_for_testing();
        gateway::set_face_test_settings({});
        ::unsetenv("FAKE_FACE_PLAN");
        ::unsetenv("FAKE_FACE_LOG");
    }
    FakeFaceSidecar(const FakeFaceSidecar&) = delete;
    FakeFaceSidecar& operator=(const FakeFaceSidecar&) = delete;

    // Read by the script when it starts, so set it before the first request.
    void set_plan(const nlohmann::json& steps) const { std::ofstream(plan_path()) << steps.dump(); }

    gateway::FaceAppHandle handle() const { return {resources(), data()}; }
    std::filesystem::path resources() const { return dir_ / "resources"; }
    std::filesystem::path data() const { return dir_ / "data"; }
    const TempDir& dir() const { return dir_; }

    // Every request line the sidecar received, parsed.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    // {"ok": true, "faces": [...]} with one face per embedding.
    static nlohmann::json embed_reply(const std::vector<std::vector<float>>& embeddings) {
        nlohmann::json faces = nlohmann::json::array();
        for (std::size_t i = 0; i < embeddings.size(); ++i) {
            const float x = 10.0f * static_cast<float>(i);
            faces.push_back({{"index", i},
                             {"bbox", {x, 0.0f, x + 8.0f, 8.0f}},
                             {"det_score", 0.9},
                             {"embedding", embeddings[i]}});
        }
        return {{"ok", true}, {"faces", faces}};
    }

private:
    std::filesystem::path plan_path() const { return dir_ / "plan.json"; }
    std::filesystem::path log_path() const { return dir_ / "requests.log"; }

    TempDir dir_;
};

// A 512-value vector with the given values at the front and zeros after.
inline std::vector<float> face_vector(std::initializer_list<float> head) {
    std::vector<float> v(gateway::kFaceEmbeddingSize, 0.0f);
    std::size_t i = 0;
    for (float x : head) {
        v[i++] = x;
    }
    return v;
}

}  // namespace orvane::test

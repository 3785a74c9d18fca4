#pragma once
// The synthetic embedding models in tests/memory/data (written by
// reference/make_models.py) and the expected encodings and vectors of the
// independent reference (reference/reference.py).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace orvane::test {

inline std::filesystem::path embed_data_dir() {
    return std::filesystem::path(ORVANE_SOURCE_DIR) / "tests" / "memory" / "data";
}

inline std::filesystem::path embed_model_dir(const std::string& model) {
    return embed_data_dir() / model;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline const nlohmann::json& embed_expected() {
    static const nlohmann::json expected =
        nlohmann::json::parse(read_text(embed_data_dir() / "expected.json"));
    return expected;
}

// A copy of one test model in a temporary directory, to be broken on purpose.
class ModelCopy {
public:
    explicit ModelCopy(const std::string& model) : dir_("orvane-embed-model") {
        for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
            std::filesystem::copy_file(embed_model_dir(model) / name, dir_ / name);
        }
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

    nlohmann::json tokenizer() const { return nlohmann::json::parse(read_text(dir_ / "tokenizer.json")); }
    void set_tokenizer(const nlohmann::json& value) const {
        write_text(dir_ / "tokenizer.json", value.dump());
    }

private:
    TempDir dir_;
};

}  // namespace orvane::test

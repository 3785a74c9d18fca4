// orvane-embed MODEL_DIR: checks an embedding model directory by hand. Reads
// standard input, one JSON value per line, and writes one JSON line for each:
//
//   "text"            {"ids": [...], "attention_mask": [...], "embedding": [...] or null}
//   ["a", "b", ...]   {"result": [[...], ...] or null}   (one embed_batch call)
//
// ids and mask are the encoding the encoder is fed, before batch padding.
// Floats are printed so that they read back to the same 32-bit value. A model
// that fails to load is reported on standard error and gives null embeddings.
//
// Exits 0 when the input was read to its end, 2 on a usage error.

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "memory/embed.h"

namespace {

using nlohmann::json;
using orvane::memory::Embedder;
using orvane::memory::Encoding;
using orvane::memory::Tokenizer;

// fmt prints the shortest text that reads back to the same float.
std::string floats_text(const std::vector<float>& values) {
    return fmt::format("[{}]", fmt::join(values, ","));
}

std::string ids_text(const std::vector<std::uint32_t>& values) {
    return fmt::format("[{}]", fmt::join(values, ","));
}

std::optional<Tokenizer> tokenizer_alone(const std::filesystem::path& dir) {
    std::ifstream in(dir / "tokenizer.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto tokenizer = Tokenizer::from_json(text.str());
    if (!tokenizer) {
        return std::nullopt;
    }
    return std::move(*tokenizer);
}

std::string answer_text(const Embedder* embedder, const Tokenizer* tokenizer, const std::string& text) {
    std::optional<Encoding> encoding;
    if (embedder != nullptr) {
        if (auto encoded = embedder->encode(text)) {
            encoding = std::move(*encoded);
        }
    } else if (tokenizer != nullptr) {
        if (auto encoded = tokenizer->encode(text)) {
            encoding = std::move(*encoded);
        }
    }
    std::optional<std::vector<float>> vector;
    if (embedder != nullptr) {
        vector = orvane::memory::embed_text(*embedder, text);
    }
    return fmt::format(
        R"({{"ids":{},"attention_mask":{},"embedding":{}}})", encoding ? ids_text(encoding->ids) : "null",
        encoding ? ids_text(encoding->attention_mask) : "null", vector ? floats_text(*vector) : "null");
}

std::string answer_batch(const Embedder* embedder, const std::vector<std::string>& texts) {
    std::optional<std::vector<std::vector<float>>> vectors;
    if (embedder != nullptr) {
        vectors = orvane::memory::embed_batch(*embedder, texts);
    }
    if (!vectors) {
        return R"({"result":null})";
    }
    std::vector<std::string> rows;
    rows.reserve(vectors->size());
    for (const auto& vector : *vectors) {
        rows.push_back(floats_text(vector));
    }
    return fmt::format(R"({{"result":[{}]}})", fmt::join(rows, ","));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: orvane-embed MODEL_DIR < lines of JSON\n", stderr);
        return 2;
    }
    spdlog::set_default_logger(spdlog::stderr_logger_mt("orvane-embed"));
    const std::filesystem::path dir = argv[1];
    // Only the directory given is checked, never the source-tree fallback.
    ::unsetenv(orvane::memory::kEmbedSourceDirVariable);
    orvane::memory::EmbedderSource source;
    source.set_model_dir(dir);
    std::shared_ptr<const Embedder> embedder = source.get();
    std::optional<Tokenizer> tokenizer;
    if (!embedder) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(dir / "model.safetensors", ec)) {
            std::fprintf(stderr, "orvane-embed: no model.safetensors in %s\n", dir.c_str());
        }
        tokenizer = tokenizer_alone(dir);
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        std::string out;
        try {
            json value = json::parse(line);
            if (value.is_string()) {
                out =
                    answer_text(embedder.get(), tokenizer ? &*tokenizer : nullptr, value.get<std::string>());
            } else if (value.is_array() &&
                       std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); })) {
                out = answer_batch(embedder.get(), value.get<std::vector<std::string>>());
            } else {
                out = json{{"error", "expected a string or an array of strings"}}.dump();
            }
        } catch (const json::exception& e) {
            out = json{{"error", e.what()}}.dump();
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}

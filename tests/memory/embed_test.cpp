#include "memory/embed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memory/embed_fixture.h"
#include "storage/store_messages.h"
#include "storage/store_moments.h"
#include "storage/vector_blob.h"
#include "support/captured_log.h"
#include "support/temp_store.h"

namespace orvane::memory {
namespace {

using nlohmann::json;

constexpr std::string_view kLoadWarning = "[embed] 向量模型加载失败（检索将降级为关键词 LIKE）: ";

std::shared_ptr<const Embedder> load(const std::filesystem::path& dir) {
    auto loaded = Embedder::load(dir);
    if (!loaded) {
        throw std::runtime_error(loaded.error());
    }
    return *loaded;
}

double norm(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) {
        sum += static_cast<double>(x) * x;
    }
    return std::sqrt(sum);
}

void expect_near_vector(const std::vector<float>& actual, const std::vector<float>& expected,
                        double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
    }
}

// Keeps the development fallback variable out of (or in) a test.
class ScopedSourceDir {
public:
    explicit ScopedSourceDir(const char* value) {
        if (const char* old = std::getenv(kEmbedSourceDirVariable)) {
            saved_ = old;
        }
        value ? ::setenv(kEmbedSourceDirVariable, value, 1) : ::unsetenv(kEmbedSourceDirVariable);
    }
    ~ScopedSourceDir() {
        saved_ ? ::setenv(kEmbedSourceDirVariable, saved_->c_str(), 1) : ::unsetenv(kEmbedSourceDirVariable);
    }

private:
    std::optional<std::string> saved_;
};

// Both test models, every case text: the encoding the encoder is fed (cut to
// the positions only where tokenizer.json declares no truncation) and the
// vector against the independent PyTorch forward pass.
TEST(Embed, VectorsMatchTheReference) {
    for (const std::string model : {"plain", "declared"}) {
        auto embedder = load(test::embed_model_dir(model));
        for (const json& c : test::embed_expected()["models"][model]["cases"]) {
            SCOPED_TRACE(model + "/" + c["name"].get<std::string>());
            const std::string text = c["text"].get<std::string>();
            auto fed = embedder->encode(text);
            ASSERT_TRUE(fed);
            EXPECT_EQ(fed->ids, c["fed_ids"].get<std::vector<std::uint32_t>>());
            auto vector = embed_text(*embedder, text);
            ASSERT_TRUE(vector);
            expect_near_vector(*vector, c["vector"].get<std::vector<float>>(), 1e-4);
            EXPECT_NEAR(norm(*vector), 1.0, 1e-5);
        }
    }
}

// Texts of different lengths in one batch (padded to the longest, mask 0 on
// the padding) give what each gives alone, in input order.
TEST(Embed, PaddedBatchEqualsTextsOneByOne) {
    for (const std::string model : {"plain", "declared"}) {
        SCOPED_TRACE(model);
        auto embedder = load(test::embed_model_dir(model));
        const json& batch = test::embed_expected()["models"][model]["batch"];
        std::vector<std::string> texts;
        for (const json& c : batch) {
            texts.push_back(c["text"].get<std::string>());
        }
        auto vectors = embed_batch(*embedder, texts);
        ASSERT_TRUE(vectors);
        ASSERT_EQ(vectors->size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto alone = embed_text(*embedder, texts[i]);
            ASSERT_TRUE(alone);
            expect_near_vector((*vectors)[i], *alone, 1e-5);
            expect_near_vector((*vectors)[i], batch[i]["vector"].get<std::vector<float>>(), 1e-4);
        }
    }
}

// Several encoder threads, and batches run from several threads at once
// (one of them using the pool, the others on their own thread), give the
// vectors of the single-threaded pass.
TEST(Embed, ThreadedAndConcurrentPassesAgree) {
    auto embedder = load(test::embed_model_dir("plain"));
    const json& cases = test::embed_expected()["models"]["plain"]["cases"];
    std::vector<std::string> texts;
    for (const json& c : cases) {
        texts.push_back(c["text"].get<std::string>());
    }
    set_encoder_threads(3);
    std::vector<std::optional<std::vector<std::vector<float>>>> results(4);
    {
        std::vector<std::thread> callers;
        for (auto& result : results) {
            callers.emplace_back([&] { result = embed_batch(*embedder, texts); });
        }
        for (std::thread& caller : callers) {
            caller.join();
        }
    }
    set_encoder_threads(1);
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(cases[i]["name"].get<std::string>());
            expect_near_vector((*result)[i], cases[i]["vector"].get<std::vector<float>>(), 1e-4);
        }
    }
}

TEST(Embed, EmptyListGivesEmptyList) {
    auto embedder = load(test::embed_model_dir("plain"));
    auto vectors = embed_batch(*embedder, {});
    ASSERT_TRUE(vectors);
    EXPECT_TRUE(vectors->empty());
}

// An added token whose id is outside the model's vocabulary makes its batch
// fail as a whole, without a partial result.
TEST(Embed, FailingTextFailsItsBatch) {
    test::ModelCopy copy("plain");
    json tokenizer = copy.tokenizer();
    tokenizer["added_tokens"].push_back(
        {{"id", 9999}, {"content", "<bad>"}, {"special", true}, {"normalized", false}});
    copy.set_tokenizer(tokenizer);
    auto embedder = load(copy.path());
    std::vector<std::string> texts = {"你好", "x <bad> y"};
    EXPECT_FALSE(embed_batch(*embedder, texts));
    EXPECT_FALSE(embed_text(*embedder, "<bad>"));
    EXPECT_TRUE(embed_text(*embedder, "你好"));
}

// ---- the one-time load ----------------------------------------------------

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::string text = test::read_text(path);
    return {text.begin(), text.end()};
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    test::write_text(path, std::string(bytes.begin(), bytes.end()));
}

// A safetensors file with the given header text and `data_bytes` zero bytes.
std::vector<std::uint8_t> safetensors_with(std::string header, std::size_t data_bytes) {
    header.resize((header.size() + 7) / 8 * 8, ' ');  // the writers' padding, which keeps floats aligned
    std::vector<std::uint8_t> bytes(8);
    std::uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.resize(bytes.size() + data_bytes, 0);
    return bytes;
}

// The plain model widened to 256 hidden units, 1,024 inner and two layers of
// random weights (6 MB of dense weights): large enough for the products to
// split over threads and for the file's pages to be seen.
void write_wide_model(const test::ModelCopy& model) {
    json config = json::parse(test::read_text(model / "config.json"));
    const std::size_t h = 256, inner = 1024, layers = 2,
                      positions = config["max_position_embeddings"].get<std::size_t>(),
                      vocab = config["vocab_size"].get<std::size_t>();
    config["hidden_size"] = h;
    config["intermediate_size"] = inner;
    config["num_hidden_layers"] = layers;
    test::write_text(model / "config.json", config.dump());

    std::mt19937 engine(11);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    json header = json::object();
    std::vector<float> data;
    auto add = [&](const std::string& name, std::vector<std::size_t> shape, float scale, float offset) {
        std::size_t count = 1;
        for (std::size_t d : shape) {
            count *= d;
        }
        const std::size_t begin = data.size() * sizeof(float);
        for (std::size_t i = 0; i < count; ++i) {
            data.push_back(offset + scale * value(engine));
        }
        header[name] = {
            {"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, data.size() * sizeof(float)}}};
    };
    auto linear = [&](const std::string& name, std::size_t in, std::size_t out) {
        add(name + ".weight", {out, in}, 1.7F / std::sqrt(static_cast<float>(in)), 0.0F);
        add(name + ".bias", {out}, 0.1F, 0.0F);
    };
    auto layer_norm = [&](const std::string& name) {
        add(name + ".weight", {h}, 0.1F, 1.0F);
        add(name + ".bias", {h}, 0.1F, 0.0F);
    };
    add("embeddings.word_embeddings.weight", {vocab, h}, 1.0F, 0.0F);
    add("embeddings.position_embeddings.weight", {positions, h}, 0.5F, 0.0F);
    add("embeddings.token_type_embeddings.weight", {2, h}, 0.5F, 0.0F);
    layer_norm("embeddings.LayerNorm");
    for (std::size_t i = 0; i < layers; ++i) {
        const std::string base = "encoder.layer." + std::to_string(i) + ".";
        for (const char* part : {"query", "key", "value"}) {
            linear(base + "attention.self." + part, h, h);
        }
        linear(base + "attention.output.dense", h, h);
        layer_norm(base + "attention.output.LayerNorm");
        linear(base + "intermediate.dense", h, inner);
        linear(base + "output.dense", inner, h);
        layer_norm(base + "output.LayerNorm");
    }
    std::vector<std::uint8_t> bytes = safetensors_with(header.dump(), 0);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(data.data());
    bytes.insert(bytes.end(), raw, raw + data.size() * sizeof(float));
    write_bytes(model / "model.safetensors", bytes);
}

// The wide model is big enough that the encoder's threads split
// every product by columns (each finishing its block with the bias and
// GELU) and the attention by heads: the vectors on four threads are those
// of one, for a short text as a query is and for a batch.
TEST(Embed, ThreadsSplittingThePassGiveTheOneThreadVectors) {
    test::ModelCopy model("plain");
    write_wide_model(model);
    auto embedder = load(model.path());
    const json& cases = test::embed_expected()["models"]["plain"]["cases"];
    std::vector<std::string> batch;
    for (const json& c : cases) {
        batch.push_back(c["text"].get<std::string>());
    }
    const std::vector<std::vector<std::string>> inputs = {{batch.front()}, batch};
    std::vector<std::vector<std::vector<float>>> alone;
    for (const auto& texts : inputs) {
        alone.push_back(embed_batch(*embedder, texts).value());
    }
    set_encoder_threads(4);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto threaded = embed_batch(*embedder, inputs[i]);
        ASSERT_TRUE(threaded);
        ASSERT_EQ(threaded->size(), alone[i].size());
        for (std::size_t t = 0; t < threaded->size(); ++t) {
            SCOPED_TRACE(inputs[i][t]);
            expect_near_vector((*threaded)[t], alone[i][t], 1e-6);
        }
    }
    set_encoder_threads(1);
}

// A short text's attention runs in the encoder's own loops, a long one's in
// BLAS: on heads of 64 (the wide model), alone and on four threads, a short
// text gives what it gives padded beside a long one.
TEST(Embed, ShortTextsGiveOnTheirOwnLoopsWhatTheyGivePaddedToALongOne) {
    test::ModelCopy model("plain");
    write_wide_model(model);
    auto embedder = load(model.path());
    const std::string long_text =
        "的一是了我不人在他有这个上们来到时大地为子中你说生国年着就那和要她出也得里";
    ASSERT_GT(embedder->encode(long_text).value().ids.size(), 32u);
    const std::vector<std::string> shorts = {"晚安", "今天喜欢喝咖啡，也喜欢猫", "hello world, the token"};
    for (const int threads : {1, 4}) {
        set_encoder_threads(threads);
        for (const std::string& text : shorts) {
            SCOPED_TRACE(fmt::format("{} on {} threads", text, threads));
            ASSERT_LE(embedder->encode(text).value().ids.size(), 32u);
            const auto alone = embed_text(*embedder, text);
            const std::vector<std::string> pair = {text, long_text};
            const auto padded = embed_batch(*embedder, pair);
            ASSERT_TRUE(alone && padded);
            expect_near_vector(*alone, padded->front(), 1e-5);
        }
    }
    set_encoder_threads(1);
}

// Resident bytes of the mappings of one file in this process.
std::size_t resident_bytes_of(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool ours = false;
    std::size_t kib = 0;
    while (std::getline(maps, line)) {
        // A mapping's own line names its file last; its fields follow, each "Key: value".
        const std::string key = line.substr(0, line.find(' '));
        if (key.empty() || key.back() != ':') {
            ours = line.ends_with(file.native());
        } else if (ours && key == "Rss:") {
            kib += std::stoul(line.substr(key.size()));
        }
    }
    return kib * 1024;
}

// Once packed, the file's dense weights are not kept counted to the program,
// neither after the load nor once a shorter pass follows one long enough to
// read them from the file; what is read again afterwards is the same model.
TEST(Embed, TheFilesDenseWeightsAreHandedBackAfterTheLoadAndALongPass) {
    test::ModelCopy model("plain");
    write_wide_model(model);
    const std::size_t dense_bytes = 2 * (4 * 256 * 256 + 2 * 256 * 1024) * sizeof(float);
    const std::filesystem::path file = std::filesystem::canonical(model / "model.safetensors");

    // Half, not none: what a pass still reads there (the embeddings) may map
    // back a huge page of the file around it.
    auto embedder = load(model.path());
    EXPECT_LT(resident_bytes_of(file), dense_bytes / 2);
    const auto first = embed_text(*embedder, "我们周末去看海吧");
    ASSERT_TRUE(first);

    // 64 texts: a pass of at least 512 rows, whose products read the file
    // where OpenBLAS's kernel is as wide as ours.
    const std::vector<std::string> batch(64, "今天下雨了，我们周末去看海吧");
    const auto long_pass = embed_batch(*embedder, batch);
    ASSERT_TRUE(long_pass);
    const auto again = embed_text(*embedder, "今天下雨了，我们周末去看海吧");
    ASSERT_TRUE(again);
    EXPECT_LT(resident_bytes_of(file), dense_bytes / 2);
    expect_near_vector(long_pass->front(), *again, 1e-6);
    expect_near_vector(*embed_text(*embedder, "我们周末去看海吧"), *first, 0.0);
}

using Breaker = std::function<void(const test::ModelCopy&)>;

Breaker edit_config(std::function<void(json&)> edit) {
    return [edit](const test::ModelCopy& m) {
        json config = json::parse(test::read_text(m / "config.json"));
        edit(config);
        test::write_text(m / "config.json", config.dump());
    };
}

Breaker replace_weights(std::string header, std::size_t data_bytes) {
    return [header, data_bytes](const test::ModelCopy& m) {
        write_bytes(m / "model.safetensors", safetensors_with(header, data_bytes));
    };
}

// Every failing load step: its prefix in the one warning, no embedder, and
// nothing more logged by a second call.
TEST(Embed, EachLoadFailureWarnsOnceWithItsPrefix) {
    ScopedSourceDir no_fallback(nullptr);
    struct Case {
        const char* name;
        Breaker breaks;
        const char* prefix;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"config missing", [](const auto& m) { std::filesystem::remove(m / "config.json"); },
         "config.json: ", "config.json"},
        {"config not JSON",
         [](const auto& m) { test::write_text(m / "config.json", "{\"hidden_size\": 32,"); },
         "config.json 解析: ", "parse error"},
        {"config without a field", edit_config([](json& c) { c.erase("num_attention_heads"); }),
         "config.json 解析: ", "num_attention_heads"},
        {"tanh activation", edit_config([](json& c) { c["hidden_act"] = "gelu_new"; }),
         "config.json 解析: ", "gelu_new"},
        {"safetensors shorter than its header",
         [](const auto& m) {
             auto bytes = read_bytes(m / "model.safetensors");
             bytes.resize(200);
             write_bytes(m / "model.safetensors", bytes);
         },
         "safetensors 加载: ", "header"},
        {"offsets outside the data",
         replace_weights(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4),
         "safetensors 加载: ", "outside"},
        {"size not matching the shape",
         replace_weights(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
         "safetensors 加载: ", "3 values"},
        {"half floats of the wrong size",
         replace_weights(R"({"a":{"dtype":"F16","shape":[4],"data_offsets":[0,6]}})", 8),
         "safetensors 加载: ", "6 bytes for 4 values of F16"},
        {"half floats where the encoder reads",
         replace_weights(
             R"({"embeddings.word_embeddings.weight":{"dtype":"F16","shape":[4],"data_offsets":[0,8]}})", 8),
         "模型加载: ", "dtype F16 (only F32 is read)"},
        {"unknown element type",
         replace_weights(R"({"a":{"dtype":"F12","shape":[4],"data_offsets":[0,8]}})", 8),
         "safetensors 加载: ", "F12"},
        {"tensor missing", replace_weights(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8),
         "模型加载: ", "embeddings.word_embeddings.weight"},
        {"config disagreeing with the weights", edit_config([](json& c) { c["intermediate_size"] = 128; }),
         "模型加载: ", "intermediate.dense"},
        {"tokenizer missing", [](const auto& m) { std::filesystem::remove(m / "tokenizer.json"); },
         "tokenizer 加载: ", "tokenizer.json"},
        {"tokenizer part unsupported",
         [](const auto& m) {
             json t = m.tokenizer();
             t["pre_tokenizer"] = {{"type", "Metaspace"}};
             m.set_tokenizer(t);
         },
         "tokenizer 加载: ", "Metaspace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ModelCopy model("plain");
        c.breaks(model);
        EmbedderSource source;
        source.set_model_dir(model.path());
        test::CapturedLog log;
        EXPECT_EQ(source.get(), nullptr);
        EXPECT_EQ(source.get(), nullptr);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << log.text();
        EXPECT_EQ(lines[0].level, spdlog::level::warn);
        const std::string expected_start = std::string(kLoadWarning) + c.prefix;
        EXPECT_EQ(lines[0].text.rfind(expected_start, 0), 0u) << lines[0].text;
        EXPECT_NE(lines[0].text.find(c.detail), std::string::npos) << lines[0].text;
    }
}

TEST(Embed, NoModelDirectoryMeansNoEmbedderSilently) {
    ScopedSourceDir no_fallback(nullptr);
    test::TempDir empty;
    for (bool with_dir : {false, true}) {
        EmbedderSource source;
        if (with_dir) {
            source.set_model_dir(empty.path());  // no model.safetensors there
        }
        test::CapturedLog log;
        EXPECT_EQ(source.get(), nullptr);
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }
}

TEST(Embed, LoadsOnceAndFallsBackToTheSourceTree) {
    test::TempDir source_tree;
    std::filesystem::create_directories(source_tree / "models");
    std::filesystem::copy(test::embed_model_dir("plain"), embed_model_path(source_tree.path()));
    ScopedSourceDir fallback(source_tree.path().c_str());
    test::TempDir empty;

    EmbedderSource source;
    source.set_model_dir(empty.path());
    test::CapturedLog log;
    auto first = source.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(source.get(), first);
    EXPECT_EQ(first->dimension(), 32u);
    auto lines = log.lines_with("[embed] 向量模型已加载: ");
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(embed_model_path(source_tree.path()).string()), std::string::npos);
}

// ---- the back-fill --------------------------------------------------------

struct BackfillRow {
    std::int64_t id;
    std::string content;
    std::optional<std::vector<float>> vector;
};

std::vector<BackfillRow> stored_rows(storage::Store& store, const char* table) {
    return store.with_connection([&](storage::sql::Connection& connection) {
        auto rows = storage::sql::query_rows(
            connection, std::string("SELECT id, content, embedding FROM ") + table + " ORDER BY id",
            [](const storage::sql::Statement& row) -> storage::DbResult<BackfillRow> {
                auto id = row.get_int64(0);
                auto content = row.get_text(1);
                auto blob = row.get_optional_blob(2);
                if (!id || !content || !blob) {
                    return std::unexpected(storage::DbError{});
                }
                std::optional<std::vector<float>> vector;
                if (*blob) {
                    vector = storage::blob_to_f32s(**blob);
                }
                return BackfillRow{*id, *content, vector};
            });
        if (!rows) {
            throw std::runtime_error(rows.error().message);
        }
        return *rows;
    });
}

TEST(Embed, BackfillTakesTheNewest64ThenTheRest) {
    test::TempStore db;
    storage::Store& store = db.store();
    auto embedder = load(test::embed_model_dir("plain"));
    auto session = store.messages().current_session_id("p1");
    auto other_session = store.messages().current_session_id("p2");
    ASSERT_TRUE(session && other_session);
    // 100 text and image messages (one far longer than the model's positions), 10 of other kinds,
    // and one message of another persona.
    for (int i = 0; i < 100; ++i) {
        std::string content = i == 50 ? std::string(300, 'a') + " 很长" : "消息 " + std::to_string(i);
        auto id = store.messages().insert_message(*session, "user", content, "", "wechat",
                                                  i % 10 == 0 ? "image" : "text", "", 1'000'000 + i);
        ASSERT_TRUE(id);
    }
    for (const char* kind :
         {"voice", "sticker", "redpacket", "note", "pat", "recall", "say", "voice", "pat", "note"}) {
        ASSERT_TRUE(
            store.messages().insert_message(*session, "user", "别的", "", "wechat", kind, "", 2'000'000));
    }
    ASSERT_TRUE(store.messages().insert_message(*other_session, "user", "别人的", "", "wechat", "text", "",
                                                3'000'000));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            store.moments().add_moment("p1", "post", "朋友圈 " + std::to_string(i), "", "", "private", ""));
    }

    auto count_embedded = [&] {
        std::size_t n = 0;
        for (const BackfillRow& row : stored_rows(store, "messages")) {
            n += row.vector.has_value();
        }
        return n;
    };

    {
        test::CapturedLog log;
        backfill_message_embeddings(store, "p1", *embedder);
        EXPECT_EQ(log.lines_with("[embed] 补算聊天向量 64 条").size(), 1u) << log.text();
        EXPECT_EQ(log.lines_with("[embed] 补算朋友圈向量 3 条").size(), 1u) << log.text();
    }
    auto rows = stored_rows(store, "messages");
    EXPECT_EQ(count_embedded(), 64u);
    // The newest 64 are messages 36..99 (created_at 1'000'036 on).
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(rows[static_cast<std::size_t>(i)].vector.has_value(), i >= 36) << "message " << i;
    }
    auto expected = embed_text(*embedder, rows[50].content);
    ASSERT_TRUE(expected && rows[50].vector);
    expect_near_vector(*rows[50].vector, *expected, 1e-5);  // the long message is cut, not left behind

    {
        test::CapturedLog log;
        backfill_message_embeddings(store, "p1", *embedder);
        EXPECT_EQ(log.lines_with("[embed] 补算聊天向量 36 条").size(), 1u) << log.text();
        EXPECT_TRUE(log.lines_with("朋友圈向量").empty());
    }
    rows = stored_rows(store, "messages");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        bool text_or_image_of_p1 = i < 100;
        EXPECT_EQ(rows[i].vector.has_value(), text_or_image_of_p1) << "row " << i << " " << rows[i].content;
    }
    for (const BackfillRow& moment : stored_rows(store, "moments")) {
        ASSERT_TRUE(moment.vector);
        EXPECT_EQ(moment.vector->size(), 32u);
    }

    test::CapturedLog log;
    backfill_message_embeddings(store, "p1", *embedder);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// One text the encoder cannot take fails its batch; the rows are then
// embedded one by one and only that one stays without a vector.
TEST(Embed, BackfillGoesRowByRowWhenTheBatchFails) {
    test::ModelCopy copy("plain");
    json tokenizer = copy.tokenizer();
    tokenizer["added_tokens"].push_back(
        {{"id", 9999}, {"content", "<bad>"}, {"special", true}, {"normalized", false}});
    copy.set_tokenizer(tokenizer);
    auto embedder = load(copy.path());
    test::TempStore db;
    storage::Store& store = db.store();
    auto session = store.messages().current_session_id("p1");
    ASSERT_TRUE(session);
    for (const char* content : {"你好", "x <bad> y", "晚安"}) {
        ASSERT_TRUE(
            store.messages().insert_message(*session, "user", content, "", "wechat", "text", "", 1000));
    }
    test::CapturedLog log;
    backfill_message_embeddings(store, "p1", *embedder);
    EXPECT_EQ(log.lines_with("[embed] 补算聊天向量 3 条").size(), 1u) << log.text();
    auto rows = stored_rows(store, "messages");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].vector);
    EXPECT_FALSE(rows[1].vector);
    EXPECT_TRUE(rows[2].vector);
}

}  // namespace
}  // namespace orvane::memory

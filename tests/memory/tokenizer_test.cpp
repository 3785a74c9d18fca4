#include "memory/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "memory/embed_fixture.h"

namespace orvane::memory {
namespace {

using nlohmann::json;

Tokenizer load(const std::string& model) {
    auto tokenizer = Tokenizer::from_json(test::read_text(test::embed_model_dir(model) / "tokenizer.json"));
    if (!tokenizer) {
        throw std::runtime_error(tokenizer.error());
    }
    return std::move(*tokenizer);
}

// Every case text of the reference table, on both test models: the plain
// layout of a BERT tokenizer.json, and one that declares truncation,
// padding to a multiple, BertProcessing, regex Replace and Split and added
// tokens matched after normalisation.
TEST(Tokenizer, EncodesLikeTheReference) {
    for (const std::string model : {"plain", "declared"}) {
        Tokenizer tokenizer = load(model);
        for (const json& c : test::embed_expected()["models"][model]["cases"]) {
            SCOPED_TRACE(model + "/" + c["name"].get<std::string>());
            auto encoding = tokenizer.encode(c["text"].get<std::string>());
            ASSERT_TRUE(encoding) << encoding.error();
            EXPECT_EQ(encoding->ids, c["ids"].get<std::vector<std::uint32_t>>());
            EXPECT_EQ(encoding->attention_mask, c["attention_mask"].get<std::vector<std::uint32_t>>());
        }
    }
}

TEST(Tokenizer, FallbackLengthCutsOnlyWithoutDeclaredTruncation) {
    Tokenizer plain = load("plain");
    std::string long_text(200, 'a');
    for (int i = 0; i < 100; ++i) {
        long_text += " a";
    }
    auto uncut = plain.encode(long_text);
    auto cut = plain.encode(long_text, 40);
    ASSERT_TRUE(uncut && cut);
    EXPECT_EQ(uncut->ids.size(), 103u);  // the long word is one [UNK]
    ASSERT_EQ(cut->ids.size(), 40u);
    EXPECT_EQ(cut->ids.back(), uncut->ids.back()) << "the closing special token stays";
    EXPECT_TRUE(std::equal(cut->ids.begin(), cut->ids.end() - 1, uncut->ids.begin()));

    Tokenizer declared = load("declared");
    auto declared_cut = declared.encode(long_text, 40);
    ASSERT_TRUE(declared_cut);
    EXPECT_EQ(std::count(declared_cut->attention_mask.begin(), declared_cut->attention_mask.end(), 1u), 12);
}

// The split behaviours on the pattern "-", as the format documents them for
// "the-final--countdown".
TEST(Tokenizer, SplitBehaviours) {
    const std::vector<std::string> pieces = {"the",  "final",  "countdown", "-",         "--",
                                             "the-", "final-", "-final",    "-countdown"};
    json vocab = {{"[UNK]", 0}};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        vocab[pieces[i]] = i + 1;
    }
    struct Case {
        const char* behavior;
        bool invert;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Removed", false, {"the", "final", "countdown"}},
        {"Isolated", false, {"the", "-", "final", "-", "-", "countdown"}},
        {"MergedWithPrevious", false, {"the-", "final-", "-", "countdown"}},
        {"MergedWithNext", false, {"the", "-final", "-", "-countdown"}},
        {"Contiguous", false, {"the", "-", "final", "--", "countdown"}},
        {"Removed", true, {"-", "-", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.behavior) + (c.invert ? " inverted" : ""));
        json file = {{"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}},
                     {"pre_tokenizer",
                      {{"type", "Split"},
                       {"pattern", {{"String", "-"}}},
                       {"behavior", c.behavior},
                       {"invert", c.invert}}}};
        auto tokenizer = Tokenizer::from_json(file.dump());
        ASSERT_TRUE(tokenizer) << tokenizer.error();
        auto encoding = tokenizer->encode("the-final--countdown");
        ASSERT_TRUE(encoding);
        std::vector<std::uint32_t> expected;
        for (const std::string& piece : c.expected) {
            expected.push_back(vocab[piece].get<std::uint32_t>());
        }
        EXPECT_EQ(encoding->ids, expected);
    }
}

// What the reader does not support fails the load and says what it was.
TEST(Tokenizer, UnsupportedPartsFailTheLoadByName) {
    const json base = json::parse(test::read_text(test::embed_model_dir("plain") / "tokenizer.json"));
    struct Case {
        const char* pointer;
        json value;
        const char* named;
    };
    const Case cases[] = {
        {"/normalizer", {{"type", "Precompiled"}}, "\"Precompiled\""},
        {"/normalizer",
         {{"type", "Sequence"}, {"normalizers", {{{"type", "NmtNormalizer"}}}}},
         "\"NmtNormalizer\""},
        {"/pre_tokenizer", {{"type", "ByteLevel"}}, "\"ByteLevel\""},
        {"/pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}, {"behavior", "Isolated"}},
         "(unclosed"},
        {"/pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"String", "x"}}}, {"behavior", "Sideways"}},
         "Sideways"},
        {"/model/type", "BPE", "\"BPE\""},
        {"/model/unk_token", "<unk>", "\"<unk>\""},
        {"/post_processor", {{"type", "RobertaProcessing"}}, "\"RobertaProcessing\""},
        {"/truncation", {{"max_length", 8}, {"strategy", "OnlySecond"}}, "OnlySecond"},
        {"/truncation", {{"max_length", 1}}, "max_length"},
        {"/padding", {{"strategy", "Longest"}}, "padding"},
        {"/padding", {{"direction", "Up"}}, "Up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pointer + std::string(" ") + c.value.dump());
        json file = base;
        file[json::json_pointer(c.pointer)] = c.value;
        auto tokenizer = Tokenizer::from_json(file.dump());
        ASSERT_FALSE(tokenizer);
        EXPECT_NE(tokenizer.error().find(c.named), std::string::npos) << tokenizer.error();
    }
    EXPECT_FALSE(Tokenizer::from_json("{\"model\": "));
}

}  // namespace
}  // namespace orvane::memory

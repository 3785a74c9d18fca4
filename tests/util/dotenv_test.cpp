#include "util/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "support/captured_log.h"

namespace orvane::util {
namespace {

namespace fs = std::filesystem;

TEST(ParseFlagText, OnlyTrueInAnyCaseOrExactlyOne) {
    for (const char* yes : {"true", "True", "TRUE", "tRuE", "1"}) {
        EXPECT_TRUE(parse_flag_text(yes)) << yes;
    }
    for (const char* no : {"", " true", "TRUE ", "yes", "on", "01", "1 ", "truee", "tru", "false", "0"}) {
        EXPECT_FALSE(parse_flag_text(no)) << no;
    }
}

TEST(ParseI64Text, SignDigitsAndNothingElse) {
    using Limits = std::numeric_limits<std::int64_t>;
    const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
        {"12", 12},
        {"+12", 12},
        {"-12", -12},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", Limits::max()},
        {"-9223372036854775808", Limits::min()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"12 ", std::nullopt},
        {" 12", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_i64_text(text), expected) << '"' << text << '"';
    }
}

TEST(ParseDotenv, LineRules) {
    struct Case {
        std::string text;
        std::vector<DotenvEntry> entries;
        std::size_t bad_line;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<Case> cases = {
        {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, 0},
        {bom + "A=1", {{"A", "1"}}, 0},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, 0},
        {"# comment\n\n   \n  # indented comment\nA=1", {{"A", "1"}}, 0},
        {"export A=1\nexport\tB = 2\n  export   C=3", {{"A", "1"}, {"B", "2"}, {"C", "3"}}, 0},
        {"exported=1\nexport=2", {{"exported", "1"}, {"export", "2"}}, 0},
        {"A = spaced  \nB=", {{"A", "spaced"}, {"B", ""}}, 0},
        {"A=x # note\nB=x#not-a-note\nC=a=b", {{"A", "x"}, {"B", "x#not-a-note"}, {"C", "a=b"}}, 0},
        {"A='lit $X \\n # kept' # note", {{"A", "lit $X \\n # kept"}}, 0},
        {"A=\"q \\\"x\\\" \\\\ \\$ \\n\\t\"", {{"A", "q \"x\" \\ $ \n\t"}}, 0},
        {"A=\"# not a note\"#note", {{"A", "# not a note"}}, 0},
        {"A=a\\ b\\#c \\# d", {{"A", "a b#c # d"}}, 0},
        {"A=中文值\nmy.key_2=v", {{"A", "中文值"}, {"my.key_2", "v"}}, 0},
        // The first line that does not parse ends the reading.
        {"A=1\nnot a pair\nB=2", {{"A", "1"}}, 2},
        {"A=1\nB=\"open\nC=3", {{"A", "1"}}, 2},
        {"A='open", {}, 1},
        {"A=\"x\" trailing", {}, 1},
        {"A='x'y", {}, 1},
        {"A=\"bad \\q escape\"", {}, 1},
        {"A=ends with\\", {}, 1},
        {"1A=x", {}, 1},
        {"=x", {}, 1},
        {"A B=x", {}, 1},
        {"export", {}, 1},
        {std::string("A=x\0y", 5), {}, 1},
        {"A=1\n" + bom + "B=2", {{"A", "1"}}, 2},  // a mark is only skipped at the start
    };
    for (const auto& c : cases) {
        auto parsed = parse_dotenv(c.text);
        EXPECT_EQ(parsed.entries, c.entries) << c.text;
        EXPECT_EQ(parsed.bad_line, c.bad_line) << c.text;
    }
}

class MapEnvironment final : public EnvironmentSink {
public:
    bool is_set(const std::string& name) const override { return vars.contains(name); }
    void set(const std::string& name, const std::string& value) override { vars[name] = value; }
    std::map<std::string, std::string> vars;
};

class DotenvFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "orvane-dotenv-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        top_ = templ;
        work_ = top_ / "a" / "b";
        fs::create_directories(work_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    static void write(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    fs::path top_;
    fs::path work_;
};

TEST_F(DotenvFilesTest, LooksInTheDirectoryThenTwoLevelsUp) {
    EXPECT_FALSE(find_dotenv(work_).has_value());
    write(top_ / ".env", "LEVEL=top");
    EXPECT_EQ(fs::canonical(*find_dotenv(work_)), fs::canonical(top_ / ".env"));
    write(top_ / "a" / ".env", "LEVEL=a");
    EXPECT_EQ(fs::canonical(*find_dotenv(work_)), fs::canonical(top_ / "a" / ".env"));
    // A virtual environment called .env is a directory, not settings.
    fs::create_directory(work_ / ".env");
    EXPECT_EQ(fs::canonical(*find_dotenv(work_)), fs::canonical(top_ / "a" / ".env"));
    fs::remove(work_ / ".env");
    write(work_ / ".env", "LEVEL=b");

    MapEnvironment env;
    auto load = load_dotenv(work_, env);
    EXPECT_EQ(env.vars, (std::map<std::string, std::string>{{"LEVEL", "b"}}));
    EXPECT_EQ(load.set, 1u);

    // Three levels up is too far.
    fs::create_directories(work_ / "c");
    fs::remove(work_ / ".env");
    fs::remove(top_ / "a" / ".env");
    EXPECT_FALSE(find_dotenv(work_ / "c").has_value());
}

TEST_F(DotenvFilesTest, TheEnvironmentWinsAndABadLineStopsTheRest) {
    write(work_ / ".env",
          "ORVANE_DEBUG_PROMPTS=1\n"
          "GATEWAY_BASE_URL=http://127.0.0.1:9\n"
          "LLM_MODEL=first\n"
          "LLM_MODEL=second\n"
          "this line is broken\n"
          "AFTER=never\n");
    MapEnvironment env;
    env.vars["ORVANE_DEBUG_PROMPTS"] = "0";
    auto load = load_dotenv(work_, env);
    EXPECT_EQ(env.vars, (std::map<std::string, std::string>{{"ORVANE_DEBUG_PROMPTS", "0"},
                                                            {"GATEWAY_BASE_URL", "http://127.0.0.1:9"},
                                                            {"LLM_MODEL", "first"}}));
    EXPECT_EQ(load.set, 2u);
    EXPECT_EQ(load.kept, 2u);
    EXPECT_EQ(load.bad_line, 5u);
    EXPECT_FALSE(load.unreadable);
}

TEST_F(DotenvFilesTest, BoundsStopTheReadingWithOneWarningNamingTheLine) {
    auto lines = [](std::size_t count, std::size_t value_bytes) {
        std::string text;
        for (std::size_t i = 1; i <= count; ++i) {
            text += fmt::format("K{}={}\n", i, std::string(value_bytes, 'v'));
        }
        return text;
    };
    // Lines of exactly 1 KiB: 256 of them fill the bound to its last byte.
    auto exact_kib_lines = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 1; i <= count; ++i) {
            text += fmt::format("K{:03}={}\n", i, std::string(1024 - 6, 'v'));
        }
        return text;
    };
    const struct {
        const char* what;
        std::string text;
        std::size_t pairs;
        std::size_t line;
        DotenvStop stop;
        const char* warning;
    } cases[] = {
        {"value at the bound", "A=1\nB=" + std::string(kDotenvMaxValueBytes, 'x') + "\n", 2, 0,
         DotenvStop::None, nullptr},
        {"value past the bound", "A=1\nB=\"" + std::string(kDotenvMaxValueBytes + 1, 'x') + "\"\nC=3\n", 1, 2,
         DotenvStop::ValueTooLong, "line 2: value longer than 32768 bytes"},
        {"200 KiB value", "A=1\nB=" + std::string(200 * 1024, 'x') + "\n", 1, 2, DotenvStop::ValueTooLong,
         "line 2: value longer than"},
        {"1,000 lines", lines(1000, 1), 1000, 0, DotenvStop::None, nullptr},
        {"100,000 lines", lines(100'000, 1), 1000, 1001, DotenvStop::TooManyLines,
         "line 1001: more than 1000 lines"},
        // Lines of 30,004 bytes: the ninth reaches past 256 KiB.
        {"300 KiB file", lines(10, 30'000), 8, 9, DotenvStop::TooLarge,
         "line 9: file larger than 262144 bytes"},
        {"cut at a line end", exact_kib_lines(257), 256, 257, DotenvStop::TooLarge, "line 257: file larger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(work_ / ".env", c.text);
        test::CapturedLog log;
        MapEnvironment env;
        auto load = load_dotenv(work_, env);
        EXPECT_EQ(env.vars.size(), c.pairs);
        EXPECT_EQ(load.set, c.pairs);
        EXPECT_EQ(load.bad_line, c.line);
        EXPECT_EQ(load.stop, c.stop);
        auto warned = log.lines_with("[app] .env ");
        if (c.warning == nullptr) {
            EXPECT_TRUE(warned.empty()) << log.text();
            continue;
        }
        ASSERT_EQ(warned.size(), 1u) << log.text();
        EXPECT_EQ(warned[0].level, spdlog::level::warn);
        EXPECT_NE(warned[0].text.find(c.warning), std::string::npos) << warned[0].text;
        EXPECT_FALSE(env.vars.empty()) << "the pairs before it stay set";
    }
}

TEST_F(DotenvFilesTest, AnUnreadableFileChangesNothing) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads files of any mode";
    }
    write(work_ / ".env", "A=1");
    ::chmod((work_ / ".env").c_str(), 0);
    write(top_ / "a" / ".env", "B=2");  // not a fallback: the first file found is the one
    MapEnvironment env;
    auto load = load_dotenv(work_, env);
    EXPECT_TRUE(load.unreadable);
    EXPECT_TRUE(env.vars.empty());
}

TEST_F(DotenvFilesTest, SetsTheProcessEnvironmentOnlyWhereUnset) {
    ::setenv("ORVANE_DOTENV_TEST_SET", "from-env", 1);
    ::unsetenv("ORVANE_DOTENV_TEST_NEW");
    write(work_ / ".env", "ORVANE_DOTENV_TEST_SET=from-file\nORVANE_DOTENV_TEST_NEW=\"new value\"\n");
    load_dotenv(work_, process_environment());
    EXPECT_STREQ(std::getenv("ORVANE_DOTENV_TEST_SET"), "from-env");
    EXPECT_STREQ(std::getenv("ORVANE_DOTENV_TEST_NEW"), "new value");
    ::unsetenv("ORVANE_DOTENV_TEST_SET");
    ::unsetenv("ORVANE_DOTENV_TEST_NEW");
}

}  // namespace
}  // namespace orvane::util

#pragma once
// Captures what the code under test logs through spdlog's default logger.
// While one lives, the default logger writes only to it (at `level` and
// above); the previous logger comes back when it is destroyed. Use one per
// test, on the test's thread; the capture itself is thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace orvane::test {

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;
};

class CapturedLog {
public:
    explicit CapturedLog(spdlog::level::level_enum level = spdlog::level::trace);
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<CapturedLine> lines() const;
    // The lines that contain `fragment`.
    std::vector<CapturedLine> lines_with(std::string_view fragment) const;
    // Everything captured, one line each, for substring checks and failure output.
    std::string text() const;

    struct Sink;

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace orvane::test

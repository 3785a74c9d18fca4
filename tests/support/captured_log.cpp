#include "support/captured_log.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "gateway/weather.h"

namespace orvane::test {

struct CapturedLog::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<CapturedLine> lines;
    mutable std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        std::lock_guard lock(read_mutex);
        lines.push_back(
            CapturedLine{message.level, std::string(message.payload.data(), message.payload.size())});
    }
    void flush_() override {}
};

CapturedLog::CapturedLog(spdlog::level::level_enum level)
    : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    auto logger = std::make_shared<spdlog::logger>("captured", sink_);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
}

CapturedLog::~CapturedLog() {
    // A weather fetch the code under test started logs when it ends: it must
    // not find this logger gone.
    gateway::wait_for_weather_fetches();
    spdlog::set_default_logger(previous_);
}

std::vector<CapturedLine> CapturedLog::lines() const {
    std::lock_guard lock(sink_->read_mutex);
    return sink_->lines;
}

std::vector<CapturedLine> CapturedLog::lines_with(std::string_view fragment) const {
    std::vector<CapturedLine> out;
    for (auto& line : lines()) {
        if (line.text.find(fragment) != std::string::npos) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

std::string CapturedLog::text() const {
    std::string out;
    for (const auto& line : lines()) {
        out += line.text;
        out += '\n';
    }
    return out;
}

}  // namespace orvane::test

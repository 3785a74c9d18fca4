#pragma once
// Watches what a large transfer costs while it runs: the rise of the process's
// peak resident memory (VmHWM, reset through /proc/self/clear_refs when the
// watch begins) and the largest size any file in one folder reaches (polled
// on a thread of its own until `finish`).
//
// Threading: construct, run the code under test, then call `finish` once from
// the same thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace orvane::test {

// A "Vm...:" line of /proc/self/status in bytes; none when it is missing.
inline std::optional<std::uint64_t> proc_status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoull(line.substr(field.size() + 1)) * 1024;  // the kernel writes kB
        }
    }
    return std::nullopt;
}

// What a transfer handled in pieces may add to the peak: its buffers. Under
// AddressSanitizer freed memory waits in its quarantine (256 MiB by default)
// before it is reused, so the peak rises by that much more.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uint64_t kPiecewiseMemoryRise = (48ULL + 256) * 1024 * 1024;
#else
inline constexpr std::uint64_t kPiecewiseMemoryRise = 48ULL * 1024 * 1024;
#endif

class GrowthWatch {
public:
    explicit GrowthWatch(std::filesystem::path folder) : folder_(std::move(folder)) {
        // "5" resets the peak to the present resident size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const auto rss = proc_status_bytes("VmRSS");
        const auto peak = proc_status_bytes("VmHWM");
        if (!rss || !peak || *peak > *rss + kResetSlack) {
            throw std::runtime_error("the peak resident size cannot be reset here");
        }
        start_rss_ = *rss;
        poller_ = std::thread([this] {
            while (!done_.load()) {
                std::error_code ec;
                for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
                    std::error_code size_ec;
                    const std::uint64_t size = entry.file_size(size_ec);
                    if (!size_ec && size > largest_file_.load()) {
                        largest_file_.store(size);
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~GrowthWatch() { stop(); }
    GrowthWatch(const GrowthWatch&) = delete;
    GrowthWatch& operator=(const GrowthWatch&) = delete;

    struct Costs {
        std::uint64_t memory_rise = 0;  // peak resident size above the size at the start
        std::uint64_t largest_file = 0;
    };
    Costs finish() {
        stop();
        const std::uint64_t peak = proc_status_bytes("VmHWM").value_or(0);
        return {peak > start_rss_ ? peak - start_rss_ : 0, largest_file_.load()};
    }

private:
    static constexpr std::uint64_t kResetSlack = 4 * 1024 * 1024;

    void stop() {
        done_.store(true);
        if (poller_.joinable()) {
            poller_.join();
        }
    }

    std::filesystem::path folder_;
    std::uint64_t start_rss_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> largest_file_{0};
    std::thread poller_;
};

}  // namespace orvane::test

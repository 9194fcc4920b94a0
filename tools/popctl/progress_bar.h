// The fetch progress bar on a terminal: messages and bytes, redrawn on one
// line of stderr; nothing at all when stderr is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

// The rate over the last few seconds, from (seconds, bytes done) samples.
class RateWindow {
public:
    explicit RateWindow(double seconds = 5.0) : span_(seconds) {}
    void Add(double at, std::uint64_t bytesDone);
    // Bytes a second; 0 until the samples span a measurable time.
    double Rate() const;

private:
    double span_;
    std::deque<std::pair<double, std::uint64_t>> samples_;
};

class ProgressBar {
public:
    ProgressBar(bool enabled, int messages, std::uint64_t bytes);
    ~ProgressBar();  // ends the line
    void Show(int messagesDone, std::uint64_t bytesDone);
    void Finish();

private:
    bool enabled_;
    bool drawn_ = false;
    int messages_;
    std::uint64_t bytes_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    RateWindow rate_;
};

std::string HumanBytes(std::uint64_t bytes);
// "  1.5 MiB/s  0:42 left" for a rate in bytes a second and the bytes still
// to come; "" while the rate is unknown (0).
std::string RateText(double bytesPerSecond, std::uint64_t bytesLeft);

/*
 * Draws a one-line progress bar on stderr and estimates the transfer rate and the time left from
 * recent samples. Show caps the byte count, passes it with the elapsed seconds to the RateWindow,
 * and prints the bar, the counts and what RateText makes of the window's rate. Finish ends the
 * line if one was drawn, and the destructor calls it too.
 */
#include "tools/popctl/progress_bar.h"

#include <cmath>
#include <cstdio>

std::string HumanBytes(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

// With a span of 5 and samples at 0, 2 and 6, adding 8 drops only the one at 0: the sample at 2 is
// already at or before the window's start, 3.
void RateWindow::Add(double at, std::uint64_t bytesDone) {
    samples_.emplace_back(at, bytesDone);
    // Keep one sample at or before the window's start, so the window spans it.
    while (samples_.size() > 2 && samples_[1].first <= at - span_) samples_.pop_front();
}

double RateWindow::Rate() const {
    if (samples_.size() < 2) return 0;
    double seconds = samples_.back().first - samples_.front().first;
    // Too short a time would give a wild rate, and a count that went down would wrap in the
    // unsigned subtraction below.
    if (seconds < 0.2 || samples_.back().second < samples_.front().second) return 0;
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

std::string RateText(double bytesPerSecond, std::uint64_t bytesLeft) {
    // Written as a negation so that a NaN is turned away along with zero, which the division below
    // could not take.
    if (!(bytesPerSecond > 0)) return "";
    char rate[32];
    if (bytesPerSecond < 1024.0 * 1024.0) std::snprintf(rate, sizeof rate, "%.1f KiB/s", bytesPerSecond / 1024.0);
    else std::snprintf(rate, sizeof rate, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
    // Rounded up, so 0:00 shows only when nothing is left: 1.5 MiB at 1 MiB/s reads 0:02.
    double seconds = std::ceil(static_cast<double>(bytesLeft) / bytesPerSecond);
    char left[32];
    // Beyond 100 hours the figure says nothing.
    if (seconds >= 100.0 * 3600) {
        std::snprintf(left, sizeof left, "--:-- left");
    } else {
        long s = static_cast<long>(seconds);
        if (s >= 3600) std::snprintf(left, sizeof left, "%ld:%02ld:%02ld left", s / 3600, s / 60 % 60, s % 60);
        else std::snprintf(left, sizeof left, "%ld:%02ld left", s / 60, s % 60);
    }
    return std::string("  ") + rate + "  " + left;
}

ProgressBar::ProgressBar(bool enabled, int messages, std::uint64_t bytes)
    : enabled_(enabled), messages_(messages), bytes_(bytes) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Show(int messagesDone, std::uint64_t bytesDone) {
    if (!enabled_) return;
    constexpr int kWidth = 30;
    // Listed sizes may be a little off; the bar never runs past its end.
    std::uint64_t shown = bytesDone > bytes_ ? bytes_ : bytesDone;
    // Bytes decide the length when a total is known, else messages; with neither the bar is full.
    // 15 of 60 bytes fill 30 * 15 / 60 = 7 cells.
    int filled = bytes_ ? static_cast<int>(kWidth * shown / bytes_) : (messages_ ? kWidth * messagesDone / messages_ : kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '-');
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    rate_.Add(elapsed.count(), shown);
    // The carriage return redraws over the same line, and the closing escape clears what a longer
    // earlier text left behind.
    std::fprintf(stderr, "\r[%s] %d/%d messages  %s / %s%s\033[K", bar.c_str(), messagesDone, messages_,
                 HumanBytes(shown).c_str(), HumanBytes(bytes_).c_str(), RateText(rate_.Rate(), bytes_ - shown).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::Finish() {
    if (drawn_) std::fputc('\n', stderr);
    // A second Finish, such as the destructor's, then adds no second line end.
    drawn_ = false;
}

/*
 * Draws a text bar on stderr, each Show overwriting the last: the carriage return goes back to the
 * line's start and the closing escape clears what a longer line left behind. drawn_ marks a line
 * still open, so Finish ends it once even though the destructor calls it again.
 */
#include "tools/popctl/progress_bar.h"

#include <cstdio>

std::string HumanBytes(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
    else std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

ProgressBar::ProgressBar(bool enabled, int messages, std::uint64_t bytes)
    : enabled_(enabled), messages_(messages), bytes_(bytes) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Show(int messagesDone, std::uint64_t bytesDone) {
    if (!enabled_) return;
    constexpr int kWidth = 30;
    // Listed sizes may be a little off; the bar never runs past its end.
    std::uint64_t shown = bytesDone > bytes_ ? bytes_ : bytesDone;
    // 500 of 1000 bytes give 30 * 500 / 1000 = 15 marks. Without a byte total the message count
    // sets the length, and with neither the bar is full.
    int filled = bytes_ ? static_cast<int>(kWidth * shown / bytes_) : (messages_ ? kWidth * messagesDone / messages_ : kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '-');
    std::fprintf(stderr, "\r[%s] %d/%d messages  %s / %s\033[K", bar.c_str(), messagesDone, messages_,
                 HumanBytes(shown).c_str(), HumanBytes(bytes_).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::Finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
}

// The fetch progress bar on a terminal: messages and bytes, redrawn on one
// line of stderr; nothing at all when stderr is not a terminal.
#pragma once

#include <cstdint>
#include <string>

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
};

std::string HumanBytes(std::uint64_t bytes);

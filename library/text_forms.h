// Conversions for the wide forms of the library's operations: a wide text
// becomes the system code page on the way in, a narrow result UTF-16 on the
// way out.
#pragma once

#include <string>

class NarrowText {
public:
    // A missing text stays missing.
    explicit NarrowText(const char16_t* wide);
    const char* get() const { return present_ ? text_.c_str() : nullptr; }

private:
    std::string text_;
    bool present_ = false;
};

// Writes narrow as UTF-16 into buffer: at most size - 1 units and a zero,
// never the first half of a surrogate pair alone.
// Returns the units written, without the zero; 0 when size is below 1.
int CopyToWide(const char* narrow, char16_t* buffer, int size);

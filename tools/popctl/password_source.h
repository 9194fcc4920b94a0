// Where a password comes from: an environment variable, a private file, the
// line a command prints, or a prompt without echo.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct PasswordSource {
    std::string env, file, command;
};

// A password or token in one buffer that never moves or grows, so no stale
// copy is left behind, and that is wiped when done with (or destroyed).
class Secret {
public:
    // The longest password or token taken.
    static constexpr std::size_t kCapacity = 8192;

    Secret() : buffer_(kCapacity + 1, '\0') {}
    ~Secret() { Wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const char* c_str() const { return buffer_.data(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool operator==(const Secret& other) const;
    // False, with nothing appended, when the text would pass kCapacity.
    bool Append(const char* data, std::size_t length);
    // Drops the last count bytes (wiped).
    void Shorten(std::size_t count);
    void Wipe();

private:
    std::vector<char> buffer_;
    std::size_t size_ = 0;
};

// The password into password; throws PopctlError when the source fails,
// when it gives more than one line (one line end at the end is dropped),
// or when there is none and stdin is not a terminal. confirm asks twice on
// a prompt.
void ObtainPassword(const PasswordSource& source, const std::string& prompt, Secret& password, bool confirm = false);
// The line the command prints (run by the shell as the user wrote it, as
// the password command is); throws PopctlError when it fails, prints
// nothing or more than one line.
void ObtainToken(const std::string& command, Secret& token);

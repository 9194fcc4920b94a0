// Where a password comes from: an environment variable, the first line of a
// private file, the first line a command prints, or a prompt without echo.
#pragma once

#include <string>

struct PasswordSource {
    std::string env, file, command;
};

// Throws PopctlError when the source fails or when there is none and stdin
// is not a terminal. confirm asks twice on a prompt.
std::string ObtainPassword(const PasswordSource& source, const std::string& prompt, bool confirm = false);
// The first line the command prints (run by the shell as the user wrote it,
// as the password command is); throws PopctlError when it fails or prints
// nothing.
std::string ObtainToken(const std::string& command);

// A session against the scripted dialog server, for the mailbox tests.
#pragma once

#include "library/popclient.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

// The greeting of RFC 1939's APOP example.
inline constexpr const char* kGreeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n";

// The text with every "." at a line start doubled, as it goes on the wire.
inline std::string DotStuffed(const std::string& text) {
    std::string wire;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') wire += '.';
        wire += c;
        lineStart = c == '\n';
    }
    return wire;
}

// Reads the current message's data to its end; "-" plus the code on a
// failed read.
inline std::string ReadData(int handle) {
    std::string text;
    char buffer[100];
    for (int n; (n = PopReadData(handle, buffer, sizeof buffer)) != 0;) {
        if (n < 0) return text + "-" + std::to_string(PopGetLastError());
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

class MailboxDialog : public ::testing::Test {
protected:
    void SetUp() override { StartLibraryForTests(); }

    // The greeting, then "USER", "PASS" and "STAT" answered with stat: the
    // script's first kLoginSteps steps (for DialogServer::WaitSteps).
    static constexpr std::size_t kLoginSteps = 7;
    DialogServer& LoginScript(const std::string& stat = "2 320") {
        return server.Send(kGreeting)
            .Reply("USER tester", "+OK\r\n")
            .Reply("PASS secret", "+OK\r\n")
            .Reply("STAT", "+OK " + stat + "\r\n");
    }

    // Ends the script with "QUIT" (unless quit is false), starts the server
    // and connects; the session is logged in when the script says so.
    int Open(bool login = true, bool quit = true) {
        if (quit) server.Reply("QUIT", "+OK bye\r\n");
        server.Start();
        int handle = PopConnect("127.0.0.1", server.Port(), 5);
        EXPECT_GE(handle, 0) << "connect failed: " << PopGetLastError();
        if (login && handle >= 0) {
            EXPECT_EQ(PopLogin(handle, "tester", "secret"), 0) << PopGetLastError();
        }
        return handle;
    }

    // Disconnects and checks that the whole script ran.
    void Finish(int handle) {
        EXPECT_EQ(PopDisconnect(handle), 0);
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    }

    DialogServer server;
};

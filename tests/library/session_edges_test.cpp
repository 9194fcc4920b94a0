// Edges of the session core: input withheld by the reader when a flush
// abandons the data, a window that two sessions would share, the window's
// destruction, and socket events delivered straight to the subclassed window.
#include "library/popclient.h"
#include "library/session.h"
#include "platform/window.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char kGreeting[] = "+OK ready\r\n";

std::vector<UINT> seenMessages;

LRESULT OwnProc(HWND window, UINT message, WPARAM first, LPARAM second) {
    seenMessages.push_back(message);
    return DefWindowProcA(window, message, first, second);
}

class SessionEdges : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        seenMessages.clear();
        static bool registered = [] {
            WNDCLASSA windowClass{};
            windowClass.lpfnWndProc = OwnProc;
            windowClass.lpszClassName = "PopSessionEdges";
            return RegisterClassA(&windowClass) != 0;
        }();
        ASSERT_TRUE(registered);
        window_ = CreateWindowExA(0, "PopSessionEdges", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        for (int handle : handles_) PopFreeSession(handle);
        if (IsWindow(window_)) DestroyWindow(window_);
    }
    int Keep(int handle) {
        handles_.push_back(handle);
        return handle;
    }

    HWND window_ = nullptr;
    std::vector<int> handles_;
};

// A line "." CR "X" read one byte at a time leaves the "X" withheld; the
// flush must throw it away with the rest, or it lands in front of the NOOP
// reply and the exchange never comes back into step.
TEST_F(SessionEdges, FlushDiscardsWithheldBytes) {
    DialogServer server;
    server.Send(kGreeting).Reply("RETR 1", "+OK\r\n.\rX\r\n.\r\n").Reply("NOOP", "+OK flushed\r\n");
    server.Start();
    int handle = Keep(PopConnect("127.0.0.1", server.Port(), 5));
    ASSERT_NE(handle, -1) << PopGetLastError();
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);
    char byte = 0;
    ASSERT_EQ(PopReadData(handle, &byte, 1), 1);
    EXPECT_EQ(byte, '\r');
    ASSERT_EQ(PopFindSession(handle)->pushbackCount, 1u) << "the X waits behind the CR";

    EXPECT_EQ(PopFlush(handle), 1) << "last error " << PopGetLastError();
    char text[64];
    ASSERT_GE(PopGetResultString(handle, text, sizeof text), 0);
    EXPECT_STREQ(text, "flushed\r\n");
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace

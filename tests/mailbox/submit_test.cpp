// PopSubmitMessage on the scripted server: the bytes the server receives,
// dot-stuffing across buffer boundaries, the end of the data, refusals.
#include "tests/mailbox/mailbox_session.h"
#include "tests/fixtures/event_loop.h"

#include "platform/clipboard.h"
#include "platform/memory.h"
#include "platform/window.h"
#include "net/socket_layer.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The data as the server must receive it, terminator included.
std::string Stuffed(const std::string& text, const std::string& ending) { return DotStuffed(text) + ending; }

class Submit : public MailboxDialog {
protected:
    void SetUp() override {
        MailboxDialog::SetUp();
        path_ = (std::filesystem::temp_directory_path() / ("submit-" + std::to_string(::getpid()) + ".eml")).string();
    }
    void TearDown() override { std::filesystem::remove(path_); }

    const char* File(const std::string& text) {
        std::ofstream(path_, std::ios::binary) << text;
        return path_.c_str();
    }

    static void PutOnClipboard(const std::string& bytes) {
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        HGLOBAL block = GlobalAlloc(GHND, bytes.size());
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
        SetClipboardData(CF_TEXT, block);
        CloseClipboard();
    }

    std::string path_;
};

struct Text {
    const char* name;
    std::string text;
    std::string wire;  // what the server must receive, terminator included
};

class SubmitText : public Submit, public ::testing::WithParamInterface<Text> {};

TEST_P(SubmitText, ServerReceivesTheTextStuffedAndEnded) {
    const Text& t = GetParam();
    server.Send(kGreeting)
        .Reply("XTND XMIT", "+OK send it\r\n")
        .ExpectBytes(t.wire)
        .Send("+OK sent\r\n")
        .Reply("XTND XMIT", "+OK send it\r\n")
        .ExpectBytes(t.wire)
        .Send("+OK sent\r\n");
    int handle = Open(false);
    EXPECT_EQ(PopSubmitMessage(handle, File(t.text)), 0) << PopGetLastError();
    // The same text from the clipboard, with bytes after its zero byte.
    PutOnClipboard(t.text + std::string(1, '\0') + ".never sent\r\n");
    EXPECT_EQ(PopSubmitMessage(handle, nullptr), 0) << PopGetLastError();
    Finish(handle);
}

std::string BoundaryText() {
    // A line feed as the last byte of the first 512-byte block, so the "."
    // that starts the next line opens the second block.
    std::string text = "Subject: boundary\r\n\r\n";
    text += std::string(511 - text.size() - 1, 'a') + "\r\n";
    text += ".starts the second block\r\n.\r\n..\r\nend\r\n";
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitText,
    ::testing::Values(
        Text{"EndsWithCrLf", "Subject: s\r\n\r\nbody\r\n", Stuffed("Subject: s\r\n\r\nbody\r\n", ".\r\n")},
        Text{"NoFinalLineEnd", "Subject: s\r\n\r\nbody", Stuffed("Subject: s\r\n\r\nbody", "\r\n.\r\n")},
        Text{"LoneDotLine", "a\r\n.\r\nb\r\n", Stuffed("a\r\n.\r\nb\r\n", ".\r\n")},
        Text{"DotAtTheVeryStart", ".hidden\r\n", Stuffed(".hidden\r\n", ".\r\n")},
        Text{"DotAtABlockBoundary", BoundaryText(), Stuffed(BoundaryText(), ".\r\n")},
        // Bare LF line ends go out as CR LF, so a dot after one is a line
        // start for the server too, stuffed once.
        Text{"BareLfAtTheEnd", "Subject: s\n\nbody\n", "Subject: s\r\n\r\nbody\r\n.\r\n"},
        Text{"DotAfterABareLf", "one\n.two", "one\r\n..two\r\n.\r\n"},
        Text{"BareLfAtABlockBoundary", std::string(511, 'a') + "\n.b\n", std::string(511, 'a') + "\r\n..b\r\n.\r\n"},
        Text{"CrAtABlockBoundary", std::string(511, 'a') + "\r\n.b\r\n", std::string(511, 'a') + "\r\n..b\r\n.\r\n"},
        Text{"MixedLineEnds", "a\r\nb\nc\r\n", "a\r\nb\r\nc\r\n.\r\n"},
        Text{"Empty", "", ".\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Submit, LargeMessageArrivesWholeAndInOrder) {
    // Far more than the socket buffers hold while the server waits, so
    // sends are cut short and must be continued.
    std::string text;
    for (int i = 0; text.size() < 3u * 1024 * 1024; ++i)
        text.append(i % 5 == 0 ? "." : "").append(std::to_string(i)).append(" line\r\n");
    server.Send(kGreeting)
        .Reply("XTND XMIT", "+OK\r\n")
        .Delay(std::chrono::milliseconds(300))
        .ExpectBytes(Stuffed(text, ".\r\n"))
        .Send("+OK\r\n");
    int handle = Open(false);
    EXPECT_EQ(PopSubmitMessage(handle, File(text)), 0) << PopGetLastError();
    Finish(handle);
}

TEST_F(Submit, RefusalsFail) {
    std::filesystem::path directory = std::filesystem::temp_directory_path();
    server.Send(kGreeting)
        .Reply("XTND XMIT", "-ERR not here\r\n")
        .Reply("XTND XMIT", "+OK\r\n")
        .ExpectBytes("spam\r\n.\r\n")
        .Send("-ERR refused\r\n");
    int handle = Open(false);
    // Refused before anything is sent.
    EXPECT_EQ(PopSubmitMessage(handle, directory.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SUBMIT);
    EXPECT_EQ(PopSubmitMessage(handle, "/nonexistent/message.eml"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SUBMIT);
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(PopSubmitMessage(handle, ""), -1) << "no text on the clipboard";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLIPBOARD);
    // Refused by the server: the command, then the message itself.
    EXPECT_EQ(PopSubmitMessage(handle, File("spam\r\n")), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SUBMIT);
    EXPECT_EQ(PopSubmitMessage(handle, u""), -1) << "wide form, clipboard still empty";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLIPBOARD);
    EXPECT_EQ(PopSubmitMessage(handle, File("spam\r\n")), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SUBMIT);
    std::u16string wideName(path_.begin(), path_.end());
    EXPECT_EQ(PopSubmitMessage(handle + 1000, wideName.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    Finish(handle);
}

TEST_F(Submit, BusySessionSendsNothing) {
    server.Send(kGreeting).Reply("NOOP", "+OK\r\n");
    int handle = Open(false);
    PopSetMultiLine(handle, 1);
    EXPECT_EQ(PopSubmitMessage(handle, File("x\r\n")), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    PopSetMultiLine(handle, 0);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    Finish(handle);
}

// Bytes sent so far, and how far the sending had got at each dispatch.
long long sentBytes = 0;
std::vector<long long> sentAtDispatch;
int CountSend(int result, winsock::SOCKET, const char*, int, int) {
    if (result > 0) sentBytes += result;
    return result;
}

TEST_F(Submit, OneWindowMessageDispatchedPerBlock) {
    HandlerWindow counter([](UINT message, WPARAM, LPARAM) {
        if (message == WM_USER + 7) sentAtDispatch.push_back(sentBytes);
    });
    HWND window = counter.Handle();
    ASSERT_NE(window, nullptr);
    std::string text(1500, 'm');  // blocks of 512, 512 and 476 bytes
    server.Send(kGreeting).Reply("XTND XMIT", "+OK\r\n").ExpectBytes(text + "\r\n.\r\n").Send("+OK\r\n");
    int handle = Open(false);
    // Messages wait from the moment "XTND XMIT" is answered. A socket that
    // is ready at once dispatches nothing, so the first three dispatches are
    // the submission's own, one after each block.
    PopSetNotifyCallback(
        handle, POP_NOTIFY_REPLY,
        [](int, int, int, void* w) {
            if (sentAtDispatch.empty() && sentBytes > 0) {
                for (int i = 0; i < 10; ++i) PostMessageA(static_cast<HWND>(w), WM_USER + 7, 0, 0);
                sentBytes = 0;
            }
            return 0;
        },
        window);
    net::SocketTrace().TX_send = CountSend;
    sentBytes = 0;
    EXPECT_EQ(PopSubmitMessage(handle, File(text)), 0) << PopGetLastError();
    net::SocketTrace().TX_send = nullptr;
    ASSERT_GE(sentAtDispatch.size(), 3u);
    EXPECT_EQ(sentAtDispatch[0], 512);
    EXPECT_EQ(sentAtDispatch[1], 1024);
    EXPECT_EQ(sentAtDispatch[2], 1500);
    Finish(handle);
}

TEST_F(Submit, ClipboardEmptiedByAHandlerMidwayLeavesTheTextIntact) {
    HandlerWindow emptier([](UINT message, WPARAM, LPARAM) {
        if (message == WM_USER + 8 && OpenClipboard(nullptr)) {
            EmptyClipboard();
            CloseClipboard();
        }
    });
    HWND window = emptier.Handle();
    ASSERT_NE(window, nullptr);
    // More than the socket takes while the server waits, so the sends wait
    // and dispatch the message that empties the clipboard.
    std::string text;
    for (int i = 0; text.size() < 3u * 1024 * 1024; ++i) text += std::to_string(i) + " clipboard line\r\n";
    PutOnClipboard(text);
    server.Send(kGreeting)
        .Reply("XTND XMIT", "+OK\r\n")
        .Delay(std::chrono::milliseconds(300))
        .ExpectBytes(Stuffed(text, ".\r\n"))
        .Send("+OK\r\n");
    int handle = Open(false);
    PopSetNotifyCallback(
        handle, POP_NOTIFY_REPLY,
        [](int, int, int, void* w) {
            PostMessageA(static_cast<HWND>(w), WM_USER + 8, 0, 0);
            return 0;
        },
        window);
    EXPECT_EQ(PopSubmitMessage(handle, nullptr), 0) << PopGetLastError();
    Finish(handle);
}

}  // namespace

namespace {

// A handler run between two blocks must not put a command into the data.
TEST_F(Submit, CommandFromAHandlerBetweenBlocksIsRefused) {
    int nestedHandle = -1;
    int nestedResult = -1;
    int nestedError = -1;
    HandlerWindow commander([&](UINT message, WPARAM, LPARAM) {
        if (message == WM_USER + 9) {
            nestedResult = PopSendCommand(nestedHandle, "NOOP", nullptr);
            nestedError = PopGetLastError();
        }
    });
    HWND window = commander.Handle();
    ASSERT_NE(window, nullptr);
    std::string text(1500, 'c');
    server.Send(kGreeting).Reply("XTND XMIT", "+OK\r\n").ExpectBytes(text + "\r\n.\r\n").Send("+OK\r\n");
    nestedHandle = Open(false);
    // Posted once "XTND XMIT" is answered, so the first chance to run it is
    // the dispatch after the first block.
    PopSetNotifyCallback(
        nestedHandle, POP_NOTIFY_REPLY,
        [](int handle, int, int, void* w) {
            PopSetNotifyCallback(handle, POP_NOTIFY_REPLY, nullptr, nullptr);
            PostMessageA(static_cast<HWND>(w), WM_USER + 9, 0, 0);
            return 0;
        },
        window);
    EXPECT_EQ(PopSubmitMessage(nestedHandle, File(text)), 0) << PopGetLastError();
    EXPECT_EQ(nestedResult, 0);
    EXPECT_EQ(nestedError, POP_ERROR_BUSY);
    Finish(nestedHandle);
}

}  // namespace

namespace {

// Between blocks the session is busy but owes no reply: a handler reading
// the last reply gets it at once, and nothing is read from the socket.
TEST_F(Submit, ResultStringFromAHandlerBetweenBlocksReturnsAtOnce) {
    int readerHandle = -1;
    int readerLength = -1;
    int readerStatus = -1;
    int readerError = -1;
    std::string readerText;
    std::chrono::milliseconds readerTook{-1};
    HandlerWindow reader([&](UINT message, WPARAM, LPARAM) {
        if (message == WM_USER + 10) {
            auto start = std::chrono::steady_clock::now();
            PopSetLastError(4242);
            char text[64];
            readerLength = PopGetResultString(readerHandle, text, sizeof text);
            readerStatus = PopReadReply(readerHandle);
            readerError = PopGetLastError();
            readerTook =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (readerLength >= 0) readerText.assign(text, static_cast<size_t>(readerLength));
        }
    });
    HWND window = reader.Handle();
    ASSERT_NE(window, nullptr);
    std::string text(1500, 'r');
    server.Send(kGreeting).Reply("XTND XMIT", "+OK send it\r\n").ExpectBytes(text + "\r\n.\r\n").Send("+OK\r\n");
    readerHandle = Open(false);
    PopSetTimeout(readerHandle, 2);
    PopSetNotifyCallback(
        readerHandle, POP_NOTIFY_REPLY,
        [](int handle, int, int, void* w) {
            PopSetNotifyCallback(handle, POP_NOTIFY_REPLY, nullptr, nullptr);
            PostMessageA(static_cast<HWND>(w), WM_USER + 10, 0, 0);
            return 0;
        },
        window);
    EXPECT_EQ(PopSubmitMessage(readerHandle, File(text)), 0) << PopGetLastError();
    EXPECT_LT(readerTook.count(), 500) << "waited for a reply that was not coming";
    EXPECT_EQ(readerText, "send it\r\n");
    EXPECT_EQ(readerStatus, 1);
    EXPECT_EQ(readerError, 4242) << "nothing failed, nothing recorded";
    Finish(readerHandle);
}

TEST_F(Submit, SuccessLeavesTheLastErrorAsItWas) {
    server.Send(kGreeting)
        .Reply("XTND XMIT", "+OK\r\n")
        .ExpectBytes("x\r\n.\r\n")
        .Send("+OK\r\n")
        .Reply("XTND XMIT", "+OK\r\n")
        .ExpectBytes("y\r\n.\r\n")
        .Send("+OK\r\n");
    int handle = Open(false);
    PopSetLastError(12345);
    EXPECT_EQ(PopSubmitMessage(handle, File("x\r\n")), 0);
    EXPECT_EQ(PopGetLastError(), 12345);
    PutOnClipboard("y\r\n");
    PopSetLastError(12345);
    EXPECT_EQ(PopSubmitMessage(handle, nullptr), 0);
    EXPECT_EQ(PopGetLastError(), 12345);
    Finish(handle);
}

}  // namespace

// PopStoreMessage on the scripted server: the block's sizing and growth,
// progress per block, the file and clipboard results, and every way out.
#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/session_view.h"
#include "platform/clipboard.h"
#include "platform/memory.h"
#include "platform/window.h"
#include "tests/fixtures/test_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A message of exactly size octets in CR LF lines, some beginning with ".".
std::string MakeMessage(size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, line % 7 == 3 ? ".line %06d of the message\r\n" : "line %06d of the message\r\n",
                      line);
        text += buffer;
    }
    text.resize(size - 2);
    return text + "\r\n";
}

// The message as the server sends it: dot-stuffed and terminated.
std::string OnTheWire(const std::string& message) {
    std::string wire;
    bool lineStart = true;
    for (char c : message) {
        if (lineStart && c == '.') wire += '.';
        wire += c;
        lineStart = c == '\n';
    }
    return wire + ".\r\n";
}

class Store : public MailboxDialog {
protected:
    void SetUp() override {
        MailboxDialog::SetUp();
        path_ = (std::filesystem::temp_directory_path() / ("store-" + std::to_string(::getpid()) + ".eml")).string();
        std::filesystem::remove(path_);
    }
    void TearDown() override { std::filesystem::remove(path_); }

    // Scripts "LIST n", "UIDL n" and "RETR n" for a message.
    void ScriptMessage(int number, size_t listed, const std::string& wire) {
        std::string n = std::to_string(number);
        server.Reply("LIST " + n, "+OK " + n + " " + std::to_string(listed) + "\r\n")
            .Reply("UIDL " + n, "+OK " + n + " uid-" + n + "\r\n")
            .Reply("RETR " + n, "+OK message follows\r\n" + wire);
    }

    // Records each progress notification with the block's size and the
    // transfer status at that moment.
    struct Progress {
        std::vector<size_t> blockSizes;
        std::vector<int> received;
        std::function<void(int)> also;
    };
    static int OnProgress(int handle, int code, int, void* user) {
        auto* progress = static_cast<Progress*>(user);
        EXPECT_EQ(code, POP_NOTIFY_PROGRESS);
        auto session = ViewSession(handle);
        progress->blockSizes.push_back(session ? session->storeSize : 0);
        progress->received.push_back(PopGetTransferStatus(handle, nullptr));
        if (progress->also) progress->also(handle);
        return 0;
    }
    void Watch(int handle) { PopSetNotifyCallback(handle, POP_NOTIFY_PROGRESS, OnProgress, &progress_); }

    std::string path_;
    Progress progress_;
};

struct Sizing {
    size_t listed;
    size_t actual;
    size_t firstBlock;
};

class StoreSizing : public Store, public ::testing::WithParamInterface<Sizing> {};

TEST_P(StoreSizing, BlockSizedFromTheListingAndFileExact) {
    const Sizing& s = GetParam();
    std::string message = MakeMessage(s.actual);
    LoginScript();
    ScriptMessage(1, s.listed, OnTheWire(message));
    int handle = Open();
    Watch(handle);
    ASSERT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(ReadFile(path_), message);

    ASSERT_FALSE(progress_.blockSizes.empty());
    EXPECT_EQ(progress_.blockSizes.front(), s.firstBlock);
    EXPECT_GE(progress_.blockSizes.size(), (s.actual + 4095) / 4096) << "at most 4096 bytes a block";
    // Growth only when the message outgrows its listing, 4096 at a time.
    for (size_t i = 1; i < progress_.blockSizes.size(); ++i) {
        size_t step = progress_.blockSizes[i] - progress_.blockSizes[i - 1];
        EXPECT_TRUE(step == 0 || step == 4096) << "block " << i;
    }
    if (s.actual <= s.listed) {
        EXPECT_EQ(progress_.blockSizes.back(), s.firstBlock) << "no reallocation";
    }
    EXPECT_EQ(progress_.received.back(), static_cast<int>(s.actual));
    DWORD listed = 0;
    EXPECT_EQ(PopGetTransferStatus(handle, &listed), static_cast<int>(s.actual));
    EXPECT_EQ(listed, s.listed);
    Finish(handle);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreSizing,
                         ::testing::Values(Sizing{100, 100, 8192}, Sizing{8192, 8192, 16384},
                                           Sizing{10000, 10000, 16384}, Sizing{100, 30000, 8192},
                                           Sizing{0, 5000, 8192}),
                         [](const auto& info) {
                             return std::string("Listed")
                                 .append(std::to_string(info.param.listed))
                                 .append("Sent")
                                 .append(std::to_string(info.param.actual));
                         });

TEST_F(Store, EmptyMessageStoresNothing) {
    LoginScript();
    ScriptMessage(1, 0, ".\r\n");
    ScriptMessage(2, 0, ".\r\n");
    int handle = Open();
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL mark = GlobalAlloc(GHND, 5);
    std::memcpy(GlobalLock(mark), "mark", 5);
    GlobalUnlock(mark);
    SetClipboardData(CF_TEXT, mark);
    CloseClipboard();

    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(PopStoreMessage(handle, 2, nullptr), 0) << PopGetLastError();
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_EQ(GetClipboardData(CF_TEXT), mark) << "clipboard untouched";
    CloseClipboard();
    Finish(handle);
}

TEST_F(Store, ReplacesAnExistingFile) {
    std::ofstream(path_, std::ios::binary) << std::string(50000, 'o');
    LoginScript();
    ScriptMessage(1, 11, "short one\r\n.\r\n");
    int handle = Open();
    std::u16string wideName(path_.begin(), path_.end());  // the temporary path is ASCII
    PopSetLastError(12345);
    EXPECT_EQ(PopStoreMessage(handle, 1, wideName.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(PopGetLastError(), 12345) << "a success leaves the last error as it was";
    EXPECT_EQ(ReadFile(path_), "short one\r\n");
    Finish(handle);
}

TEST_F(Store, ClipboardTextEndsWithOneZeroByte) {
    std::string message = MakeMessage(6000);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    int handle = Open();
    // Line mode is put aside for the store and back afterwards.
    PopSetDataMode(handle, POP_MODE_LINE);
    Watch(handle);
    ASSERT_EQ(PopStoreMessage(handle, 1, nullptr), 0) << PopGetLastError();
    EXPECT_LE(progress_.blockSizes.size(), 2u) << "blocks, not lines";
    DWORD mode = 0;
    PopGetDataMode(handle, &mode);
    EXPECT_EQ(mode, POP_MODE_LINE);

    ASSERT_TRUE(OpenClipboard(nullptr));
    HGLOBAL block = GetClipboardData(CF_TEXT);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), message.size() + 1);
    const char* text = static_cast<const char*>(GlobalLock(block));
    EXPECT_EQ(std::string(text, message.size()), message);
    EXPECT_EQ(text[message.size()], 0);
    GlobalUnlock(block);
    CloseClipboard();
    Finish(handle);
}

TEST_F(Store, ClosedConnectionStoresNothing) {
    LoginScript();
    server.Reply("LIST 1", "+OK 1 5000\r\n")
        .Reply("UIDL 1", "+OK 1 u\r\n")
        .Reply("RETR 1", "+OK\r\n" + std::string(3000, 'x'))
        .Close();
    int handle = Open(true, false);
    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    PopFreeSession(handle);
}

TEST_F(Store, UnwritableFileFailsWith26723) {
    LoginScript();
    ScriptMessage(1, 4, "abc\r\n.\r\n");
    int handle = Open();
    EXPECT_EQ(PopStoreMessage(handle, 1, "/nonexistent-dir/x.eml"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_STORE);
    Finish(handle);
}

TEST_F(Store, SecondStoreFromAHandlerIsRefused) {
    std::string message = MakeMessage(9000);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    int handle = Open();
    int nested = 0;
    int nestedError = 0;
    progress_.also = [&](int h) {
        if (nested != 0) return;
        nested = PopStoreMessage(h, 2, path_.c_str());
        nestedError = PopGetLastError();
    };
    Watch(handle);
    ASSERT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(nested, -1);
    EXPECT_EQ(nestedError, POP_ERROR_BUSY);
    EXPECT_EQ(ReadFile(path_), message);
    Finish(handle);
}

TEST_F(Store, SessionClosedByAHandlerEndsTheStore) {
    std::string message = MakeMessage(9000);
    LoginScript();
    ScriptMessage(1, message.size(), OnTheWire(message));
    server.Silence();
    int handle = Open(true, false);
    progress_.also = [](int h) { PopFreeSession(h); };
    Watch(handle);
    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_EQ(progress_.blockSizes.size(), 1u);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST_F(Store, NotificationWindowIsAttachedAgainAfterwards) {
    LoginScript();
    server.Reply("LIST 7", "-ERR no such message\r\n");
    ScriptMessage(1, 4, "abc\r\n.\r\n");
    int handle = Open();
    HWND window = CreateWindowExA(0, "PopStoreTest", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(PopAttachWindow(handle, window, WM_USER + 25), 0) << PopGetLastError();
    EXPECT_EQ(PopStoreMessage(handle, 7, path_.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    EXPECT_EQ(PopGetAsyncWindow(handle), window);
    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    EXPECT_EQ(PopGetAsyncWindow(handle), window);
    EXPECT_EQ(ReadFile(path_), "abc\r\n");
    Finish(handle);
    DestroyWindow(window);
}

}  // namespace

namespace {

// A status line that is neither "+OK" nor "-ERR": the message may follow it,
// so nothing after it may be read as a reply. The connection is closed.
class RetrieveOddStatus : public MailboxDialog, public ::testing::WithParamInterface<bool> {};

TEST_P(RetrieveOddStatus, ClosesTheConnection) {
    bool headersOnly = GetParam();
    LoginScript();
    server.Reply("LIST 1", "+OK 1 40\r\n")
        .Reply("UIDL 1", "+OK 1 u1\r\n")
        .Reply(headersOnly ? "TOP 1 0" : "RETR 1", "+MAYBE here it comes\r\n+OK not a reply\r\n.\r\n")
        .Silence();
    int handle = Open(true, false);
    DWORD size = 0;
    int result = headersOnly ? PopRetrieveHeaders(handle, 1, &size) : PopRetrieveMessage(handle, 1, &size);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_UNEXPECTED_REPLY);
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0) << "the data's '+OK' taken for a reply";
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    char data[64];
    EXPECT_EQ(PopReadData(handle, data, sizeof data), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received().find("NOOP"), std::string::npos) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Commands, RetrieveOddStatus, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Top" : "Retr"); });

}  // namespace

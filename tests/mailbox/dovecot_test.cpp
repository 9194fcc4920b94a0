// The mailbox operations against a real POP3 server (Dovecot).
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/library_environment.h"
#include "tests/fixtures/test_files.h"

#include "library/popclient.h"
#include "tests/fixtures/session_view.h"
#include "platform/clipboard.h"
#include "platform/memory.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks login, status, retrieval, storing and deletion through the Pop calls against the server
// the fixture runs. Messages() supplies the mailbox, LoggedIn opens a session on it by way of
// Connect, and ReadToEnd drains a retrieved message for comparison. The small messages are
// compared after WithCrLf, which puts a CR before each LF that lacks one: "a\nb" becomes "a\r\nb",
// and an existing CR LF stays as it is.
std::string WithCrLf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

const std::vector<std::string> kMessages = {
    "From: one@example.test\r\nSubject: first\r\n\r\nHello.\r\n",
    "From: Two <two@example.test>\r\nSubject: second\r\n\r\n.dot line\r\n..two dots\r\n.\r\nBye.\r\n",
    // Stored with bare line feeds; the server sends CR LF.
    "From: three@example.test\nSubject: third\n\nline one\n.line two\n",
};

class Dovecot : public DovecotTest {
protected:
    std::vector<std::string> Messages() const override { return kMessages; }
    void SetUp() override {
        StartLibraryForTests();
        DovecotTest::SetUp();
    }
    // The check is an EXPECT because gtest's fatal checks need a void function, so after a failed
    // connect the caller still gets the negative handle.
    int Connect() {
        int handle = PopConnect("127.0.0.1", server().Port(), 10);
        EXPECT_GE(handle, 0) << PopGetLastError();
        return handle;
    }
    int LoggedIn(int method = POP_AUTH_USER) {
        int handle = Connect();
        EXPECT_EQ(PopLogin(handle, method, kDovecotUser, kDovecotPassword), 0)
            << PopGetLastError() << "\n" << server().Log();
        return handle;
    }
    // The process id keeps test processes running side by side apart. Within one process the name
    // stays the same, so the tests remove the file after reading it.
    std::string Path() const {
        return (std::filesystem::temp_directory_path() / ("dovecot-store-" + std::to_string(::getpid()))).string();
    }
};

// Reads up to 300 bytes at a time until PopReadData returns 0. A negative result also ends the
// loop, but fails the check; the text read so far is still returned.
std::string ReadToEnd(int handle) {
    std::string text;
    char buffer[300];
    int r;
    while ((r = PopReadData(handle, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(r));
    EXPECT_EQ(r, 0) << PopGetLastError();
    return text;
}

TEST_F(Dovecot, LoginsAndStatus) {
    int total = 0;
    // Sizes are counted with CR LF line ends, so the third message, stored with five bare line
    // feeds, counts five bytes more than its text in kMessages.
    for (const std::string& m : kMessages) total += static_cast<int>(WithCrLf(m).size());
    for (int method : {POP_AUTH_USER, POP_AUTH_APOP}) {
        int handle = LoggedIn(method);
        int last = 0;
        int size = 0;
        EXPECT_EQ(PopGetMailboxStatus(handle, &last, &size), 3) << "method " << method;
        EXPECT_EQ(last, 3);
        EXPECT_EQ(size, total);
        for (int n = 1; n <= 3; ++n) {
            EXPECT_EQ(PopGetMessageSize(handle, n), static_cast<int>(WithCrLf(kMessages[n - 1]).size())) << n;
            char uid[128];
            EXPECT_GT(PopGetMessageUid(handle, n, uid, sizeof uid), 0) << n;
        }
        EXPECT_EQ(PopGetMessageSize(handle, 4), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
        EXPECT_EQ(PopDisconnect(handle), 0);
    }
}

TEST_F(Dovecot, WrongPasswordIsRefused) {
    int handle = Connect();
    EXPECT_EQ(PopLogin(handle, kDovecotUser, "not-the-password"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_AUTH_FAILED);
    EXPECT_EQ(PopGetMessageCount(handle), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_NOT_LOGGED_IN);
    PopDisconnect(handle);
}

TEST_F(Dovecot, RetrieveHeadersAndStoreAreByteExact) {
    int handle = LoggedIn();
    for (int n = 1; n <= 3; ++n) {
        std::string expected = WithCrLf(kMessages[n - 1]);
        DWORD size = 0;
        ASSERT_EQ(PopRetrieveMessage(handle, n, &size), 0) << PopGetLastError();
        EXPECT_EQ(size, expected.size());
        EXPECT_EQ(ReadToEnd(handle), expected) << n;

        ASSERT_EQ(PopRetrieveHeaders(handle, n, nullptr), 0) << PopGetLastError();
        // The headers include the blank line that ends them: in the first message the search stops
        // at offset 38, so 42 bytes are expected.
        EXPECT_EQ(ReadToEnd(handle), expected.substr(0, expected.find("\r\n\r\n") + 4)) << n;

        std::string path = Path();
        ASSERT_EQ(PopStoreMessage(handle, n, path.c_str()), 0) << PopGetLastError();
        EXPECT_EQ(ReadFile(path), expected) << n;
        std::filesystem::remove(path);
    }
    EXPECT_EQ(PopDisconnect(handle), 0);
}

TEST_F(Dovecot, DeleteResetAndQuitChangeTheMailbox) {
    int handle = LoggedIn();
    // Taken before any deletion, to recognise the one message left after the next login, where it
    // has become number 1.
    int third = PopGetMessageSize(handle, 3);
    EXPECT_EQ(PopDeleteMessage(handle, 1), 0) << PopGetLastError();
    EXPECT_EQ(PopGetMessageCount(handle), 2);
    EXPECT_EQ(PopDeleteMessage(handle, 1), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_MESSAGE);
    EXPECT_EQ(PopRetrieveMessage(handle, 1, nullptr), -1) << "a deleted message is gone";
    // A successful reset returns 1 here, not 0, and message 1 can then be deleted again.
    EXPECT_EQ(PopReset(handle), 1);
    EXPECT_EQ(PopGetMessageCount(handle), 3);
    EXPECT_EQ(PopDeleteMessage(handle, 1), 0);
    EXPECT_EQ(PopDeleteMessage(handle, 2), 0);
    EXPECT_EQ(PopDisconnect(handle), 0);  // "QUIT" carries the deletions out

    handle = LoggedIn();
    int size = 0;
    EXPECT_EQ(PopGetMailboxStatus(handle, nullptr, &size), 1);
    EXPECT_EQ(size, third);
    ASSERT_EQ(PopRetrieveMessage(handle, 1, nullptr), 0);
    EXPECT_EQ(ReadToEnd(handle), WithCrLf(kMessages[2]));
    EXPECT_EQ(PopDisconnect(handle), 0);
}

// A large message whose listed size is exact is read into its first block.
class DovecotLarge : public Dovecot {
protected:
    std::vector<std::string> Messages() const override {
        std::string text = "Subject: large\r\n\r\n";
        for (int i = 0; text.size() < 1024 * 1024; ++i)
            text.append(i % 9 == 0 ? "." : "").append(std::to_string(i)).append(" data\r\n");
        return {text};
    }
};

TEST_F(DovecotLarge, StoreNeverGrowsTheBlock) {
    int handle = LoggedIn();
    std::vector<size_t> sizes;
    PopSetNotifyCallback(
        handle, POP_NOTIFY_PROGRESS,
        [](int h, int, int, void* user) {
            static_cast<std::vector<size_t>*>(user)->push_back(ViewSession(h)->storeSize);
            return 0;
        },
        &sizes);
    // The clipboard form holds the whole text in a block sized from the listing.
    ASSERT_EQ(PopStoreMessage(handle, 1, nullptr), 0) << PopGetLastError();
    std::string expected = Messages()[0];
    ASSERT_TRUE(OpenClipboard(nullptr));
    HGLOBAL text = GetClipboardData(CF_TEXT);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(text)), GlobalSize(text) - 1), expected);
    GlobalUnlock(text);
    CloseClipboard();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), expected.size() / 4096 * 4096 + 8192);
    EXPECT_EQ(sizes.back(), sizes.front()) << "the block grew";
    EXPECT_EQ(PopDisconnect(handle), 0);
}

}  // namespace

// The first exchange with a real server: connect, greeting, commands, data
// and "QUIT" against the private Dovecot.
#include "library/popclient.h"
#include "platform/winsock.h"
#include "tests/fixtures/session_view.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/library_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class DovecotSession : public DovecotTest {
protected:
    // Hides the base class's SetUp, so it must call it as well; the library is started before the
    // server fixture.
    void SetUp() override {
        StartLibraryForTests();
        DovecotTest::SetUp();
    }
};

TEST_F(DovecotSession, ConnectCommandsDataAndQuit) {
    int handle = PopConnect(u"127.0.0.1", server().Port(), 0);
    ASSERT_NE(handle, -1) << PopGetLastError() << "\n" << server().Log();
    EXPECT_EQ(PopGetTimeout(handle), 60);
    char text[512];
    ASSERT_GT(PopGetResultString(handle, text, sizeof text), 0);
    EXPECT_EQ(std::string(text).substr(0, 5), "Dovec") << text;
    std::string timestamp = ViewSession(handle)->apopTimestamp;
    EXPECT_EQ(timestamp.front(), '<');
    EXPECT_EQ(timestamp.back(), '>');
    EXPECT_NE(timestamp.find('@'), std::string::npos);

    EXPECT_EQ(PopSendCommand(handle, "USER", kDovecotUser), 1);
    EXPECT_EQ(PopSendCommand(handle, "PASS", kDovecotPassword), 1) << server().Log();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(PopSendCommand(handle, "RETR", "9"), 0);
    EXPECT_EQ(PopGetLastError(), 0) << "a refusal is no failure of the exchange";

    ASSERT_EQ(PopSendCommand(handle, "RETR", "2"), 1);
    PopSetMultiLine(handle, 1);
    std::string data;
    char buffer[7];
    for (int got; (got = PopReadData(handle, buffer, sizeof buffer)) > 0;) data.append(buffer, static_cast<size_t>(got));
    EXPECT_EQ(PopGetLastError(), 0);
    EXPECT_EQ(data, Messages()[1]);

    EXPECT_EQ(PopFlush(handle), 1);
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_EQ(PopGetSocket(handle), winsock::INVALID_SOCKET);
    // The server saw "QUIT", not a dropped connection.
    EXPECT_TRUE(server().LogHas("Disconnected: Logged out")) << server().Log();
}

}  // namespace

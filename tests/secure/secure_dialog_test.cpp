// The secure channel against the scripted server with an OpenSSL server
// side: how handshake and record bytes arrive, closes, and the bytes that
// must not be taken for protected ones.
#include "tests/secure/secure_support.h"

using namespace std::chrono_literals;

namespace {

class SecureDialog : public SecureTest {};

TEST_F(SecureDialog, StlsThenCommandsOverTheChannel) {
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "+OK begin\r\n").StartTls(Tls()).Reply("NOOP", "+OK fine\r\n").Close();
    server.Start();
    int error = 0;
    int handle = ConnectStls(server, 0, &error);
    ASSERT_NE(handle, -1) << error << "\n" << server.Transcript();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(Result(handle), "fine\r\n");
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

}  // namespace

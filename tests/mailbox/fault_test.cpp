// Submission and store through the fault-injecting socket module: short
// sends and receives still move every byte in order; a failed send fails.
// The module must be the process's socket library, so each test skips when
// another library was bound first (a whole-binary run).
#include "tests/mailbox/mailbox_session.h"
#include "library/data_stream.h"

#include "net/socket_layer.h"
#include "tests/fixtures/fault_socket.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class Faults : public MailboxDialog {
protected:
    void SetUp() override {
        MailboxDialog::SetUp();
        if (!faultsock::StartFaultSockets(control_)) GTEST_SKIP() << "another socket library is bound in this process";
        started_ = true;
        path_ = (std::filesystem::temp_directory_path() / ("fault-" + std::to_string(::getpid()))).string();
    }
    void TearDown() override {
        if (started_) net::SocketCleanup();
        std::filesystem::remove(path_);
    }

    faultsock::FaultSocketControl control_;
    bool started_ = false;
    std::string path_;
};

std::string Text() {
    std::string text;
    for (int i = 0; i < 300; ++i) text += (i % 4 == 0 ? ".dot " : "line ") + std::to_string(i) + "\r\n";
    return text;
}


TEST_F(Faults, ShortSendsDeliverTheWholeMessageInOrder) {
    std::string text = Text();
    server.Send(kGreeting).Reply("XTND XMIT", "+OK\r\n").ExpectBytes(DotStuffed(text) + ".\r\n").Send("+OK\r\n");
    std::ofstream(path_, std::ios::binary) << text;
    int handle = Open(false);
    // Command lines go out whole or not at all; the data after the answer
    // to "XTND XMIT" goes out 7 bytes a send.
    PopSetNotifyCallback(
        handle, POP_NOTIFY_REPLY,
        [](int, int, int, void* control) {
            static_cast<faultsock::FaultSocketControl*>(control)->setSendLimit(7);
            return 0;
        },
        &control_);
    EXPECT_EQ(PopSubmitMessage(handle, path_.c_str()), 0) << PopGetLastError();
    EXPECT_GT(control_.callCount("send"), static_cast<int>(text.size() / 7));
    control_.setSendLimit(0);
    Finish(handle);
}

TEST_F(Faults, FailedSendFailsTheSubmission) {
    server.Send(kGreeting).Reply("XTND XMIT", "+OK\r\n").Silence();
    std::ofstream(path_, std::ios::binary) << Text();
    int handle = Open(false, false);
    // "XTND XMIT" is the first send; the second carries data.
    control_.setFailure("send", 1, -1, winsock::WSAECONNRESET);
    EXPECT_EQ(PopSubmitMessage(handle, path_.c_str()), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_WRITE);
    control_.reset();
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST_F(Faults, ShortReceivesStoreTheWholeMessage) {
    std::string text = Text();
    LoginScript()
        .Reply("LIST 1", "+OK 1 " + std::to_string(text.size()) + "\r\n")
        .Reply("UIDL 1", "+OK 1 u\r\n")
        .Reply("RETR 1", "+OK\r\n" + DotStuffed(text) + ".\r\n");
    int handle = Open();
    control_.setRecvLimit(3);
    EXPECT_EQ(PopStoreMessage(handle, 1, path_.c_str()), 0) << PopGetLastError();
    control_.setRecvLimit(0);
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream stored;
    stored << in.rdbuf();
    EXPECT_EQ(stored.str(), text);
    Finish(handle);
}

// A refill reads what has come without a wait; only an empty socket is
// waited for. Message 1 has arrived whole before it is read; message 2
// comes after a pause, so its reader must wait and still get every byte.
TEST_F(Faults, ArrivedDataIsReadWithoutAWaitAndLateDataIsWaitedFor) {
    std::string text;
    while (text.size() < POP_RECEIVE_BUFFER_SIZE + POP_RECEIVE_BUFFER_SIZE / 4) text += Text();  // more than a read buffer
    std::string wire = DotStuffed(text) + ".\r\n";
    LoginScript()
        .Reply("RETR 1", "+OK\r\n" + wire)
        .Expect("RETR 2")
        .Send("+OK\r\n")
        .Delay(std::chrono::milliseconds(200))
        .Send(wire);
    int handle = Open();
    auto readAll = [&] {
        std::string got;
        char buffer[4096];
        for (int n; (n = PopReadData(handle, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
        return got;
    };
    ASSERT_TRUE(PopSendCommand(handle, "RETR", "1"));
    // The whole of message 1 written (on loopback it is then in our socket).
    ASSERT_TRUE(server.WaitSteps(kLoginSteps + 2)) << server.Transcript();
    control_.reset();
    control_.setRecvLimit(50);
    PopSetMultiLine(handle, 1);
    EXPECT_EQ(readAll(), text);
    EXPECT_EQ(control_.callCount("select"), 0);
    // Many refills (the first buffer came with the reply).
    EXPECT_GT(control_.callCount("recv"), static_cast<int>((wire.size() - POP_RECEIVE_BUFFER_SIZE) / 100));

    ASSERT_TRUE(PopSendCommand(handle, "RETR", "2"));
    control_.reset();
    PopSetMultiLine(handle, 1);
    EXPECT_EQ(readAll(), text);
    EXPECT_GE(control_.callCount("select"), 1);
    Finish(handle);
}

}  // namespace

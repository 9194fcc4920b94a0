// A whole traced session, as the host runs one: the password and the APOP
// digest never reach the trace file, while the rest of the dialog does.
#include "library/popclient.h"
#include "net/socket_layer.h"
#include "tests/fixtures/dialog_server.h"
#include "tests/fixtures/library_environment.h"
#include "tests/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Each test gets its own temporary directory for the trace and its own scripted server, so a trace
// from another session cannot affect the searches.
class SessionTrace : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        char pattern[] = "/tmp/sessiontrace-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        file = directory + "/trace.log";
    }
    // The file goes first, because rmdir removes only an empty directory.
    void TearDown() override {
        ::unlink(file.c_str());
        ::rmdir(directory.c_str());
    }
    std::string directory;
    std::string file;
    DialogServer server;
};

TEST_F(SessionTrace, UserPassSessionTracedWithoutThePassword) {
    // The script pairs each command expected from the client with the answer to it, after the
    // opening greeting.
    server.Send("+OK ready\r\n")
        .Reply("USER tester", "+OK\r\n")
        .Reply("PASS Tr0ub4dor&3", "+OK\r\n")
        .Reply("STAT", "+OK 1 120\r\n")
        .Reply("QUIT", "+OK bye\r\n");
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_GE(handle, 0) << PopGetLastError();
    // Tracing begins after the connection but before the login, so the commands that carry the
    // name and the password are both covered.
    ASSERT_EQ(PopStartTrace(file.c_str(), 0), 1);
    EXPECT_EQ(PopLogin(handle, "tester", "Tr0ub4dor&3"), 0) << PopGetLastError();
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    // The trace is stopped before the file is read and searched.
    PopStopTrace();

    std::string trace = ReadFile(file);
    EXPECT_EQ(trace.find("Tr0ub4dor"), std::string::npos) << trace;
    // These are the character codes of the password's first four characters; a hex dump would give
    // it away even with the text masked.
    EXPECT_EQ(trace.find("54 72 30 75"), std::string::npos) << "the password as hex";
    // An empty trace would pass the two checks above, so these show that the dialog was recorded
    // and that only the argument of PASS was masked.
    EXPECT_NE(trace.find("USER tester"), std::string::npos) << trace;
    EXPECT_NE(trace.find("PASS ***"), std::string::npos);
    EXPECT_NE(trace.find("+OK 1 120"), std::string::npos);
}

TEST_F(SessionTrace, ApopSessionTracedWithoutTheDigest) {
    // The digest of RFC 1939's example.
    server.Send("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n")
        .Reply("APOP mrose c4c9334bac560ecc979e58001b3e22fb", "+OK\r\n")
        .Reply("STAT", "+OK 0 0\r\n")
        .Reply("QUIT", "+OK bye\r\n");
    server.Start();
    // As the control does: its own user of the socket interface first, so
    // tracing can start before the connection.
    winsock::WSADATA data{};
    // Paired with the SocketCleanup below, after the session has ended and the trace has stopped.
    ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
    ASSERT_EQ(PopStartTrace(file.c_str(), 0), 1);
    int handle = PopConnect("127.0.0.1", server.Port(), 5);
    ASSERT_GE(handle, 0) << PopGetLastError();
    // The password is never sent: the digest is computed from the greeting's timestamp and the
    // password, and has to match the command in the script.
    EXPECT_EQ(PopLogin(handle, POP_AUTH_APOP, "mrose", "tanstaaf"), 0) << PopGetLastError();
    EXPECT_EQ(PopDisconnect(handle), 0);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    PopStopTrace();
    net::SocketCleanup();

    std::string trace = ReadFile(file);
    // Tracing started before the connection, so the greeting is in the file as well.
    EXPECT_NE(trace.find("+OK POP3 server"), std::string::npos);
    // Looks for the start of the digest as text, the password itself, and the digest's first four
    // characters as hex codes.
    for (const char* secret : {"c4c9334b", "tanstaaf", "63 34 63 39"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
    // The user name stays readable; only the digest after it is masked.
    EXPECT_NE(trace.find("APOP mrose *****"), std::string::npos) << trace;
}

}  // namespace

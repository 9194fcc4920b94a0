// Tracing through the trace library: one line per call with its result and
// error number, data dumped as hex and text, and no password, new password
// or APOP digest anywhere in the file.
#include "net/socket_layer.h"
#include "tests/net/net_test_support.h"
#include "tests/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace nettest;

namespace {

std::string Hex(const std::string& text) {
    std::string out;
    char byte[4];
    for (unsigned char c : text) {
        std::snprintf(byte, sizeof byte, "%02x ", c);
        out += byte;
    }
    out.pop_back();
    return out;
}

class Trace : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/socktrace-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        file = directory + "/trace.log";
        winsock::WSADATA data{};
        ASSERT_EQ(net::SocketStartup(nullptr, 0x0101, &data), 0);
        pair = Connect();
    }
    void TearDown() override {
        Close(pair);
        net::SocketCleanup();
        for (const char* name : {"/trace.log", "/second.log"}) ::unlink((directory + name).c_str());
        ::rmdir(directory.c_str());
    }
    void Send(const std::string& text) {
        ASSERT_EQ(net::send(pair.client, text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
    }
    std::string directory;
    std::string file;
    Pair pair;
};

TEST_F(Trace, SecretsAreMaskedInSendsAndInWrittenData) {
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 0), 1);
    Send("USER bob\r\n");
    Send("PASS s3cretpw\r\n");
    Send("pass lowersecret\r\n");
    Send("APOP bob c4ca4238a0b923820dcc509a6f75849b\r\n");
    Send("NEWPASS n3wpassword\r\n");
    Send("PA");  // a command split across two sends
    Send("SS splitsecret\r\n");
    // The secure channel's plaintext: a text line, then the bytes with flag 4.
    net::SocketTracePrintf(0, "Decrypted buffer of %ld bytes", 11L);
    net::SocketTraceWrite(4, "+OK partial", 11);  // a line not ended yet
    const char plain[] = "PASS tlssecret\r\n";
    net::SocketTracePrintf(0, "Encrypted buffer of %ld bytes", static_cast<long>(sizeof plain - 1));
    net::SocketTraceWrite(4, plain, sizeof plain - 1);
    net::SocketTracePrintf(0, "Encrypted buffer of %ld bytes", 5L);
    net::SocketTraceWrite(4, "NEWPA", 5);
    net::SocketTracePrintf(0, "Encrypted buffer of %ld bytes", 12L);
    net::SocketTraceWrite(4, "SS tlsnew\r\n", 11);
    EXPECT_EQ(net::SocketTraceStop(), 1);

    std::string trace = ReadFile(file);
    for (const char* secret : {"s3cretpw", "lowersecret", "c4ca4238a0b923820dcc509a6f75849b", "n3wpassword",
                               "splitsecret", "tlssecret", "tlsnew"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
        EXPECT_EQ(trace.find(Hex(std::string(secret).substr(0, 4))), std::string::npos) << secret << " as hex";
    }
    EXPECT_NE(trace.find("USER bob.."), std::string::npos) << trace;
    EXPECT_NE(trace.find("PASS ********.."), std::string::npos);
    EXPECT_NE(trace.find("APOP bob *******"), std::string::npos);  // a dump row holds 16 bytes
    EXPECT_NE(trace.find("NEWPASS ********"), std::string::npos);
    EXPECT_NE(trace.find("Encrypted buffer of 16 bytes"), std::string::npos);
    EXPECT_NE(trace.find(Hex("USER bob")), std::string::npos);
}

// Written plaintext of every session shares its label's stream: a block of
// one session may end inside a line and the next block come from another
// session's command, so a block start is also taken as a line start.
TEST_F(Trace, WrittenBlocksOfTwoSessionsInterleavedStillMaskTheSecret) {
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 0), 1);
    auto written = [](const std::string& block) {
        net::SocketTracePrintf(0, "Encrypted buffer of %ld bytes", static_cast<long>(block.size()));
        net::SocketTraceWrite(4, block.data(), static_cast<int>(block.size()));
    };
    written("body\r\nPA");  // one session's message data, cut inside a line
    written("PASS mixsecret\r\n");  // another session's login
    written("more\r\nAP");
    written("APOP bob 0a1b2c3d4e\r\n");
    written("text\r\nNEWP");
    written("NEWPASS n3wsecret\r\n");
    net::SocketTraceStop();
    std::string trace = ReadFile(file);
    for (const char* secret : {"mixsecret", "0a1b2c3d4e", "n3wsecret"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
        EXPECT_EQ(trace.find(Hex(std::string(secret).substr(0, 4))), std::string::npos) << secret << " as hex";
    }
    EXPECT_NE(trace.find("PASS *********.."), std::string::npos) << trace;
    EXPECT_NE(trace.find("body..PA"), std::string::npos) << trace;
}

TEST_F(Trace, ASecretLineCutAtAnyPointAcrossTwoSendsIsMasked) {
    // The secret's letters occur nowhere else in the trace, so any one of
    // them showing is a leak, however short.
    const std::string lines[] = {"PASS QZXJVKY\r\n", "newpass QZXJVKY\r\n", "APOP bob QZXJVKY\r\n"};
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 0), 1);
    for (const std::string& line : lines) {
        for (size_t cut = 1; cut < line.size(); ++cut) {
            Send(line.substr(0, cut));
            Send(line.substr(cut));
        }
    }
    net::SocketTraceStop();
    std::string trace = ReadFile(file);
    EXPECT_EQ(trace.find_first_of("QZXJVKY"), std::string::npos) << trace;
    EXPECT_NE(trace.find("APOP bob"), std::string::npos);
}

TEST_F(Trace, EmptyDataBlockWritesNoBytes) {
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 0), 1);
    // Plaintext with no terminator: an empty block must not be read as a text.
    std::string plain = "PLAINTXT";
    std::vector<char> block(plain.begin(), plain.end());
    net::SocketTracePrintf(0, "Encrypted buffer of %ld bytes", 0L);
    net::SocketTraceWrite(4, block.data(), 0);
    net::SocketTraceStop();
    EXPECT_EQ(ReadFile(file).find("PLAINTXT"), std::string::npos) << ReadFile(file);
}

TEST_F(Trace, OneLinePerCallWithResultAndErrorNumberLeftAsTheCallLeftIt) {
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 0), 1);
    winsock::u_long on = 1;
    ASSERT_EQ(net::ioctlsocket(pair.client, winsock::WS_FIONBIO, &on), 0);
    char byte;
    EXPECT_EQ(net::recv(pair.client, &byte, 1, 0), -1);
    EXPECT_EQ(net::WSAGetLastError(), winsock::WSAEWOULDBLOCK);
    Send("NOOP\r\n");
    net::SocketTracePrintf(4, "label %d", 7);  // a text, not data, whatever the flags
    net::SocketTraceStop();

    std::string trace = ReadFile(file);
    EXPECT_NE(trace.find("ioctlsocket(" + std::to_string(pair.client) + ", FIONBIO, 1) = 0  error 0"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("recv(" + std::to_string(pair.client)), std::string::npos);
    EXPECT_NE(trace.find(") = -1  error 10035"), std::string::npos);
    EXPECT_NE(trace.find(", 6, 0) = 6  error "), std::string::npos);
    EXPECT_NE(trace.find("NOOP.."), std::string::npos);
    EXPECT_NE(trace.find("] label 7\n"), std::string::npos);

    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Trace, StopsWritingWhenTheLastStartIsStoppedButHooksKeepTheResult) {
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 0), 1);
    ASSERT_EQ(net::SocketTraceStart(nullptr, 0), 1);
    EXPECT_EQ(net::SocketTrace().users.load(), 2);
    EXPECT_EQ(net::SocketTraceStop(), 1);
    Send("still traced\r\n");
    EXPECT_EQ(net::SocketTraceStop(), 1);
    EXPECT_EQ(net::SocketTraceStop(), 0);  // nothing left to stop
    EXPECT_EQ(net::SocketTrace().users.load(), 0);
    ASSERT_NE(net::SocketTrace().TX_send, nullptr);
    Send("not traced\r\n");
    EXPECT_EQ(net::SocketTraceWrite(0, "late", 0), 0);
    std::string trace = ReadFile(file);
    EXPECT_NE(trace.find("still traced"), std::string::npos);
    EXPECT_EQ(trace.find("not traced"), std::string::npos);
    EXPECT_EQ(trace.find("late"), std::string::npos);
}

TEST_F(Trace, FlagsAndFileCanChangeWhileTracing) {
    ASSERT_EQ(net::SocketTraceStart(file.c_str(), 1), 1);  // calls only
    Send("hidden data\r\n");
    EXPECT_EQ(net::SocketSetTraceFlags(0), 1);
    Send("shown data\r\n");
    std::string second = directory + "/second.log";
    EXPECT_EQ(net::SocketSetTraceFile(second.c_str()), 1);
    Send("in the second file\r\n");
    net::SocketTraceStop();
    std::string first = ReadFile(file);
    EXPECT_EQ(first.find("hidden data"), std::string::npos);
    EXPECT_NE(first.find(", 13, 0) = 13"), std::string::npos);
    EXPECT_NE(first.find("shown data"), std::string::npos);
    EXPECT_NE(ReadFile(second).find("in the second fi"), std::string::npos);
}

}  // namespace

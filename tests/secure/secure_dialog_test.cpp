// The secure channel against the scripted server with an OpenSSL server
// side: how handshake and record bytes arrive, closes, the bytes that must
// not be taken for protected ones, the trace, the security information.
#include "tests/secure/secure_support.h"
#include "tests/fixtures/test_files.h"

#include <openssl/ssl.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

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

// The server's handshake bytes come a few at a time: incomplete messages
// make the client read on while keeping what it holds.
struct SplitCase {
    const char* name;
    int version;
    std::size_t segment;
};

class SplitHandshake : public SecureTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitHandshake, ServerBytesInSmallSegments) {
    DialogServer::TlsOptions tls = Tls();
    tls.minVersion = tls.maxVersion = GetParam().version;
    tls.handshakeSegment = GetParam().segment;
    tls.handshakeDelay = 1ms;
    if (std::string why = DialogServer::TlsRuledOut(tls); !why.empty()) GTEST_SKIP() << why;
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "+OK\r\n").StartTls(tls).Reply("NOOP", "+OK split\r\n").Close();
    server.Start();
    int error = 0;
    int handle = ConnectStls(server, 0, &error);
    ASSERT_NE(handle, -1) << error << "\n" << server.Transcript();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(Result(handle), "split\r\n");
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Segments, SplitHandshake,
                         ::testing::Values(SplitCase{"Tls12By7", TLS1_2_VERSION, 7},
                                           SplitCase{"Tls13By3", TLS1_3_VERSION, 3},
                                           SplitCase{"Tls13By500", TLS1_3_VERSION, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// Implicit security: the greeting comes in the segment of the server's last
// handshake message and is read from what the handshake left over.
TEST_F(SecureDialog, GreetingInTheSegmentOfTheLastHandshakeMessage) {
    DialogServer::TlsOptions tls = Tls();
    tls.minVersion = tls.maxVersion = TLS1_2_VERSION;
    tls.holdLastFlight = true;
    if (std::string why = DialogServer::TlsRuledOut(tls); !why.empty()) GTEST_SKIP() << why;
    DialogServer server;
    server.StartTls(tls).Send("+OK implicit <1.2@host>\r\n").Reply("NOOP", "+OK\r\n").Close();
    server.Start();
    int handle = PopConnect("127.0.0.1", server.Port(), 5, POP_OPTION_SECURE | POP_OPTION_IMPLICIT);
    ASSERT_NE(handle, -1) << PopGetLastError() << "\n" << server.Transcript();
    EXPECT_EQ(Result(handle), "implicit <1.2@host>\r\n");
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Two records in one segment: the second reply is opened from what was
// held, without the server sending anything more.
TEST_F(SecureDialog, TwoRecordsInOneSegment) {
    DialogServer server;
    server.Send("+OK ready\r\n")
        .Reply("STLS", "+OK\r\n")
        .StartTls(Tls())
        .Expect("NOOP")
        .SendRecords({"+OK first\r\n", "+OK second\r\n"})
        .Expect("NOOP")
        .Close();
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(Result(handle), "first\r\n");
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(Result(handle), "second\r\n");
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// One record cut over several segments, and a record larger than every
// buffer the reader offers: the data arrives whole and in order.
TEST_F(SecureDialog, SplitRecordAndReadsSmallerThanARecord) {
    std::string body;
    for (int line = 0; body.size() < 12000; ++line) body += "line " + std::to_string(line) + " of the message\r\n";
    DialogServer server;
    server.Send("+OK ready\r\n")
        .Reply("STLS", "+OK\r\n")
        .StartTls(Tls())
        .Expect("NOOP")
        .SendPieces("+OK split\r\n", {1, 4, 9, 20}, 20ms)
        .Reply("RETR 1", "+OK message\r\n" + body + ".\r\n")
        .Close();
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(Result(handle), "split\r\n");
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);
    std::string read;
    char piece[100];
    for (int n; (n = PopReadData(handle, piece, sizeof piece)) > 0;) read.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(read, body);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// A TLS 1.2 server that asks to negotiate again, between replies and in
// the middle of a message: the client answers the request and the bytes
// after it arrive whole and in order.
TEST_F(SecureDialog, RenegotiationBetweenRepliesAndInsideAMessage) {
    DialogServer::TlsOptions tls = Tls();
    tls.minVersion = tls.maxVersion = TLS1_2_VERSION;
    if (std::string why = DialogServer::TlsRuledOut(tls); !why.empty()) GTEST_SKIP() << why;
    std::string first, second;
    for (int line = 0; first.size() < 6000; ++line) first += "early line " + std::to_string(line) + "\r\n";
    for (int line = 0; second.size() < 6000; ++line) second += "late line " + std::to_string(line) + "\r\n";
    DialogServer server;
    server.Send("+OK ready\r\n")
        .Reply("STLS", "+OK\r\n")
        .StartTls(tls)
        .Expect("NOOP")
        .Renegotiate()
        .Send("+OK again\r\n")
        .Reply("RETR 1", "+OK message\r\n" + first)
        .Renegotiate()
        .Send(second + ".\r\n")
        .Reply("NOOP", "+OK after\r\n")
        .Close();
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError() << "\n" << server.Transcript();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1) << PopGetLastError() << "\n" << server.Transcript();
    EXPECT_EQ(Result(handle), "again\r\n");
    ASSERT_EQ(PopSendCommand(handle, "RETR", "1"), 1);
    ASSERT_EQ(PopSetMultiLine(handle, 1), 0);
    std::string read;
    char piece[1000];
    for (int n; (n = PopReadData(handle, piece, sizeof piece)) > 0;) read.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(read, first + second) << PopGetLastError() << "\n" << server.Transcript();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    EXPECT_EQ(Result(handle), "after\r\n");
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    std::string transcript = server.Transcript();
    size_t renegotiations = 0;
    for (size_t at = 0; (at = transcript.find("(tls negotiated again", at)) != std::string::npos; ++at) ++renegotiations;
    EXPECT_EQ(renegotiations, 2u) << transcript;
}

// Data longer than the largest record goes out as several records, and
// every byte arrives in order although the socket takes it in pieces.
TEST_F(SecureDialog, LongWriteGoesOutAsSeveralRecords) {
    std::string data;
    for (int i = 0; data.size() < 600000; ++i) data += std::to_string(i) + " of a long write\r\n";
    DialogServer server;
    server.Send("+OK ready\r\n")
        .Reply("STLS", "+OK\r\n")
        .StartTls(Tls())
        .Delay(300ms)
        .ExpectBytes(data)
        .Reply("NOOP", "+OK\r\n")
        .Close();
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopWrite(handle, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()))
        << PopGetLastError();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript().substr(0, 2000);
}

TEST_F(SecureDialog, CloseNotificationEndsTheReaderWith26717) {
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "+OK\r\n").StartTls(Tls()).Expect("NOOP").CloseNotify().Silence(2s);
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError();
    EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CLOSED);
    PopFreeSession(handle);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

TEST_F(SecureDialog, CloseInTheMiddleOfTheHandshakeFailsWith26782) {
    DialogServer::TlsOptions tls = Tls();
    tls.closeAfter = 40;
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "+OK\r\n").StartTls(tls).Close();
    server.Start();
    int error = 0;
    EXPECT_EQ(ConnectStls(server, 0, &error), -1);
    EXPECT_EQ(error, POP_ERROR_SECURITY_CONTEXT);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

// Bytes after the positive reply arrived unprotected: the connect fails and
// sends nothing more (no handshake, no command).
TEST_F(SecureDialog, BytesAfterTheStlsReplyFailTheConnect) {
    DialogServer server;
    server.Send("+OK ready\r\n").Expect("STLS").Send("+OK begin\r\n+OK injected\r\n").Silence(1s);
    server.Start();
    int error = 0;
    EXPECT_EQ(ConnectStls(server, 0, &error), -1);
    EXPECT_EQ(error, POP_ERROR_SECURITY_CONTEXT);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    EXPECT_EQ(server.Received(), "STLS\r\n");
}

TEST_F(SecureDialog, RefusedStlsFailsWith26782) {
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "-ERR not here\r\n").Silence(1s);
    server.Start();
    int error = 0;
    EXPECT_EQ(ConnectStls(server, 0, &error), -1);
    EXPECT_EQ(error, POP_ERROR_SECURITY_CONTEXT);
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
}

struct RequiredCase {
    const char* name;
    bool storeHoldsCertificate;
    unsigned keyMode;
    int code;  // 0: the connect succeeds
};

class RequiredClientCertificate : public SecureTest, public ::testing::WithParamInterface<RequiredCase> {};

// A server that ends the handshake without a client certificate: the
// store's certificate is sent; none fails the handshake (26782); a key file
// that others may read is refused, and the failure says so (26783).
TEST_P(RequiredClientCertificate, ConnectsOnlyWithAUsableCertificate) {
    if (GetParam().storeHoldsCertificate) certificates_.PersonalStore(GetParam().keyMode);
    OpenPersonalStoreAgain();
    DialogServer::TlsOptions tls = Tls();
    tls.maxVersion = TLS1_2_VERSION;  // the server's verdict comes inside the handshake
    if (std::string why = DialogServer::TlsRuledOut(tls); !why.empty()) GTEST_SKIP() << why;
    tls.clientCa = certificates_.ClientCa();
    tls.requireClientCertificate = true;
    DialogServer server;
    server.Send("+OK ready\r\n").Reply("STLS", "+OK\r\n").StartTls(tls).Reply("NOOP", "+OK\r\n").Close();
    server.Start();
    int error = 0;
    int handle = ConnectStls(server, 0, &error);
    if (GetParam().code == 0) {
        ASSERT_NE(handle, -1) << error << "\n" << server.Transcript();
        EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1);
        PopFreeSession(handle);
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    } else {
        EXPECT_EQ(handle, -1);
        EXPECT_EQ(error, GetParam().code);
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, RequiredClientCertificate,
                         ::testing::Values(RequiredCase{"Matching", true, 0600, 0},
                                           RequiredCase{"None", false, 0600, POP_ERROR_SECURITY_CONTEXT},
                                           RequiredCase{"KeyReadableByOthers", true, 0640, POP_ERROR_CLIENT_CREDENTIALS}),
                         [](const auto& info) { return std::string(info.param.name); });

// The trace shows the plaintext pieces with their counts and masks the
// password in them as in a plain session's trace.
TEST_F(SecureDialog, TraceShowsDecryptedAndEncryptedBuffersWithoutThePassword) {
    std::string file = certificates_.Directory() + "/trace.log";
    DialogServer server;
    server.Send("+OK ready\r\n")
        .Reply("STLS", "+OK\r\n")
        .StartTls(Tls())
        .Reply("USER tester", "+OK\r\n")
        .Reply("PASS Tr0ub4dor&3", "+OK\r\n")
        .Reply("STAT", "+OK 1 120\r\n")
        .Reply("QUIT", "+OK bye\r\n");
    server.Start();
    int handle = ConnectStls(server);
    ASSERT_NE(handle, -1) << PopGetLastError();
    ASSERT_EQ(PopStartTrace(file.c_str(), 0), 1);
    EXPECT_EQ(PopLogin(handle, "tester", "Tr0ub4dor&3"), 0) << PopGetLastError();
    EXPECT_EQ(PopDisconnect(handle), 0);
    PopStopTrace();
    EXPECT_TRUE(server.WaitDone()) << server.Transcript();
    std::string trace = ReadFile(file);
    EXPECT_NE(trace.find("Encrypted buffer of 13 bytes"), std::string::npos) << trace;  // "USER tester\r\n"
    EXPECT_NE(trace.find("Decrypted buffer of 11 bytes"), std::string::npos) << trace;  // "+OK 1 120\r\n"
    EXPECT_NE(trace.find("PASS ***"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Tr0ub4dor"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("54 72 30 75"), std::string::npos) << "the password as hex";
}

}  // namespace

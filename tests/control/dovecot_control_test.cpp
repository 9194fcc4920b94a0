// The control against Dovecot, driven by name as a host would: a person's
// mail work in blocking mode (plain, STLS and implicit TLS, with the
// security properties), and a whole message read from Read events in
// non-blocking mode.
#include "tests/control/control_session.h"
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/fixtures/test_certificates.h"
#include "tests/fixtures/test_files.h"

#include "library/popclient.h"
#include "net/security_info.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

const std::string kFirst = "From: one@example.test\r\nSubject: first\r\n\r\nHello.\r\n";

// Dot lines, long lines and 8-bit bytes, over several TLS records.
std::string Second() {
    std::string text = "From: two@example.test\r\nSubject: second\r\n\r\n";
    // The size is tested before each line, so the text ends with the line that takes it to 30000
    // bytes or more.
    for (int line = 0; text.size() < 30000; ++line) {
        // Every fifth line starts with a dot, which the server has to double on the wire and the
        // library has to strip again.
        text += line % 5 == 0 ? "." : "";
        text += "line " + std::to_string(line) + " \xC3\xA9 ";
        for (int c = 0; c < line % 70; ++c) text += static_cast<char>(33 + (line + c) % 94);
        text += "\r\n";
    }
    return text;
}

class ControlDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so a machine without the
        // server reports a skip and not a failure.
        if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
        ASSERT_TRUE(certificates_.Make()) << certificates_.Why();
        certificates_.Trust();
        ::setenv("POPCLIENT_CERTIFICATE_STORE", (certificates_.Directory() + "/empty-store").c_str(), 1);
        // The second listener needs a port known in advance, because it goes into the
        // configuration and tests connect to it later.
        implicitPort_ = DovecotServer::FreePort();
        TestKeyPair pair = certificates_.Server("good");
        // TLS starts at once on the extra listener, while the server's usual port begins in plain
        // text and can be upgraded with STLS. All of it is added before Start.
        server_.AddConfig("ssl = yes\nssl_cert = <" + pair.certificate + "\nssl_key = <" + pair.key +
                          "\nssl_min_protocol = TLSv1.2\nservice pop3-login {\n  inet_listener pop3s {\n"
                          "    address = 127.0.0.1\n    port = " +
                          std::to_string(implicitPort_) + "\n    ssl = yes\n  }\n}\n");
        // The order given here fixes the message numbers: kFirst is 1 and Second() is 2.
        ASSERT_TRUE(server_.Start({kFirst, Second()})) << server_.Why();
    }

    void PointAtServer(ControlHost& host, int port) {
        host.Put("HostAddress", Text("127.0.0.1"));
        // Ports above 32767 become negative in a short but keep their 16 bits, such as 40000 as
        // -25536.
        host.Put("RemotePort", Short(static_cast<short>(port)));
        host.Put("Username", Text(kDovecotUser));
        host.Put("Password", Text(kDovecotPassword));
        host.Put("Timeout", Short(20));
    }

    // Members are destroyed in reverse order, so the server goes before the certificates its
    // configuration names.
    TestCertificates certificates_;
    DovecotServer server_;
    int implicitPort_ = 0;
};

// Reads until Read returns 0. A negative count ends the loop too, but fails the test and shows
// LastError, so an error is not taken for the end.
std::string ReadText(ControlHost& host) {
    std::string text;
    for (;;) {
        TextReference buffer;
        short n = Result(host.Call("Read", {buffer.Argument(), Short(1000)}));
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "LastError " << host.GetNumber("LastError");
            return text;
        }
        text += buffer.Narrow();
    }
}

std::string ReadByteArrays(ControlHost& host) {
    Value array;
    array.vt = VT_ARRAY | VT_UI1;
    array.parray = SafeArrayCreateVector(VT_UI1, 0, 777);
    std::string bytes;
    for (;;) {
        // The same array serves every call, so the bytes past n may be left from an earlier block;
        // just the first n are appended.
        short n = Result(host.CallShared("ReadBytes", {array}));
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            return bytes;
        }
        void* data = nullptr;
        SafeArrayAccessData(array.parray, &data);
        bytes.append(static_cast<const char*>(data), static_cast<size_t>(n));
        SafeArrayUnaccessData(array.parray);
    }
}

struct Channel {
    const char* name;
    bool secure;
    bool implicit;
};

TEST_F(ControlDovecot, APersonsMailWorkInBlockingModeOverEachChannel) {
    const std::string second = Second();
    // The channels share one mailbox, so each round must leave both messages in place for the
    // next.
    for (const Channel& channel : {Channel{"plain", false, false}, Channel{"STLS", true, false},
                                   Channel{"implicit TLS", true, true}}) {
        SCOPED_TRACE(channel.name);
        ControlHost host;
        PointAtServer(host, channel.implicit ? implicitPort_ : server_.Port());
        host.Put("Secure", Bool(channel.secure));
        if (channel.implicit) host.Put("SecurityOptions", Long(POP_OPTION_IMPLICIT));
        EXPECT_EQ(host.GetNumber("State"), 0);
        ASSERT_EQ(Result(host.Call("Connect")), 0) << server_.Log();
        EXPECT_EQ(host.GetNumber("State"), 1);
        EXPECT_TRUE(host.GetBool("Connected"));
        EXPECT_TRUE(host.sink.events.empty()) << "no Connect event in blocking mode";

        // The security properties, from the description read at login.
        if (channel.secure) {
            EXPECT_EQ(host.GetNumber("SecureProtocol"), static_cast<int32_t>(pop3sProtocolTLS13));
            EXPECT_GT(host.GetNumber("CipherStrength"), 0);
            EXPECT_EQ(host.GetNumber("CertificateStatus"), static_cast<int32_t>(pop3sCertificateValid));
            EXPECT_NE(host.GetText("CertificateIssuer"), "");
            EXPECT_NE(host.GetText("CertificateSubject").find("localhost"), std::string::npos)
                << host.GetText("CertificateSubject");
            // Made today: the year shows in full, as the locale writes dates.
            std::time_t now = std::time(nullptr);
            std::tm utc{};
            gmtime_r(&now, &utc);
            std::string year = std::to_string(utc.tm_year + 1900);
            EXPECT_NE(host.GetText("CertificateIssued").find(year), std::string::npos)
                << host.GetText("CertificateIssued");
            EXPECT_NE(host.GetText("CertificateExpires"), "");
        } else {
            EXPECT_EQ(host.GetNumber("SecureProtocol"), 0);
            EXPECT_EQ(host.GetText("CertificateIssued"), "");
        }

        EXPECT_EQ(host.GetNumber("MessageCount"), 2);
        EXPECT_EQ(host.GetNumber("Message"), 1);
        EXPECT_EQ(host.GetNumber("MessageSize"), static_cast<int32_t>(kFirst.size()));
        std::string firstId = host.GetText("MessageID");
        EXPECT_NE(firstId, "");
        // Both texts already use CR LF line ends, so the server's octet counts equal the string
        // sizes.
        EXPECT_EQ(host.GetNumber("MailboxSize"), static_cast<int32_t>(kFirst.size() + second.size()));

        ASSERT_EQ(Result(host.Call("GetHeader", {Short(2)})), 0);
        EXPECT_EQ(ReadText(host), "From: two@example.test\r\nSubject: second\r\n\r\n");
        EXPECT_EQ(host.GetNumber("State"), 1);

        ASSERT_EQ(Result(host.Call("GetMessage", {Short(1)})), 0);
        EXPECT_EQ(ReadText(host), kFirst) << "Read, line by line";
        // Second() holds the bytes C3 A9, which lose their top bit unless Binary is on.
        host.Put("Binary", Bool(true));
        host.Put("LineBreak", Bool(false));
        ASSERT_EQ(Result(host.Call("GetMessage", {Short(2)})), 0);
        EXPECT_TRUE(ReadByteArrays(host) == second) << "ReadBytes, byte for byte";
        EXPECT_NE(host.GetText("MessageID"), firstId);

        std::string file = testing::TempDir() + "control-dovecot-" + std::to_string(getpid()) + ".eml";
        host.sink.events.clear();
        ASSERT_EQ(Result(host.Call("StoreMessage", {Short(2), Text(file)})), 0);
        EXPECT_TRUE(ReadFile(file) == second) << "stored byte for byte";
        ASSERT_FALSE(host.sink.events.empty());
        for (const Event& e : host.sink.events) EXPECT_EQ(e.id, 6) << "only Progress";
        EXPECT_EQ(host.sink.events.back().arguments,
                  (std::vector<std::string>{std::to_string(second.size()), std::to_string(second.size()), "100"}));
        std::remove(file.c_str());

        ASSERT_EQ(Result(host.Call("DeleteMessage", {Short(1)})), 0);
        EXPECT_EQ(host.GetNumber("MessageCount"), 1);
        // Without it Disconnect would send QUIT with the deletion pending, and the next channel
        // would find one message.
        EXPECT_EQ(Result(host.Call("Reset")), 0);
        EXPECT_EQ(host.GetNumber("MessageCount"), 2) << "the deletion taken back";
        ASSERT_EQ(Result(host.Call("Disconnect")), 0);
        EXPECT_EQ(host.GetNumber("State"), 0);
        EXPECT_FALSE(host.GetBool("Connected"));
        EXPECT_EQ(host.GetNumber("SecureProtocol"), 0) << "no session, no security";
    }
}

TEST_F(ControlDovecot, ANonBlockingHostReadsAWholeMessageFromReadEvents) {
    const std::string second = Second();
    ControlHost host;
    PointAtServer(host, server_.Port());
    host.Put("Blocking", Bool(false));
    host.Put("Binary", Bool(true));
    bool connected = false;
    bool reading = false;
    bool done = false;
    std::string text;
    // All reading happens inside the event handler; the test body just pumps messages until one of
    // the flags changes.
    host.sink.onEvent = [&](const Event& e, DISPPARAMS* params) {
        if (e.id == 1) connected = true;
        // Read events may also come for the login's replies, so they are ignored until the
        // retrieval has been asked for.
        if (e.id != 4 || !reading || done) return;
        short length = *params->rgvarg[0].piVal;
        if (length <= 0) return;  // an announcement the data has overtaken
        Value array;
        array.vt = VT_ARRAY | VT_UI1;
        array.parray = SafeArrayCreateVector(VT_UI1, 0, 4096);
        // Asks for the announced length, but no more than the 4096 bytes of the array fit; the
        // rest is left for a later event.
        short n = Result(host.CallShared("ReadBytes", {array, Short(length)}));
        if (n > 0) {
            void* data = nullptr;
            SafeArrayAccessData(array.parray, &data);
            text.append(static_cast<const char*>(data), static_cast<size_t>(n));
            SafeArrayUnaccessData(array.parray);
        }
        // Zero marks the end of the message. A negative count leaves done false, so the test fails
        // here and again when the pump times out.
        if (n == 0) done = true;
        EXPECT_GE(n, 0) << "LastError " << host.GetNumber("LastError");
    };
    ASSERT_EQ(Result(host.Call("Connect")), 0);
    // State 2 lasts until the login is over; the message count can be read after that.
    EXPECT_EQ(host.GetNumber("State"), 2);
    ASSERT_TRUE(PumpUntil([&] { return connected; }, 20000)) << server_.Log();
    EXPECT_EQ(host.GetNumber("State"), 1);
    EXPECT_EQ(host.GetNumber("MessageCount"), 2);
    // Set before the call, because Read events may fire as soon as the retrieval is under way.
    reading = true;
    ASSERT_EQ(Result(host.Call("GetMessage", {Short(2)})), 0);
    ASSERT_TRUE(PumpUntil([&] { return done; }, 20000)) << text.size() << " bytes so far";
    EXPECT_TRUE(text == second) << "the whole message, byte for byte (" << text.size() << " of " << second.size()
                                << ")";
    EXPECT_EQ(Result(host.Call("Disconnect")), 0);
}

}  // namespace

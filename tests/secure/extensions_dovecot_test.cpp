// The project's extensions against Dovecot: capabilities before and after
// STLS, the response code of a locked mailbox, SASL PLAIN.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/secure/secure_support.h"

#include <string>

namespace {

// Runs the client library against a real Dovecot server, with a fresh fixture and server for each
// test. Start writes the configuration and fills the mailbox with one message; the tests then open
// sessions by handle, with or without POP_OPTION_SECURE, and judge them by return values,
// PopGetLastError and the helpers Capabilities and Code. Order matters in the locking test, where
// the first session must stay logged in while the second is refused.
class ExtensionsDovecot : public SecureDovecotTest {
protected:
    // Dovecot with STLS on its port; extra configuration lines after it.
    bool Start(const std::string& extra = "") {
        // Port 0 turns off Dovecot's separate listener for implicit TLS, so a secured channel
        // comes about through STLS.
        server_.AddConfig(TlsConfig("good") +
                          "service pop3-login {\n  inet_listener pop3s {\n    port = 0\n  }\n}\n" + extra);
        bool started = server_.Start({"From: a@example.test\r\nSubject: small\r\n\r\nHello.\r\n"});
        // The reason is recorded here; the false result lets the caller's ASSERT_TRUE end the
        // test.
        if (!started) ADD_FAILURE() << server_.Why();
        return started;
    }

    static std::string Capabilities(int handle) {
        char list[2048] = {};
        int length = PopGetCapabilities(handle, list, sizeof list);
        // A failure becomes text with the error number, so it shows in the output of the checks
        // that print the list.
        return length < 0 ? "(failed " + std::to_string(PopGetLastError()) + ")" : std::string(list);
    }

    static std::string Code(int handle) {
        char code[32] = {};
        // An empty string stands for a reply without a code, so a failed call needs other text, or
        // the check for "" would accept it.
        return PopGetResponseCode(handle, code, sizeof code) < 0 ? "(failed)" : std::string(code);
    }

    DovecotServer server_;
};

TEST_F(ExtensionsDovecot, CapabilitiesBeforeAndAfterStls) {
    // Over plain text the server offers STLS, on the secured channel not.
    ASSERT_TRUE(Start());
    int plain = PopConnect("127.0.0.1", server_.Port(), 10);
    ASSERT_NE(plain, -1) << PopGetLastError();
    std::string before = Capabilities(plain);
    EXPECT_EQ(PopHasCapability(plain, "STLS"), 1) << before;
    EXPECT_EQ(PopHasCapability(plain, "RESP-CODES"), 1) << before;
    PopDisconnect(plain);

    int secured = PopConnect("127.0.0.1", server_.Port(), 10, POP_OPTION_SECURE);
    ASSERT_NE(secured, -1) << PopGetLastError() << "\n" << server_.Log();
    std::string after = Capabilities(secured);
    EXPECT_EQ(PopHasCapability(secured, "STLS"), 0) << after;
    EXPECT_EQ(PopHasCapability(secured, "SASL PLAIN"), 1) << after;
    EXPECT_EQ(PopHasCapability(secured, "USER"), 1) << after;
    EXPECT_NE(before, after);
    PopDisconnect(secured);
}

TEST_F(ExtensionsDovecot, ASecondLoginToALockedMailboxIsInUse) {
    // With this setting Dovecot keeps the mailbox locked for the whole session, which is what the
    // second login runs into.
    ASSERT_TRUE(Start("pop3_lock_session = yes\n"));
    int first = PopConnect("127.0.0.1", server_.Port(), 10);
    ASSERT_NE(first, -1) << PopGetLastError();
    ASSERT_EQ(PopLogin(first, kDovecotUser, kDovecotPassword), 0) << PopGetLastError() << "\n" << server_.Log();
    EXPECT_EQ(Code(first), "");

    // The server waits about ten seconds for the lock before it refuses.
    int second = PopConnect("127.0.0.1", server_.Port(), 60);
    ASSERT_NE(second, -1) << PopGetLastError();
    // The 60 second time-out given above outlasts the server's wait for the lock, so the refusal
    // can arrive before the client gives up.
    EXPECT_EQ(PopLogin(second, kDovecotUser, kDovecotPassword), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_AUTH_FAILED);
    EXPECT_EQ(Code(second), POP_RESPONSE_IN_USE) << Result(second) << server_.Log();
    PopFreeSession(second);

    // A wrong password is a different refusal.
    int third = PopConnect("127.0.0.1", server_.Port(), 10);
    ASSERT_NE(third, -1) << PopGetLastError();
    EXPECT_EQ(PopLogin(third, kDovecotUser, "wrong"), -1);
    EXPECT_NE(Code(third), POP_RESPONSE_IN_USE);
    PopFreeSession(third);
    // Left open until here so that the mailbox stays locked during the second login.
    PopDisconnect(first);
}

TEST_F(ExtensionsDovecot, SaslPlainOverStlsAndNotOverPlainTextUnlessAllowed) {
    ASSERT_TRUE(Start());
    int secured = PopConnect("127.0.0.1", server_.Port(), 10, POP_OPTION_SECURE);
    ASSERT_NE(secured, -1) << PopGetLastError() << "\n" << server_.Log();
    ASSERT_EQ(PopLogin(secured, POP_AUTH_SASL_PLAIN, kDovecotUser, kDovecotPassword), 0)
        << PopGetLastError() << "\n" << server_.Log();
    EXPECT_EQ(PopGetMessageCount(secured), 1);
    // A successful login alone would not show which mechanism was used; the server's log does.
    EXPECT_TRUE(server_.LogHas("method=PLAIN")) << server_.Log();
    PopDisconnect(secured);

    secured = PopConnect("127.0.0.1", server_.Port(), 10, POP_OPTION_SECURE);
    ASSERT_NE(secured, -1) << PopGetLastError();
    EXPECT_EQ(PopLogin(secured, POP_AUTH_SASL_PLAIN, kDovecotUser, "wrong"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_AUTH_FAILED);
    EXPECT_EQ(Code(secured), POP_RESPONSE_AUTH);
    // The session is in step after the refusal: USER and PASS still work.
    EXPECT_EQ(PopLogin(secured, kDovecotUser, kDovecotPassword), 0) << PopGetLastError();
    PopDisconnect(secured);

    int plain = PopConnect("127.0.0.1", server_.Port(), 10);
    ASSERT_NE(plain, -1) << PopGetLastError();
    EXPECT_EQ(PopLogin(plain, POP_AUTH_SASL_PLAIN, kDovecotUser, kDovecotPassword), -1);
    // A security error, not a failed login: on a plain connection this mechanism needs explicit
    // permission. The same session then logs in once POP_AUTH_ALLOW_UNSECURED is added, so the
    // refusal has not used it up.
    EXPECT_EQ(PopGetLastError(), POP_ERROR_SECURITY_CONTEXT);
    EXPECT_EQ(PopLogin(plain, POP_AUTH_SASL_PLAIN | POP_AUTH_ALLOW_UNSECURED, kDovecotUser, kDovecotPassword), 0)
        << PopGetLastError() << "\n" << server_.Log();
    EXPECT_EQ(PopGetMessageCount(plain), 1);
    PopDisconnect(plain);
}

}  // namespace

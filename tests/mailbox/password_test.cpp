// PopChangePassword against a scripted password service on the POP3
// server's own address. The service port is fixed ("poppass" in the service
// database, else 106), so each test takes its own loopback address, and the
// tests need the right to listen on that port.
#include "tests/mailbox/mailbox_session.h"
#include "tests/fixtures/event_loop.h"

#include "platform/window.h"
#include "tests/fixtures/password_service.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Runs two scripted servers on one address: the POP3 server, and on request the password service.
// A test scripts Service() first, then calls Open(), which starts both, and ends with Finish(). A
// service first asked for after Open() would not be started.
class Password : public ::testing::Test {
protected:
    void SetUp() override {
        StartLibraryForTests();
        // One address per test, from the test's name, so parallel tests
        // never share the fixed port.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        size_t hash = std::hash<std::string>{}(std::string(info->test_suite_name()) + "." + info->name());
        address_ = "127." + std::to_string(1 + hash % 250) + "." + std::to_string(hash / 250 % 256) + "." +
                   std::to_string(1 + hash / 64000 % 254);
        // The skip leaves SetUp before any server exists, and the test body does not run then.
        if (!CanListen(address_, PasswordServicePort()))
            GTEST_SKIP() << "cannot listen on " << address_ << ":" << PasswordServicePort() << " (needs root)";
        pop3_ = std::make_unique<DialogServer>(address_.c_str(), 0);
        pop3_->Send(kGreeting);
    }

    // The service, when the test has one.
    DialogServer& Service() {
        // Built on the first call only, so later calls add to the same script. In a test that
        // never calls this, service_ stays null and nothing listens on the service port.
        if (!service_) service_ = std::make_unique<DialogServer>(address_.c_str(), PasswordServicePort());
        return *service_;
    }

    // The two replies scripted here are the ones Finish() uses up. There is no login, so the
    // greeting is the last POP3 reply while a test changes the password.
    int Open() {
        pop3_->Reply("NOOP", "+OK\r\n").Reply("QUIT", "+OK\r\n");
        pop3_->Start();
        if (service_) service_->Start();
        int handle = PopConnect(address_.c_str(), pop3_->Port(), 5);
        EXPECT_GE(handle, 0) << PopGetLastError();
        return handle;
    }

    // The POP3 session is still in step, and each script ran whole.
    void Finish(int handle) {
        // The script holds exactly one "NOOP", so a password command sent to the POP3 server by
        // mistake, or a reply left unread, would show up here.
        EXPECT_EQ(PopSendCommand(handle, "NOOP", nullptr), 1) << PopGetLastError();
        EXPECT_EQ(PopDisconnect(handle), 0);
        EXPECT_TRUE(pop3_->WaitDone()) << pop3_->Transcript();
        if (service_) {
            EXPECT_TRUE(service_->WaitDone()) << service_->Transcript();
        }
    }

    std::string address_;
    std::unique_ptr<DialogServer> pop3_;
    std::unique_ptr<DialogServer> service_;
};

// The 300 after "USER" is what calls for "PASS"; the 200 answers let the dialog go on to the next
// step.
TEST_F(Password, PasswordWantedAfterTheUserName) {
    Service()
        .Send("200 poppassd ready\r\n")
        .Reply("USER ann", "300 your password please\r\n")
        .Reply("PASS old-secret", "200 ann's password is correct\r\n")
        .Reply("NEWPASS new-secret", "200 password changed\r\n")
        .Close();
    int handle = Open();
    // An arbitrary marker, set just before the call so that any change to the last error can be
    // seen.
    PopSetLastError(12345);
    EXPECT_EQ(PopChangePassword(handle, "ann", "old-secret", "new-secret"), 1) << PopGetLastError();
    EXPECT_EQ(PopGetLastError(), 12345) << "a success leaves the last error as it was";
    Finish(handle);
}

// The 250 after "USER" means that the old password is never sent. The case also covers blanks
// before the code and the UTF-16 overload, whose U+00E9 must reach the service as the two UTF-8
// bytes C3 A9.
TEST_F(Password, NoPasswordWantedGoesStraightToTheNewOne) {
    Service()
        .Send("  200 hello\r\n")
        .Reply("USER ann", "250 no password needed\r\n")
        .Reply("NEWPASS n\xc3\xa9w", "200 done\r\n")
        .Close();
    int handle = Open();
    EXPECT_EQ(PopChangePassword(handle, u"ann", u"old", u"n\u00e9w"), 1) << PopGetLastError();
    Finish(handle);
}

// A null reply ends the script at that step: with userReply null, the greeting alone must make the
// call fail.
struct CodeCase {
    const char* name;
    const char* greeting;
    const char* userReply;
    const char* passReply;  // null: the dialog ends before "PASS"
};

class PasswordCodes : public Password, public ::testing::WithParamInterface<CodeCase> {};

// The same code can be right at one step and wrong at another: 300 is welcome after "USER" but
// fails as a greeting and after "PASS". Each of these failures gives 0 and the same error code.
TEST_P(PasswordCodes, OutsideTheAcceptedRangeFails) {
    const CodeCase& c = GetParam();
    DialogServer& service = Service();
    service.Send(c.greeting);
    if (c.userReply) service.Reply("USER ann", c.userReply);
    if (c.passReply) service.Reply("PASS old", c.passReply);
    service.Silence();
    int handle = Open();
    EXPECT_EQ(PopChangePassword(handle, "ann", "old", "new"), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CHANGE_PASSWORD);
    Finish(handle);
}

// HugeCode is 4294967296 + 200, so a 32-bit number would wrap to 200 and pass for a good greeting.
INSTANTIATE_TEST_SUITE_P(Cases, PasswordCodes,
                         ::testing::Values(CodeCase{"GreetingWants", "300 what?\r\n", nullptr, nullptr},
                                           CodeCase{"GreetingRefuses", "500 go away\r\n", nullptr, nullptr},
                                           CodeCase{"NoNumber", "hello\r\n", nullptr, nullptr},
                                           CodeCase{"UserRefused", "200 hi\r\n", "500 no such user\r\n", nullptr},
                                           CodeCase{"PassAnsweredWithThreeHundred", "200 hi\r\n", "300 pw\r\n",
                                                    "300 again\r\n"},
                                           CodeCase{"PassRefused", "200 hi\r\n", "300 pw\r\n", "500 wrong\r\n"},
                                           // Only digits make a code: no sign, and no value that
                                           // wraps into the range.
                                           CodeCase{"NegativeCode", "-250 hi\r\n", nullptr, nullptr},
                                           CodeCase{"SignedCode", "+200 hi\r\n", nullptr, nullptr},
                                           CodeCase{"HugeCode", "4294967496 hi\r\n", nullptr, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Password, RefusedBeforeAnyConnection) {
    int handle = Open();
    // 8 + 249 + 2 + 1 = 260 fits exactly, and one letter more does not. The user name is held to
    // the same 249, although "USER " is three characters shorter than "NEWPASS ".
    std::string longest(249, 'p');  // "NEWPASS ", 249, CR LF and the zero: 260
    std::string tooLong(250, 'p');
    struct Case {
        const char* name;
        const char* user;
        const char* oldPassword;
        const char* newPassword;
    } cases[] = {
        {"same passwords", "ann", "same", "same"},
        {"missing user", nullptr, "a", "b"},
        {"empty old", "ann", "", "b"},
        {"empty new", "ann", "a", ""},
        {"line break in user", "ann\r\nNEWPASS x", "a", "b"},
        {"line feed in new password", "ann", "a", "b\nc"},
        {"new password too long", "ann", "a", tooLong.c_str()},
        {"user too long", tooLong.c_str(), "a", "b"},
    };
    // These cases must fail on the parameters alone. Since no service listens, a call that got as
    // far as connecting would report POP_ERROR_CHANGE_PASSWORD instead.
    for (const Case& c : cases) {
        EXPECT_EQ(PopChangePassword(handle, c.user, c.oldPassword, c.newPassword), 0) << c.name;
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER) << c.name;
    }
    // Nothing listens for the service: the longest texts that fit get as
    // far as the connection, which is refused.
    EXPECT_EQ(PopChangePassword(handle, longest.c_str(), "a", longest.c_str()), 0);
    // This code, in place of the invalid parameter one, shows that both 249-letter texts passed
    // the length check.
    EXPECT_EQ(PopGetLastError(), POP_ERROR_CHANGE_PASSWORD);
    EXPECT_EQ(PopChangePassword(handle + 1000, "ann", "a", "b"), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_HANDLE);
    // Marks the session as in the middle of multi-line data, which makes it busy. The mark is
    // taken off again before Finish(), whose "NOOP" needs a free session.
    PopSetMultiLine(handle, 1);
    EXPECT_EQ(PopChangePassword(handle, "ann", "a", "b"), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    PopSetMultiLine(handle, 0);
    Finish(handle);
}

class PasswordNoLimit : public Password, public ::testing::WithParamInterface<int> {};

// A timeout of 0 or -1 means no limit, not an immediate end. The service is slow twice, before its
// greeting and before its last reply, so both waits are covered.
TEST_P(PasswordNoLimit, ZeroOrNegativeTimeoutWaitsForASlowService) {
    Service()
        .Delay(std::chrono::milliseconds(300))
        .Send("200 ready\r\n")
        .Reply("USER ann", "250 no password needed\r\n")
        .Expect("NEWPASS new")
        .Delay(std::chrono::milliseconds(300))
        .Send("200 done\r\n")
        .Close();
    int handle = Open();
    // Set only after Open(), so the POP3 connection itself is still made with its own limit of 5.
    PopSetTimeout(handle, GetParam());
    EXPECT_EQ(PopChangePassword(handle, "ann", "old", "new"), 1) << PopGetLastError();
    Finish(handle);
}

// The names are spelled out because a test name may not contain the minus sign of -1.
INSTANTIATE_TEST_SUITE_P(Timeouts, PasswordNoLimit, ::testing::Values(0, -1),
                         [](const auto& info) { return info.param == 0 ? std::string("Zero") : std::string("Negative"); });

// A service that says nothing gives the timeout code, unlike one that refuses or cannot be
// reached, which gives POP_ERROR_CHANGE_PASSWORD.
TEST_F(Password, SilentServiceTimesOut) {
    Service().Silence(std::chrono::milliseconds(5000));
    int handle = Open();
    PopSetTimeout(handle, 1);
    EXPECT_EQ(PopChangePassword(handle, "ann", "old", "new"), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
    Finish(handle);
}

// A service that stops in the middle of a line times out too, instead of
// holding the call for ever.
TEST_F(Password, ServiceStoppingMidLineTimesOut) {
    // The last reply already shows its code, 300, but has no line end, so it must not be acted on.
    Service().Send("200 poppass ready\r\n").Reply("USER ann", "300 your pass").Silence(std::chrono::milliseconds(5000));
    int handle = Open();
    PopSetTimeout(handle, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PopChangePassword(handle, "ann", "old", "new"), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
    // The bound lies below the 5000 ms of silence, so the call must have ended by its own timeout
    // and not because the service's script ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    Finish(handle);
}

}  // namespace

namespace {

// While the service is awaited the session is busy, but owes no reply: a
// handler gets the last reply at once and its command is refused.
TEST_F(Password, HandlerDuringTheServiceWaitReadsTheLastReply) {
    Service()
        .Delay(std::chrono::milliseconds(300))
        .Send("200 ready\r\n")
        .Reply("USER ann", "250 go on\r\n")
        .Reply("NEWPASS new", "200 done\r\n")
        .Close();
    int waitingHandle = Open();
    std::string handlerText;
    int handlerCommand = -1;
    int handlerError = -1;
    HandlerWindow asker([&](UINT message, WPARAM, LPARAM) {
        if (message == WM_USER + 11) {
            PopSetLastError(4242);
            char text[128];
            int length = PopGetResultString(waitingHandle, text, sizeof text);
            handlerText = length < 0 ? "(failed)" : std::string(text, static_cast<size_t>(length));
            handlerError = PopGetLastError();
            handlerCommand = PopSendCommand(waitingHandle, "NOOP", nullptr);
        }
    });
    HWND window = asker.Handle();
    ASSERT_NE(window, nullptr);
    PostMessageA(window, WM_USER + 11, 0, 0);
    EXPECT_EQ(PopChangePassword(waitingHandle, "ann", "old", "new"), 1) << PopGetLastError();
    EXPECT_EQ(handlerText, std::string(kGreeting + 4)) << "the greeting's text, at once";
    EXPECT_EQ(handlerError, 4242);
    EXPECT_EQ(handlerCommand, 0);
    Finish(waitingHandle);
}

}  // namespace

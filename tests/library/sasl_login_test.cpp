// SASL login (PLAIN, XOAUTH2) against scripted servers: the transcripts,
// the refusal over an unprotected channel, challenges, and a trace that
// holds no credential.
#include "library/popclient.h"
#include "library/sasl_login.h"
#include "tests/fixtures/test_files.h"
#include "tests/library/scripted_session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string Base64(const std::string& bytes) {
    std::string out;
    PopBase64Encode(bytes, out);
    return out;
}

TEST(Base64, EncodesTheRfcVectors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) EXPECT_EQ(Base64(c.in), c.out) << c.in;
    // The explicit length is needed because a plain literal would end at its first null. Bytes 00
    // 75 00 fill one group, "AHUA"; the lone 70 left over becomes "cA==".
    EXPECT_EQ(Base64(std::string("\0u\0p", 4)), "AHUAcA==");
    // Bytes above 0x7F must be treated as unsigned, or sign extension would spoil the neighbouring
    // bits. FF FE FD splits into the values 63, 63, 59 and 61, which are "/", "/", "7" and "9".
    EXPECT_EQ(Base64("\xff\xfe\xfd"), "//79");
}

// A PLAIN response is an authorization identity, a null, the user, a null and the password. The
// identity is left empty here, hence the leading null.
const std::string kPlainResponse = Base64(std::string("\0u\0p", 4));
std::string XOAuth2(const std::string& user, const std::string& token) {
    // Byte 1 ends each field and a second one ends the whole. The octal escape in "\1auth" stops
    // by itself, as "a" is no octal digit; text starting with a digit from 0 to 7 would be
    // swallowed into it.
    return Base64("user=" + user + "\1auth=Bearer " + token + "\1\1");
}

class SaslLogin : public ScriptedSession {
protected:
    // The buffer is zeroed first, so a failed read also comes back as "". An expected "" therefore
    // does not tell the two apart.
    std::string Code() {
        char code[32] = {};
        PopGetResponseCode(handle_, code, sizeof code);
        return code;
    }
};

TEST_F(SaslLogin, RefusedOverPlainTextUnlessAllowedAndSendsNothing) {
    server_.Send("+OK ready\r\n").Reply("NOOP", "+OK\r\n");
    ASSERT_NE(Connect(), -1);
    // Without the allowance flag both methods must fail before a byte is sent, since base64 hides
    // nothing from a listener.
    for (int method : {POP_AUTH_SASL_PLAIN, POP_AUTH_SASL_XOAUTH2}) {
        EXPECT_EQ(PopLogin(handle_, method, "u", "p"), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_SECURITY_CONTEXT);
    }
    // The allowance is for the SASL methods only.
    EXPECT_EQ(PopLogin(handle_, POP_AUTH_USER | POP_AUTH_ALLOW_UNSECURED, "u", "p"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_AUTH_TYPE);
    struct Bad {
        const char* user;
        const char* secret;
    } bad[] = {{"", "p"}, {nullptr, "p"}, {"u", ""}, {"u", nullptr}, {"u\r\nQUIT", "p"}, {"u", "p\n"}};
    // Line breaks are refused even though base64 would keep them off the wire as such; empty and
    // null values count as missing.
    for (const Bad& b : bad) {
        EXPECT_EQ(PopLogin(handle_, POP_AUTH_SASL_PLAIN | POP_AUTH_ALLOW_UNSECURED, b.user, b.secret), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    }
    // Byte 1 separates the XOAUTH2 fields, so this token would end its own field after "to".
    EXPECT_EQ(PopLogin(handle_, POP_AUTH_SASL_XOAUTH2 | POP_AUTH_ALLOW_UNSECURED, "u", "to\1ken"), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);
    // Nothing went out: the next command meets the script's NOOP.
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

struct Exchange {
    // It becomes part of the test's name, so it must be unique among the rows and made of letters
    // and digits.
    const char* name;
    int method;
    std::string user, secret;
    std::vector<std::pair<std::string, std::string>> dialog;  // each line sent and its answer
    int result;
    int error;  // after a failure
    const char* code;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be shown as
// raw bytes.
void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

// The fixture already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class SaslExchange : public SaslLogin, public ::testing::WithParamInterface<Exchange> {};

TEST_P(SaslExchange, SendsTheLinesAndEndsInStep) {
    const Exchange& e = GetParam();
    server_.Send("+OK ready\r\n");
    for (const auto& [line, answer] : e.dialog) server_.Reply(line, answer);
    // An accepted login sends STAT by itself, and the count of 3 checked below comes from that
    // answer. A refused login must not send it, so the script then goes straight on to NOOP.
    if (e.result == 0) server_.Reply("STAT", "+OK 3 300\r\n");
    server_.Reply("NOOP", "+OK\r\n");
    ASSERT_NE(Connect(), -1);
    EXPECT_EQ(PopLogin(handle_, e.method | POP_AUTH_ALLOW_UNSECURED, e.user.c_str(), e.secret.c_str()), e.result);
    if (e.result == 0) {
        EXPECT_EQ(PopGetMessageCount(handle_), 3);
    } else {
        // This has to be read before the message count is asked for, because that call fails too
        // and records its own error.
        EXPECT_EQ(PopGetLastError(), e.error);
        EXPECT_EQ(PopGetMessageCount(handle_), -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_NOT_LOGGED_IN);
    }
    EXPECT_EQ(Code(), e.code);
    // The session is in step: the next command gets its own answer.
    EXPECT_EQ(PopSendCommand(handle_, "NOOP", nullptr), 1);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
}

// With user "u" the response is 19 + 300 + 2 = 321 bytes, or 428 base64 characters. That is too
// long to follow the mechanism name on one line, so the name goes out alone and the response
// answers the first challenge.
const std::string kLongToken(300, 't');
const char kErrorChallenge[] = "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=";

// An unwanted challenge is handled by method. PLAIN has nothing to add and cancels with "*".
// XOAUTH2 first sends an empty line, which lets the server give its final refusal, and cancels if
// challenged again. When even "*" is met by a challenge, the login ends with an unexpected-reply
// error, yet the following NOOP must still get its own answer.
INSTANTIATE_TEST_SUITE_P(
    Dialogs, SaslExchange,
    ::testing::Values(
        Exchange{"PlainAccepted", POP_AUTH_SASL_PLAIN, "u", "p", {{"AUTH PLAIN " + kPlainResponse, "+OK welcome\r\n"}},
                 0, 0, ""},
        Exchange{"PlainRefused",
                 POP_AUTH_SASL_PLAIN,
                 "u",
                 "p",
                 {{"AUTH PLAIN " + kPlainResponse, "-ERR [AUTH] Authentication failed\r\n"}},
                 -1,
                 POP_ERROR_AUTH_FAILED,
                 "AUTH"},
        Exchange{"PlainChallengedAfterItsResponseIsCancelled",
                 POP_AUTH_SASL_PLAIN,
                 "u",
                 "p",
                 {{"AUTH PLAIN " + kPlainResponse, "+ more?\r\n"}, {"*", "-ERR cancelled\r\n"}},
                 -1,
                 POP_ERROR_AUTH_FAILED,
                 ""},
        Exchange{"XOAuth2Accepted",
                 POP_AUTH_SASL_XOAUTH2,
                 "someone@example.test",
                 "ya29.token",
                 {{"AUTH XOAUTH2 " + XOAuth2("someone@example.test", "ya29.token"), "+OK\r\n"}},
                 0,
                 0,
                 ""},
        Exchange{"XOAuth2ErrorChallengeGetsAnEmptyResponse",
                 POP_AUTH_SASL_XOAUTH2,
                 "u",
                 "expired",
                 {{"AUTH XOAUTH2 " + XOAuth2("u", "expired"), std::string("+ ") + kErrorChallenge + "\r\n"},
                  {"", "-ERR [AUTH] Invalid credentials\r\n"}},
                 -1,
                 POP_ERROR_AUTH_FAILED,
                 "AUTH"},
        Exchange{"ALongTokenAnswersTheFirstChallenge",
                 POP_AUTH_SASL_XOAUTH2,
                 "u",
                 kLongToken,
                 {{"AUTH XOAUTH2", "+ \r\n"}, {XOAuth2("u", kLongToken), "+OK\r\n"}},
                 0,
                 0,
                 ""},
        Exchange{"AnUnknownMechanismIsRefused",
                 POP_AUTH_SASL_XOAUTH2,
                 "u",
                 kLongToken,
                 {{"AUTH XOAUTH2", "-ERR unsupported mechanism\r\n"}},
                 -1,
                 POP_ERROR_AUTH_FAILED,
                 ""},
        Exchange{"ChallengesWithoutEndAreOutOfStep",
                 POP_AUTH_SASL_XOAUTH2,
                 "u",
                 "t",
                 {{"AUTH XOAUTH2 " + XOAuth2("u", "t"), "+ a\r\n"}, {"", "+ b\r\n"}, {"*", "+ c\r\n"}},
                 -1,
                 POP_ERROR_UNEXPECTED_REPLY,
                 ""}),
    [](const ::testing::TestParamInfo<Exchange>& info) { return std::string(info.param.name); });

TEST_F(SaslLogin, TheTraceHoldsNoCredential) {
    char pattern[] = "/tmp/sasltrace-XXXXXX";
    // mkdtemp writes the directory's name over the X's, so the pattern must be a writable array;
    // it is reused for the file path and the removal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string file = std::string(pattern) + "/trace.log";
    const std::string password = "Pl41nSecretQ";
    // At 285 characters the token forces the two-step form, so the trace has to mask a response
    // that stands on a line of its own.
    const std::string token = "ya29." + std::string(280, 'Z');
    const std::string plain = Base64(std::string("\0u\0", 3) + password);
    const std::string bearer = XOAuth2("u", token);
    server_.Send("+OK ready\r\n")
        .Reply("AUTH XOAUTH2", "+ \r\n")
        .Reply(bearer, "-ERR [AUTH] no\r\n")
        .Reply("AUTH PLAIN " + plain, "+OK\r\n")
        .Reply("STAT", "+OK 0 0\r\n");
    server_.Start();
    int holder = PopAllocSession();  // holds the socket interface for the trace
    ASSERT_NE(holder, -1);
    ASSERT_EQ(PopStartTrace(file.c_str(), 0), 1);
    handle_ = PopConnect("127.0.0.1", server_.Port(), 5);
    ASSERT_NE(handle_, -1);
    EXPECT_EQ(PopLogin(handle_, POP_AUTH_SASL_XOAUTH2 | POP_AUTH_ALLOW_UNSECURED, "u", token.c_str()), -1);
    EXPECT_EQ(PopLogin(handle_, POP_AUTH_SASL_PLAIN | POP_AUTH_ALLOW_UNSECURED, "u", password.c_str()), 0);
    EXPECT_TRUE(server_.WaitDone()) << server_.Transcript();
    PopStopTrace();
    PopFreeSession(holder);

    // The text column of every dumped row, joined: a credential would show
    // in it whole, whatever rows cut it.
    std::string trace = ReadFile(file);
    std::string text;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        std::string row = trace.substr(at, end - at);
        // Dump rows start with four blanks and carry their text from column 60 on; other lines of
        // the trace are skipped.
        if (row.size() > 60 && row.compare(0, 4, "    ") == 0) text += row.substr(60);
        // A last line without a line feed has to end the loop here: npos + 1 wraps to 0 and would
        // start the scan again.
        at = end == std::string::npos ? trace.size() : end + 1;
    }
    // The two pieces catch a response masked in part. In plain, the first 4 characters stand for
    // null, "u", null, so the 12 after them encode the first nine characters of the password.
    for (const std::string& secret : {password, token, plain, bearer, bearer.substr(0, 40), plain.substr(4, 12)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    // The dump shows CR and LF as dots. The mechanism name is no secret and must remain legible.
    EXPECT_NE(text.find("AUTH XOAUTH2..+ .."), std::string::npos) << text;
    EXPECT_NE(text.find("-ERR [AUTH] no.."), std::string::npos) << "replies stay readable\n" << text;
    // The sent stream does not see the refusal: the next command line
    // ("AUTH PLAIN" and its response) is masked whole and ends the exchange,
    // which opens again with it; "STAT" ends that one, masked too, and
    // nothing after it is.
    const std::string plainLine(std::string("AUTH PLAIN ").size() + plain.size(), '*');
    // The mask keeps the length and spares the line end: "AUTH PLAIN " has 11 characters and the
    // response 20, so 31 stars are followed by two dots.
    EXPECT_NE(text.find("-ERR [AUTH] no.." + plainLine + "..+OK..****..+OK 0 0.."), std::string::npos) << text;
    ::unlink(file.c_str());
    ::rmdir(pattern);
}

}  // namespace

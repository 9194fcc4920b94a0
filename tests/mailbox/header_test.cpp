// Header lookup on the scripted server: "XTND XLST" lists, "XSENDER", the
// "From" fallback and the refusals the session remembers.
#include "tests/mailbox/mailbox_session.h"

#include "tests/fixtures/session_view.h"

#include <chrono>
#include <cstring>
#include <string>

namespace {

using Header = MailboxDialog;

// The returned number is the length of the value without its terminator. For "Received" the list
// carries "from a" and then "from b"; each list line replaces the one before, so "from b" and 6
// come back.
TEST_F(Header, ValueIsTheLastLineOfTheList) {
    LoginScript()
        .Reply("XTND XLST Received 2", "+OK header list follows\r\n2 Received: from a\r\n2 Received: from b\r\n.\r\n")
        .Reply("XTND XLST Subject 2", "+OK\r\n2 Subject: a rather long subject\r\n.\r\n")
        .Reply("XTND XLST X-None 2", "+OK\r\n.\r\n")
        .Reply("XTND XLST Subject 3", "+OK\r\n3 Subject: wide\r\n.\r\n");
    int handle = Open();
    // Set before the lookups so that the mode check at the end can tell whether a lookup put the
    // caller's mode back.
    PopSetDataMode(handle, POP_MODE_8BIT);
    char value[64];
    EXPECT_EQ(PopGetHeaderValue(handle, 2, "Received", value, sizeof value), 6);
    EXPECT_STREQ(value, "from b");
    // A size of 5 leaves room for four characters and the terminator: "a rather long subject" is
    // cut to "a ra", and the result is the 4 characters stored, not the full length.
    EXPECT_EQ(PopGetHeaderValue(handle, 2, "Subject", value, 5), 4);
    EXPECT_STREQ(value, "a ra");
    // A list with nothing before its closing "." is a success of length 0. The buffer still holds
    // "a ra" from the call before, so the empty string shows that it was written.
    EXPECT_EQ(PopGetHeaderValue(handle, 2, "X-None", value, sizeof value), 0);
    EXPECT_STREQ(value, "");
    // The wide form takes its size in characters, hence 16 and not sizeof, which would count
    // bytes.
    char16_t wide[16];
    EXPECT_EQ(PopGetHeaderValue(handle, 3, u"Subject", wide, 16), 4);
    EXPECT_EQ(std::u16string(wide), u"wide");
    DWORD mode = 0;
    PopGetDataMode(handle, &mode);
    EXPECT_EQ(mode, POP_MODE_8BIT) << "line mode was only borrowed";
    Finish(handle);
}

// A list line ends at CR LF. A bare LF inside one does not end it: what
// came before the LF stays part of the value. A piece after a bare LF that
// begins a new numbered line, or the terminating ".", still starts anew, so
// a server that ends every line with a bare LF is read as before.
struct BareLfCase {
    const char* name;
    const char* list;  // the lines after "+OK\r\n"
    const char* value;
};

void PrintTo(const BareLfCase& c, std::ostream* os) { *os << c.name; }

class HeaderBareLf : public MailboxDialog, public ::testing::WithParamInterface<BareLfCase> {};

TEST_P(HeaderBareLf, KeepsWhatCameBeforeTheLf) {
    LoginScript().Reply("XTND XLST Subject 2", std::string("+OK\r\n") + GetParam().list);
    int handle = Open();
    char value[64];
    EXPECT_EQ(PopGetHeaderValue(handle, 2, "Subject", value, sizeof value),
              static_cast<int>(std::strlen(GetParam().value)));
    EXPECT_STREQ(value, GetParam().value);
    Finish(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HeaderBareLf,
    ::testing::Values(BareLfCase{"LfThenCrLf", "2 Subject: hello\n\r\n.\r\n", "hello"},
                      BareLfCase{"LfInsideTheLine", "2 Subject: a\nb\r\n.\r\n", "a\nb"},
                      BareLfCase{"LfThenTheTerminator", "2 Subject: hello\n.\r\n", "hello"},
                      BareLfCase{"LfEndsEveryLine", "2 Subject: one\n2 Subject: two\n.\n", "two"},
                      BareLfCase{"LfThenANumberedLine", "2 Subject: one\n2 Subject: two\r\n.\r\n", "two"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Header, SenderFromXsenderHasNoLineEnd) {
    LoginScript().Reply("XSENDER 2", "+OK ann@example.test\r\n").Reply("XSENDER 3", "+OK bob@example.test\r\n");
    int handle = Open();
    char sender[64];
    // The 16 characters are those of the address alone; the CR and LF that end the reply are not
    // counted or stored.
    EXPECT_EQ(PopGetMessageSender(handle, 2, sender, sizeof sender), 16);
    EXPECT_STREQ(sender, "ann@example.test");
    EXPECT_EQ(PopGetMessageSender(handle, 3, nullptr, 0), 16) << "no buffer: the length";
    Finish(handle);
}

// The script answers "XSENDER" once and "XTND XLST From" three times. Messages 2 to 5 are then
// asked for in order, so each refusal has to change what the later calls send.
TEST_F(Header, RefusalsAreRemembered) {
    LoginScript()
        .Reply("XSENDER 2", "-ERR unknown command\r\n")
        .Reply("XTND XLST From 2", "+OK\r\n2 From: Ann Example <ann@example.test>\r\n.\r\n")
        .Reply("XTND XLST From 3", "+OK\r\n3 From: bob@example.test (Bob)\r\n.\r\n")
        .Reply("XTND XLST From 4", "-ERR unknown command\r\n");
    int handle = Open();
    char sender[64];
    char16_t wide[64];
    EXPECT_EQ(PopGetMessageSender(handle, 2, sender, sizeof sender), 16);
    EXPECT_STREQ(sender, "ann@example.test");
    // "XSENDER" is not asked again.
    EXPECT_EQ(PopGetMessageSender(handle, 3, wide, 64), 3);
    EXPECT_EQ(std::u16string(wide), u"Bob");
    // With both ways to the sender refused the result is 0, not -1; the last error is what tells
    // this from a sender that is merely empty.
    EXPECT_EQ(PopGetMessageSender(handle, 4, sender, sizeof sender), 0);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_COMMAND);
    // Neither extension is asked again.
    EXPECT_EQ(PopGetMessageSender(handle, 5, sender, sizeof sender), 0);
    // The address of message 2 was in this buffer earlier; the empty string keeps it from passing
    // as the sender of message 5.
    EXPECT_STREQ(sender, "");
    // The refusal was met while looking up a sender, yet it also stops a plain header lookup for
    // another field. Here the same error comes with -1, where the sender call gives 0.
    EXPECT_EQ(PopGetHeaderValue(handle, 5, "Subject", sender, sizeof sender), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_COMMAND);
    Finish(handle);
}

TEST_F(Header, BadInputAndBusySessions) {
    LoginScript()
        .Reply("LIST 1", "+OK 1 3\r\n")
        .Reply("UIDL 1", "+OK 1 x\r\n")
        .Reply("RETR 1", "+OK\r\na\r\n.\r\n")
        .Reply("XTND XLST Subject 1", "+OK\r\n1 Subject: still asked\r\n.\r\n");
    int handle = Open();
    char value[16];
    char16_t wide[16];
    // The calls run while the array is being initialized, in the order written, before the loop
    // looks at a single result. The script has no line for them, as bad input is turned down
    // before a command goes out.
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"missing field", PopGetHeaderValue(handle, 1, static_cast<const char*>(nullptr), value, 16)},
        {"empty field", PopGetHeaderValue(handle, 1, "", value, 16)},
        {"missing buffer", PopGetHeaderValue(handle, 1, "From", static_cast<char*>(nullptr), 16)},
        {"size 1", PopGetHeaderValue(handle, 1, "From", value, 1)},
        {"wide size 1", PopGetHeaderValue(handle, 1, u"From", wide, 1)},
        {"sender size 1", PopGetMessageSender(handle, 1, value, 1)},
        {"wide sender size 0", PopGetMessageSender(handle, 1, wide, 0)},
        // A field that would smuggle a second command is refused here, and
        // is no refusal by the server.
        {"line break in field", PopGetHeaderValue(handle, 1, "From 1\r\nDELE", value, 16)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -1) << c.name;
    }
    // This is the code left by the last row, the line break in the field name; the earlier rows
    // are checked by result alone.
    EXPECT_EQ(PopGetLastError(), POP_ERROR_INVALID_PARAMETER);

    // The retrieval sends "LIST 1", "UIDL 1" and "RETR 1" and leaves the message data unread.
    // Until that data is read to its end, a new command's reply could not be told from it, so both
    // lookups report busy.
    ASSERT_EQ(PopRetrieveMessage(handle, 1, nullptr), 0);
    EXPECT_EQ(PopGetHeaderValue(handle, 1, "From", value, 16), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    EXPECT_EQ(PopGetMessageSender(handle, 1, value, 16), -1);
    EXPECT_EQ(PopGetLastError(), POP_ERROR_BUSY);
    // Reading until the result is no longer positive consumes the closing "." and frees the
    // session for commands.
    while (PopReadData(handle, value, sizeof value) > 0) {
    }
    // The lookup goes to the server and yields the 11 characters of "still asked", so neither the
    // bad field name nor the busy errors were recorded as a refusal.
    EXPECT_EQ(PopGetHeaderValue(handle, 1, "Subject", value, 16), 11);
    EXPECT_STREQ(value, "still asked");
    Finish(handle);
}

// A time-out is no refusal: the code stays the time-out, nothing is
// remembered, and no "XTND XLST" follows a "XSENDER" whose answer may still
// come (it would be read as the list's).
TEST_F(Header, ATimedOutExchangeIsNoRefusal) {
    struct Case {
        const char* command;
        bool sender;
    };
    for (Case c : {Case{"XTND XLST Subject 2", false}, Case{"XSENDER 2", true}}) {
        SCOPED_TRACE(c.command);
        DialogServer server;
        server.Send(kGreeting)
            .Reply("USER tester", "+OK\r\n")
            .Reply("PASS secret", "+OK\r\n")
            .Reply("STAT", "+OK 2 320\r\n")
            .Expect(c.command)
            .Silence(std::chrono::milliseconds(5000));
        server.Start();
        int handle = PopConnect("127.0.0.1", server.Port(), 5);
        ASSERT_GE(handle, 0) << PopGetLastError();
        ASSERT_EQ(PopLogin(handle, "tester", "secret"), 0) << PopGetLastError();
        PopSetTimeout(handle, 1);
        char text[64];
        int result = c.sender ? PopGetMessageSender(handle, 2, text, sizeof text)
                              : PopGetHeaderValue(handle, 2, "Subject", text, sizeof text);
        EXPECT_EQ(result, c.sender ? 0 : -1);
        EXPECT_EQ(PopGetLastError(), POP_ERROR_TIMEOUT);
        EXPECT_EQ(ViewSession(handle)->extensionFlags, 0u) << "a refusal remembered";
        PopFreeSession(handle);
        EXPECT_TRUE(server.WaitDone()) << server.Transcript();
        EXPECT_EQ(server.Received().find("XTND XLST From"), std::string::npos) << server.Transcript();
    }
}

}  // namespace

// A demo server serving a small mailbox of known messages, for the
// end-to-end tests of the popctl commands.
#pragma once

#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct MailboxFile {
    std::string name;  // file name; the server's unique id is the name without ".eml"
    std::string text;  // as stored (LF line ends); the server serves AsServed(text)
};

inline const std::vector<MailboxFile>& TestMessages() {
    static const std::vector<MailboxFile> messages = {
        {"01-plain.eml", "From: Ann Example <ann@example.test>\nSubject: first\n\nHello.\n"},
        {"02-dots.eml", "From: bob@example.test (Bob)\nSubject: dots\n\n.\n..two\nFrom here\n>From there\n"},
        {"03-eight.eml", "From: carl@example.test\nSubject: caf\xc3\xa9\n\nna\xc3\xafve \xe2\x82\xac\n"},
        {"04-open-end.eml", "From: dora@example.test\nSubject: last\n\nno line end at the end"},
    };
    return messages;
}

class DemoMailboxTest : public ::testing::Test {
public:
    // Message number as the server serves it.
    static std::string Served(int number) { return AsServed(TestMessages().at(number - 1).text); }
    static std::size_t ServedSize(int number) { return Served(number).size(); }

protected:
    void SetUp() override {
        for (const auto& m : TestMessages()) WriteFile(mailbox_ / m.name, m.text);
        ASSERT_TRUE(server_.Start(mailbox_.Path())) << server_.Why();
    }
    RunResult Popctl(const std::vector<std::string>& args, const std::string& input = "") {
        return RunPopctl(server_.Args(args), server_.Env(), input);
    }
    // An accounts file of the given text (private), named in the env.
    Environment WithAccounts(const std::string& text) {
        WriteFile(work_ / "accounts", text, 0600);
        Environment env = server_.Env();
        env["POPCTL_ACCOUNTS"] = work_ / "accounts";
        return env;
    }
    // An account section for this server, plain, with extra lines.
    std::string Account(const std::string& name, const std::string& extra) {
        return "[" + name + "]\nhost = " + server_.Get("address") + "\nport = " + server_.Get("port") +
               "\nuser = " + server_.Get("user") + "\ntls = none\npassword-env = POPCTL_TEST_PASSWORD\n" + extra;
    }

    TempDir mailbox_;
    TempDir work_;
    DemoServerProcess server_;
};

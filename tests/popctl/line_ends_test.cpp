// Line ends of what fetch stores, against a real server (Dovecot): a
// Maildir file has LF line ends, every other byte as the server sent it
// (a lone CR too); a --dir file and retr keep the wire's CR LF.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"

#include <set>

namespace {

// Several times the size of one read, with runs of empty lines whose
// parity shifts, so some CR LF pairs are split between two reads.
std::string LongMessage() {
    std::string text = "From: a@example.test\r\nSubject: long\r\n\r\n";
    for (int run = 0; text.size() < 300000; ++run) {
        text += std::string(static_cast<std::size_t>(run % 7) + 1, 'x') + "\r\n";
        for (int k = 0; k < 200 + run % 3; ++k) text += "\r\n";
    }
    return text + "end\r\n";
}

class LineEndsTest : public DovecotTest {
protected:
    std::vector<std::string> Messages() const override {
        return {LongMessage(),
                "Subject: odd ends\r\n\r\na lone\rCR stays\r\ntwo CRs then LF\r\r\n.dot line\r\nlast\r\n",
                "Subject: open end\r\n\r\nends in a CR\r"};
    }
    RunResult Popctl(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-H", "127.0.0.1", "-p", std::to_string(server().Port()), "-u",
                                        kDovecotUser, "--password-env", "DOVECOT_PASSWORD"};
        all.insert(all.end(), args.begin(), args.end());
        return RunPopctl(all, {{"DOVECOT_PASSWORD", kDovecotPassword}});
    }
    static std::multiset<std::string> Files(const std::string& directory) {
        std::multiset<std::string> contents;
        for (const auto& name : ListDirectory(directory))
            if (name[0] != '.') contents.insert(ReadFile(directory + "/" + name));
        return contents;
    }
};

TEST_F(LineEndsTest, MaildirStoresLfAndADirectoryKeepsTheWireForm) {
    std::vector<std::string> sent;
    std::multiset<std::string> wire, inMaildir;
    for (std::size_t n = 1; n <= Messages().size(); ++n) {
        RunResult r = Popctl({"retr", std::to_string(n)});
        ASSERT_EQ(r.status, 0) << r.err << server().Log();
        sent.push_back(r.out);
        wire.insert(r.out);
        inMaildir.insert(AsStoredInMaildir(r.out));
    }
    // What the server sends holds what the Maildir must keep as it is.
    const std::string& odd = sent[1];
    ASSERT_NE(odd.find("a lone\rCR stays\r\n"), std::string::npos) << odd;
    ASSERT_NE(odd.find("then LF\r\r\n"), std::string::npos) << odd;

    TempDir work;
    RunResult r = Popctl({"fetch", "--maildir", work / "Mail"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::multiset<std::string> stored = Files(work / "Mail/new");
    // Compared whole, not printed: the long message would make a failure's diff huge.
    EXPECT_TRUE(stored == inMaildir) << "the Maildir holds other bytes than the messages with LF line ends";
    // Not one CR of the long message's pairs, split between reads or not, is left.
    for (const std::string& m : stored) {
        if (m.find("Subject: long") == std::string::npos) continue;
        EXPECT_EQ(m.find('\r'), std::string::npos);
    }

    r = Popctl({"fetch", "--dir", work / "eml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Files(work / "eml") == wire) << "a --dir file differs from what the server sent";
}

}  // namespace

// popctl streams: "retr -o" and "fetch" read a message through the data
// reader into its file, so the program's peak memory stays flat whatever
// the message's size. Measured from outside with /usr/bin/time, whose own
// small process is the one that starts popctl.
#include "tests/fixtures/dovecot_fixture.h"
#include "tests/popctl/popctl_runner.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kMessageBytes = 48u << 20;
// The sanitizers' shadow memory and allocator add their own megabytes; a
// message held whole would still be far above either bound.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakLimitKiB = 32 * 1024;
#else
constexpr long kPeakLimitKiB = 16 * 1024;
#endif

std::string LargeMessage() {
    std::string m = "Subject: large\r\n\r\n";
    m.reserve(kMessageBytes + 100);
    for (int i = 0; m.size() < kMessageBytes; ++i)
        m.append(i % 9 == 0 ? "." : "").append(std::to_string(i)).append(
            " the quick brown fox jumps over the lazy dog\r\n");
    return m;
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DovecotServer::Available()) GTEST_SKIP() << "Dovecot is not installed; install dovecot-pop3d";
        if (std::system("test -x /usr/bin/time") != 0) GTEST_SKIP() << "/usr/bin/time is missing; install time";
        message_ = LargeMessage();
        ASSERT_TRUE(server_.Start({message_})) << server_.Why();
    }

    // Runs popctl on the server; its peak resident memory in KiB, or -1.
    long PeakKiB(const std::vector<std::string>& args) {
        std::string peakFile = work_ / "peak";
        std::string command = "POPCTL_STREAM_PASSWORD='" + std::string(kDovecotPassword) +
                              "' /usr/bin/time -f %M -o " + peakFile + " " + PopctlPath() + " -q -H 127.0.0.1 -p " +
                              std::to_string(server_.Port()) + " -u " + kDovecotUser +
                              " --password-env POPCTL_STREAM_PASSWORD";
        for (const std::string& a : args) command += " " + a;
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
        return std::atol(ReadFile(peakFile).c_str());
    }

    DovecotServer server_;
    TempDir work_;
    std::string message_;
};

TEST_F(Streaming, RetrAndFetchOfA48MiBMessageStayFarBelowItsSize) {
    long retr = PeakKiB({"retr", "1", "-o", work_ / "one.eml"});
    ASSERT_GT(retr, 0);
    EXPECT_LT(retr, kPeakLimitKiB);
    EXPECT_TRUE(ReadFile(work_ / "one.eml") == message_);

    long fetch = PeakKiB({"fetch", "--dir", work_ / "all"});
    ASSERT_GT(fetch, 0);
    EXPECT_LT(fetch, kPeakLimitKiB);
    std::vector<std::string> names = ListDirectory(work_ / "all");
    ASSERT_EQ(names.size(), 3u);  // the message, the state file and its lock
    for (const std::string& name : names) {
        if (name[0] != '.') {
            EXPECT_TRUE(ReadFile(work_ / ("all/" + name)) == message_) << name;
        }
    }
    std::printf("peak memory for one 48 MiB message: retr %ld KiB, fetch %ld KiB\n", retr, fetch);
}

}  // namespace

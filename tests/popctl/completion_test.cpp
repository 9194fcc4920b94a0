// The bash completion, sourced into bash with the words of a command line
// as bash would hand them over: popctl's commands and options (those of
// its own help), values of options, and the accounts of the accounts file.
#include "tests/popctl/popctl_runner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>

namespace {

using Words = std::set<std::string>;

// A set drops order and repeats, so only which words are offered counts. Blank lines vanish too:
// bash's printf prints one newline for an empty COMPREPLY, and that gives an empty set.
Words Split(const std::string& text) {
    Words words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.insert(w);
    return words;
}

// Puts a word in single quotes for bash. A quote can't stand inside them, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class CompletionTest : public ::testing::Test {
protected:
    // Mail and Mailfile share the prefix "Mai", so a completion that offers directories only can
    // be told from one that offers files as well.
    void SetUp() override {
        WriteFile(work_ / "accounts", "[home]\nhost = a.example\n[work]\nhost = b.example\n", 0600);
        std::filesystem::create_directories(work_ / "Mail");
        WriteFile(work_ / "Mailfile", "");
    }
    // What the completion offers for the command line; the last word is the
    // one completed.
    Words Complete(const std::vector<std::string>& line, const std::string& accounts = "") {
        std::string words = Quoted(PopctlPath());
        for (const std::string& w : line) words += " " + Quoted(w);
        // COMP_WORDS has popctl itself at index 0, so the last word of the line is at index
        // line.size(): {"-a", ""} makes three words and COMP_CWORD=2. The empty word is not lost
        // because it is quoted.
        const std::string script = "source " + Quoted(std::string(POP_TEST_SOURCE_DIR) +
                                                      "/tools/popctl/completion/popctl.bash") +
                                   "\nCOMP_WORDS=(" + words + ")\nCOMP_CWORD=" + std::to_string(line.size()) +
                                   "\n_popctl\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        const RunResult r = RunProgram("/bin/bash", {"-c", script},
                                       {{"POPCTL_ACCOUNTS", accounts.empty() ? work_ / "accounts" : accounts}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return Split(r.out);
    }
    // The long options a help text names ("--" and a lower-case name), or
    // only those on its option lines (spaces, then "-").
    static Words HelpOptions(const std::string& help, bool optionLinesOnly) {
        Words options;
        std::istringstream in(help);
        for (std::string line; std::getline(in, line);) {
            const std::size_t first = line.find_first_not_of(' ');
            if (optionLinesOnly && (first == 0 || first == std::string::npos || line[first] != '-')) continue;
            for (std::size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
                std::size_t end = at + 2;
                // Only a lower-case letter after the dashes starts a name; the loop below then
                // takes letters, digits and dashes, so "--max-size=N" would yield "--max-size".
                if (end >= line.size() || !std::islower(static_cast<unsigned char>(line[end]))) continue;
                while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) ||
                                             std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-'))
                    ++end;
                options.insert(line.substr(at, end - at));
            }
        }
        return options;
    }

    TempDir work_;
};

// The commands and the options of every command are those of popctl
// --help; after a command, also every option its own help names.
TEST_F(CompletionTest, OffersTheCommandsAndOptionsOfTheHelp) {
    const std::string help = RunPopctl({"--help"}).out;
    const std::string listed = help.substr(help.find("\nCommands:\n"));
    Words commands;
    std::istringstream in(listed.substr(0, listed.find("\n\n", 1)));
    // A command's line has two spaces and then a lower-case letter; lines indented further have a
    // space there and are passed over. For "  watch  ..." the next space is at 7, so 7 - 2 = 5
    // letters are taken.
    for (std::string line; std::getline(in, line);)
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && std::islower(static_cast<unsigned char>(line[2])))
            commands.insert(line.substr(2, line.find(' ', 2) - 2));
    // Guards against a help text read wrongly: two empty sets would compare equal.
    ASSERT_TRUE(commands.count("watch")) << help;
    EXPECT_EQ(Complete({""}), commands);

    const Words global = HelpOptions(help.substr(0, help.find("\nCommands:\n")), true);
    ASSERT_TRUE(global.count("--account")) << help;
    EXPECT_EQ(Complete({"--"}), global);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // Checked in one direction: an option missing from the offer fails, an extra one does not.
        const Words offered = Complete({command, "--"});
        for (const std::string& o : global) EXPECT_TRUE(offered.count(o)) << o;
        Words own = HelpOptions(RunPopctl({command, "--help"}).out, false);
        for (const std::string& o : own) EXPECT_TRUE(offered.count(o)) << o;
    }
}

struct CompletionCase {
    const char* name;
    std::vector<std::string> line;  // {W}: the work directory
    Words offered;                  // {W} as in line
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class CompletionCaseTest : public CompletionTest, public ::testing::WithParamInterface<CompletionCase> {
protected:
    // The cases are built before a test has its directory, so they carry {W} and each test fills
    // it in. Only the first {W} of a word is replaced.
    std::string Filled(std::string text) {
        if (std::size_t at = text.find("{W}"); at != std::string::npos) text.replace(at, 3, work_.Path());
        return text;
    }
};

TEST_P(CompletionCaseTest, Offers) {
    std::vector<std::string> line;
    for (const std::string& w : GetParam().line) line.push_back(Filled(w));
    Words expected;
    for (const std::string& w : GetParam().offered) expected.insert(Filled(w));
    EXPECT_EQ(Complete(line), expected);
}

// Bash may hand over --account=w as one word or, as "=" is among its word breaks, as three. The
// whole word has to be answered with "--account=work", the split one with "work" alone, as the
// answer replaces just the last word. An empty set means nothing is offered.
INSTANTIATE_TEST_SUITE_P(
    Lines, CompletionCaseTest,
    ::testing::Values(
        CompletionCase{"CommandByPrefix", {"wa"}, {"watch"}},
        CompletionCase{"CommandOptionByPrefix", {"fetch", "--ma"}, {"--maildir", "--max-size"}},
        CompletionCase{"NoCommandOptionBeforeTheCommand", {"--ma"}, {}},
        CompletionCase{"WatchTakesFetchsOptionsAndItsOwn", {"watch", "--in"}, {"--insecure", "--interval"}},
        CompletionCase{"AccountsAfterShortOption", {"-a", ""}, {"home", "work"}},
        CompletionCase{"AccountAfterLongOptionAndEquals", {"--account=w"}, {"--account=work"}},
        CompletionCase{"AccountAfterEqualsAsAWordOfItsOwn", {"--account", "=", "w"}, {"work"}},
        CompletionCase{"CommandAfterAnOptionsValue", {"-a", "work", "f"}, {"fetch"}},
        CompletionCase{"TlsModes", {"--tls", ""}, {"none", "starttls", "implicit"}},
        CompletionCase{"MaildirIsADirectory", {"-a", "work", "watch", "--maildir", "{W}/Mai"}, {"{W}/Mail"}},
        CompletionCase{"NoValueForANumber", {"watch", "--interval", ""}, {}}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

// Complete() also checks the exit status and standard error, so a missing file has to pass without
// a complaint.
TEST_F(CompletionTest, NoAccountsWithoutAnAccountsFile) {
    EXPECT_EQ(Complete({"-a", ""}, work_ / "missing"), Words{});
}

}  // namespace

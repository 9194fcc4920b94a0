// Encoded words in header texts, decoded for the listing.
#include "tools/popctl/encoded_words.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Checks how encoded words in header texts become UTF-8, which charset the environment selects,
// and how UTF-8 is turned into such a charset. The first two are tables: each row is a gtest
// parameter that one TEST_P body runs through the function under test. Text that cannot be decoded
// is expected back unchanged. The locale rows change the environment of the test process, so their
// body sets or unsets the three variables before the call and clears them afterwards.
struct DecodeCase {
    const char* name;
    std::string value;
    std::string shown;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ShowsTheText) { EXPECT_EQ(DecodeEncodedWords(GetParam().value), GetParam().shown); }

// White space between two adjacent words is dropped, but it stays beside plain text or a word that
// fails to decode. In CharacterSplitAcrossWords the first word ends in C3 and the second holds BC,
// so the bytes must be joined before they are checked as UTF-8. The decoded ESC and line feed each
// become one question mark, which keeps ESC [2J from acting on a terminal. Literals such as "\x9F"
// "e" are split because the hex escape would take the e as another digit.
INSTANTIATE_TEST_SUITE_P(
    EncodedWords, DecodeTest,
    ::testing::Values(
        DecodeCase{"Plain", "Lunch on Friday?", "Lunch on Friday?"},
        DecodeCase{"QUtf8", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"QUnderscoreIsSpace", "=?utf-8?q?a_b?=", "a b"},
        DecodeCase{"BUtf8", "=?UTF-8?B?R3LDvMOfZQ==?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"BWithoutPadding", "=?UTF-8?B?R3LDvMOfZQ?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"QLatin1", "=?ISO-8859-1?Q?Gr=FC=DFe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"BLatin1", "=?iso-8859-1?b?R3L832U=?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"OtherCharsetByIconv", "=?KOI8-R?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        DecodeCase{"LanguageSuffix", "=?UTF-8*de?Q?Gr=C3=BC=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"TextAround", "Re: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus Wien", "Re: Gr\xC3\xBC\xC3\x9F" "e aus Wien"},
        DecodeCase{"AdjacentWordsJoined", "=?UTF-8?Q?Gr=C3=BC?= \t =?UTF-8?Q?=C3=9Fe?=", "Gr\xC3\xBC\xC3\x9F" "e"},
        DecodeCase{"FoldedWordsJoined", "=?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=", "ab"},
        DecodeCase{"CharacterSplitAcrossWords", "=?UTF-8?Q?Gr=C3?= =?UTF-8?Q?=BC?=", "Gr\xC3\xBC"},
        DecodeCase{"DifferentCharsetsJoined", "=?ISO-8859-1?Q?=FC?= =?UTF-8?Q?=C3=9F?=", "\xC3\xBC\xC3\x9F"},
        DecodeCase{"SpaceToTextKept", "=?UTF-8?Q?a?= b =?UTF-8?Q?c?=", "a b c"},
        DecodeCase{"WordsTouchingNotJoinedAsText", "x=?UTF-8?Q?a?=", "xa"},
        DecodeCase{"BadHexKept", "=?UTF-8?Q?Gr=ZZe?=", "=?UTF-8?Q?Gr=ZZe?="},
        DecodeCase{"TruncatedHexKept", "=?UTF-8?Q?Gr=C?=", "=?UTF-8?Q?Gr=C?="},
        DecodeCase{"BadBase64Kept", "=?UTF-8?B?R3L*w==?=", "=?UTF-8?B?R3L*w==?="},
        DecodeCase{"UnknownEncodingKept", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        DecodeCase{"UnknownCharsetKept", "=?NO-SUCH-CHARSET?Q?abc?=", "=?NO-SUCH-CHARSET?Q?abc?="},
        DecodeCase{"InvalidUtf8Kept", "=?UTF-8?Q?=FF?=", "=?UTF-8?Q?=FF?="},
        DecodeCase{"UnterminatedKept", "=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
        DecodeCase{"EmptyCharsetKept", "=??Q?abc?=", "=??Q?abc?="},
        DecodeCase{"InvalidBesideValid", "=?UTF-8?Q?=ZZ?= =?UTF-8?Q?ok?=", "=?UTF-8?Q?=ZZ?= ok"},
        DecodeCase{"ControlCharactersShownAsQuestionMarks", "=?UTF-8?Q?a=1B[2Jb=0Ac?=", "a?[2Jb?c"},
        DecodeCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

struct CharsetCase {
    const char* name;
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    std::string charset;
};

class LocaleCharsetTest : public ::testing::TestWithParam<CharsetCase> {};

// A null value means the variable is absent, not empty. The 1 makes setenv replace a value
// inherited from the shell.
void SetOrUnset(const char* variable, const char* value) {
    if (value) ::setenv(variable, value, 1);
    else ::unsetenv(variable);
}

TEST_P(LocaleCharsetTest, FromTheEnvironment) {
    SetOrUnset("LC_ALL", GetParam().lcAll);
    SetOrUnset("LC_CTYPE", GetParam().lcCtype);
    SetOrUnset("LANG", GetParam().lang);
    EXPECT_EQ(LocaleCharset(), GetParam().charset);
    // EXPECT_EQ does not return on failure, so this cleanup runs either way.
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) ::unsetenv(variable);
}

// LC_ALL wins over LC_CTYPE, and LC_CTYPE over LANG. The charset stands between the dot and an @
// modifier; a locale without one, such as C, gives UTF-8.
INSTANTIATE_TEST_SUITE_P(
    EncodedWords, LocaleCharsetTest,
    ::testing::Values(CharsetCase{"NothingSet", nullptr, nullptr, nullptr, "UTF-8"},
                      CharsetCase{"PosixLocale", "C", nullptr, nullptr, "UTF-8"},
                      CharsetCase{"Lang", nullptr, nullptr, "de_DE.ISO-8859-1", "ISO-8859-1"},
                      CharsetCase{"CtypeOverLang", nullptr, "de_DE.UTF-8", "de_DE.ISO-8859-15", "UTF-8"},
                      CharsetCase{"AllOverCtype", "ru_RU.KOI8-R", "de_DE.UTF-8", nullptr, "KOI8-R"},
                      CharsetCase{"Modifier", nullptr, nullptr, "de_DE.ISO-8859-15@euro", "ISO-8859-15"}),
    [](const ::testing::TestParamInfo<CharsetCase>& info) { return std::string(info.param.name); });

TEST(EncodedWords, ShownInTheLocalesCharset) {
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";
    EXPECT_EQ(FromUtf8(utf8, "UTF-8"), utf8);
    // The euro sign is not in Latin-1.
    EXPECT_EQ(FromUtf8(utf8, "ISO-8859-1"), "Gr\xFC\xDF" "e ?");
    // ISO-8859-15 has the euro sign at A4, so its three UTF-8 bytes become one.
    EXPECT_EQ(FromUtf8(utf8, "ISO-8859-15"), "Gr\xFC\xDF" "e \xA4");
}

}  // namespace

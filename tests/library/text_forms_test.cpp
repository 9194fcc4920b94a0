// The conversions behind every wide form.
#include "library/text_forms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The system code page is read once per process; these cases assume UTF-8.
class TextForms : public ::testing::Test {
protected:
    void SetUp() override { setenv("LC_ALL", "C.UTF-8", 1); }
};

TEST_F(TextForms, WideTextReachesTheNarrowFormInTheSystemCodePage) {
    EXPECT_EQ(NarrowText(nullptr).get(), nullptr) << "a missing text stays missing";
    EXPECT_STREQ(NarrowText(u"").get(), "");
    EXPECT_STREQ(NarrowText(u"Grüße, Jürgen").get(), "Gr\xC3\xBC\xC3\x9F" "e, J\xC3\xBCrgen");
}

TEST_F(TextForms, NarrowResultsFillTheWideBufferWithinItsSize) {
    char16_t buffer[6];
    EXPECT_EQ(CopyToWide("Gr\xC3\xBC\xC3\x9F" "e", buffer, 6), 5);
    EXPECT_EQ(std::u16string(buffer), u"Grüße");
    EXPECT_EQ(CopyToWide("Gr\xC3\xBC\xC3\x9F" "e!", buffer, 6), 5) << "cut to size - 1 units";
    EXPECT_EQ(std::u16string(buffer), u"Grüße");
    EXPECT_EQ(CopyToWide("abc", buffer, 1), 0);
    EXPECT_EQ(buffer[0], u'\0');
    EXPECT_EQ(CopyToWide("abc", nullptr, 6), 0);
    EXPECT_EQ(CopyToWide(nullptr, buffer, 6), 0);
}

TEST_F(TextForms, ACutNeverSplitsASurrogatePair) {
    const char* clef = "a\xF0\x9D\x84\x9E" "b";  // a, U+1D11E (two units), b
    struct Case {
        int size;
        std::u16string expected;
    } cases[] = {
        {2, u"a"},
        {3, u"a"},  // room for the high half only: the pair goes
        {4, u"a\U0001D11E"},
        {5, u"a\U0001D11Eb"},
        {9, u"a\U0001D11Eb"},
    };
    for (const Case& c : cases) {
        char16_t buffer[10];
        EXPECT_EQ(CopyToWide(clef, buffer, c.size), static_cast<int>(c.expected.size())) << c.size;
        EXPECT_EQ(std::u16string(buffer), c.expected) << c.size;
    }
}

}  // namespace

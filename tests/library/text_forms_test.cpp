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

}  // namespace

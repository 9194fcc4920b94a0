// The clipboard stand-in: one opener at a time, blocks owned once handed over.
#include "platform/clipboard.h"
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

// Drives the clipboard calls from one thread, then from two. TextBlock copies a string with its
// terminator into a global memory block, and a successful SetClipboardData takes that block over,
// so the tests free only the block that was refused. Setting, emptying and reading need the
// clipboard open, while the format query also answers when it is closed.
HGLOBAL TextBlock(const char* text) {
    HGLOBAL block = GlobalAlloc(GHND, std::strlen(text) + 1);
    std::memcpy(GlobalLock(block), text, std::strlen(text) + 1);
    GlobalUnlock(block);
    return block;
}

TEST(Clipboard, HoldsTextUntilReplacedOrEmptied) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    HGLOBAL first = TextBlock("first");
    EXPECT_EQ(SetClipboardData(CF_TEXT, first), first);
    // The replaced block is the clipboard's to free (ASan would see a leak).
    HGLOBAL second = TextBlock("second");
    EXPECT_EQ(SetClipboardData(CF_TEXT, second), second);
    ASSERT_TRUE(CloseClipboard());

    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr) << "readable only while open";
    ASSERT_TRUE(OpenClipboard(nullptr));
    HGLOBAL held = GetClipboardData(CF_TEXT);
    ASSERT_EQ(held, second);
    EXPECT_STREQ(static_cast<const char*>(GlobalLock(held)), "second");
    GlobalUnlock(held);
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_TRUE(CloseClipboard());
}

TEST(Clipboard, OneThreadAtATime) {
    EXPECT_FALSE(CloseClipboard()) << "not open";
    EXPECT_FALSE(EmptyClipboard());
    HGLOBAL block = TextBlock("x");
    EXPECT_EQ(SetClipboardData(CF_TEXT, block), nullptr) << "refused while closed";
    // The refused call did not take the block over, so the test must free it.
    GlobalFree(block);

    ASSERT_TRUE(OpenClipboard(nullptr));
    // Both start as true, so a pass needs the other thread to have stored false.
    bool otherOpened = true;
    bool otherClosed = true;
    std::thread([&] {
        otherOpened = OpenClipboard(nullptr);
        otherClosed = CloseClipboard();
    }).join();
    EXPECT_FALSE(otherOpened);
    EXPECT_FALSE(otherClosed);
    ASSERT_TRUE(CloseClipboard());
    // The first thread left both flags false, so true can come only from this one.
    std::thread([&] {
        otherOpened = OpenClipboard(nullptr);
        otherClosed = CloseClipboard();
    }).join();
    EXPECT_TRUE(otherOpened);
    EXPECT_TRUE(otherClosed);
}

}  // namespace

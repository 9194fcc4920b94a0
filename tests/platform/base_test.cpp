// Base services: per-thread slots, modules, string resources, code pages.
#include "platform/base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(ThreadSlots, NewSlotReadsNullOnEveryThreadAndValuesArePerThread) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int here = 1;
    ASSERT_TRUE(TlsSetValue(slot, &here));
    // Starts out non-null, so the null expected after the join can only come from the new thread's
    // own read of the slot.
    void* there = &here;
    std::thread([&] { there = TlsGetValue(slot); }).join();
    EXPECT_EQ(there, nullptr);
    EXPECT_EQ(TlsGetValue(slot), &here);

    // A slot freed and handed out again starts empty, not with the old value.
    ASSERT_TRUE(TlsFree(slot));
    DWORD again = TlsAlloc();
    // The next check needs the same index back: this thread stored &here under it, while a
    // different slot could be empty without showing that freeing clears the value.
    ASSERT_EQ(again, slot);
    EXPECT_EQ(TlsGetValue(again), nullptr);
    EXPECT_FALSE(TlsFree(TLS_OUT_OF_INDEXES));
}

TEST(ThreadIds, DifferPerThreadAndStayFixed) {
    DWORD mine = GetCurrentThreadId();
    // Starts equal to mine, so the comparison fails if the thread never writes its own number.
    DWORD theirs = mine;
    std::thread([&] { theirs = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine, GetCurrentThreadId());
}

TEST(CriticalSection, IsReentrant) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    bool otherGotIn = true;
    // Two enters and one leave still leave the section held once. The attempt has to come from
    // another thread, because this one may enter again at will.
    std::thread([&] { otherGotIn = section.mutex->try_lock(); }).join();
    EXPECT_FALSE(otherGotIn);
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

constexpr ModuleString kStrings[] = {{7, "Seven bells"}, {8, ""}};
int Answer() { return 42; }
// The pointer is kept as a FARPROC and has to be cast back to int (*)() before the call, as the
// module test does.
const ModuleExport kExports[] = {{"Answer", reinterpret_cast<FARPROC>(&Answer)}};
// The 1 and the 2 are the lengths of kExports and kStrings and have to change along with those
// tables.
const ModuleDescriptor kModule = {"testmodule", kExports, 1, kStrings, 2};

TEST(Modules, BuiltinModuleExportsAndStrings) {
    HMODULE module = RegisterBuiltinModule(&kModule);
    EXPECT_EQ(LoadLibraryA("TESTMODULE.DLL"), nullptr) << "only the exact name of a built-in module";
    EXPECT_EQ(LoadLibraryA("testmodule"), module);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "Answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(GetProcAddress(module, "answer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    char buffer[6];
    // Six bytes hold five characters and the terminator, so "Seven bells" is cut to "Seven" and
    // the result 5 leaves the terminator out. With a size of 1 only the terminator fits and the
    // result is 0.
    EXPECT_EQ(LoadStringA(module, 7, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "Seven");
    EXPECT_EQ(LoadStringA(module, 7, buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(LoadStringA(module, 9, buffer, sizeof buffer), 0);
    EXPECT_EQ(LoadStringA(nullptr, 7, buffer, sizeof buffer), 0);
}

TEST(Modules, MissingFilesAreNotLoaded) {
    EXPECT_EQ(LoadLibraryA("NOSUCHMODULE.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA("/nonexistent/libwsock32.so"), nullptr);
    EXPECT_EQ(LoadLibraryA(""), nullptr);

    // A null module asks for the running program's own path, so this test depends on the test
    // binary having test_platform in its path.
    char path[4096];
    ASSERT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_NE(std::strstr(path, "test_platform"), nullptr) << path;
}

// Converts in two passes: a call without a buffer returns the size, and the second fills exactly
// that much. The explicit length means no terminator is counted, so the result needs no trimming.
std::u16string Widen(const std::string& text) {
    int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(needed), u'\0');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), needed),
              needed);
    return wide;
}

std::string Narrow(const std::u16string& wide, bool* defaulted = nullptr) {
    int needed = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                     nullptr);
    std::string text(static_cast<size_t>(needed), '\0');
    // Set when a character had no counterpart in the code page and a replacement was written
    // instead.
    BOOL used = FALSE;
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), needed, nullptr, &used);
    if (defaulted) *defaulted = used;
    return text;
}

TEST(CodePage, Utf8WhenTheLocaleNamesNoCharset) {
    // The statement runs in a child process, so the changed LC_ALL does not reach the other tests,
    // and its outcome comes back as the exit code. Literals are split after an escape such as \x9F
    // because a following e or b would be read as another hex digit.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C", 1);
            bool ok = Widen("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xAC") == u"Grüße 📬" &&
                      Narrow(u"Grüße 📬") == "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\xAC" &&
                      // Bytes that are no UTF-8 become U+FFFD; a lone surrogate too.
                      Widen("a\xFF" "b\xC3") == u"a\uFFFDb\uFFFD" &&
                      Narrow(std::u16string(u"x") + char16_t(0xD800)) == "x\xEF\xBF\xBD";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CodePage, LocaleCharsetIsTheNarrowCodePage) {
    // Each letter of "Grüße" is one byte here. The euro sign does not exist in ISO-8859-1, so "€5"
    // comes out as "?5" and the flag is set.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "de_DE.ISO-8859-1", 1);
            bool defaulted = false;
            bool ok = Widen("Gr\xFC\xDF" "e") == u"Grüße" && Narrow(u"Grüße") == "Gr\xFC\xDF" "e" &&
                      Narrow(u"€5", &defaulted) == "?5" && defaulted;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A charset that needs more than two bytes a character makes the narrow
// text grow past its first buffer: the text comes out whole all the same.
TEST(CodePage, ACharsetOfFourBytesACharacterConvertsWhole) {
    // The text has 22 UTF-16 units but 21 characters, since U+1F4EC takes a surrogate pair; at
    // four bytes each that makes 84 bytes, hence the size minus one. The expected first character
    // is built with an explicit length because its zero bytes would otherwise end the string.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "xx.UTF-32LE", 1);
            std::u16string wide = u"Gr\u00FC\u00DFe \U0001F4EC and more text";
            std::string narrow = Narrow(wide);
            bool ok = narrow.size() == (wide.size() - 1) * 4 && narrow.compare(0, 4, std::string("G\0\0\0", 4)) == 0 &&
                      Widen(narrow) == wide;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Nothing to convert: no buffer is ever allocated, and wiping none is fine.
TEST(CodePage, AnEmptyTextConvertsToNothingBothWays) {
    // Both buffers have room for one unit, so the zero results come from the empty input and not
    // from a lack of space.
    char16_t wide[1];
    char narrow[1];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", 0, wide, 1), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"", 0, narrow, 1, nullptr, nullptr), 0);
}

TEST(CodePage, TerminatorAndBufferSize) {
    // Exactly enough for "abc" and its terminator; "abcd" needs five units and is refused with 0.
    char16_t wide[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4) << "counts the terminator";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 4), 4);
    EXPECT_EQ(std::u16string(wide), u"abc");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, wide, 4), 0) << "does not fit";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 4), 0);
}

}  // namespace

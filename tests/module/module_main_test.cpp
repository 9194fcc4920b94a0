// A module's DllMain: told of its load once and of its unload at the last
// FreeLibrary, and able to refuse its load.
#include "platform/base.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const char* const kPath = POP_TEST_MODULE_DIR "/libattachtest.so";

// Reads the environment afresh on each call. A variable that was never set reads as "0", so a
// count that has not begun still compares as a number.
std::string Count(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "0";
}

}  // namespace

TEST(ModuleMain, AttachOnceAndDetachAtTheLastFree) {
    HMODULE first = LoadLibraryA(kPath);
    ASSERT_NE(first, nullptr);
    // The handle is the same, but this load counts too, so two FreeLibrary calls are needed before
    // the module goes.
    EXPECT_EQ(LoadLibraryA(kPath), first);
    EXPECT_EQ(Count("POP_TEST_ATTACHES"), "1") << "a second load of a loaded module attaches nothing";
    FreeLibrary(first);
    EXPECT_EQ(Count("POP_TEST_DETACHES"), "0") << "still loaded once";
    FreeLibrary(first);
    EXPECT_EQ(Count("POP_TEST_DETACHES"), "1");
    HMODULE again = LoadLibraryA(kPath);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Count("POP_TEST_ATTACHES"), "2") << "loaded anew, attached anew";
    FreeLibrary(again);
    EXPECT_EQ(Count("POP_TEST_DETACHES"), "2");
}

// The counts expected here start from nothing, so the test needs an environment without the 2 and
// 2 that the test above leaves.
TEST(ModuleMain, ARefusedAttachFailsTheLoad) {
    ::setenv("POP_TEST_REFUSE_ATTACH", "1", 1);
    // Cleared so that the code read below can only come from this load.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(kPath), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(Count("POP_TEST_DETACHES"), "0") << "a refused module is not told of its unload";
    ::unsetenv("POP_TEST_REFUSE_ATTACH");
    HMODULE loaded = LoadLibraryA(kPath);
    ASSERT_NE(loaded, nullptr) << "nothing of the refused load was kept";
    // The refused attach was counted as well: one refused and one accepted make 2.
    EXPECT_EQ(Count("POP_TEST_ATTACHES"), "2");
    FreeLibrary(loaded);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << "a missing file is no init failure";
}

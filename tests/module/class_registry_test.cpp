// The class registry file and the identities as text.
#include "platform/automation/class_registry.h"
#include "platform/automation/object_creation.h"
#include "tests/fixtures/test_files.h"
#include "tests/module/registry_scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A null name stands for the key's default value. The length is passed as 0 even though the
// strings are not empty; the tests below get the whole text back, so for REG_SZ the terminating
// zero has to decide the length.
LONG Set(const char* key, const char* name, const char* value) {
    return RegSetKeyValueA(HKEY_CLASSES_ROOT, key, name, REG_SZ, value, 0);
}

// The value, or "<error N>".
std::string Get(const char* key, const char* name = nullptr) {
    char buffer[256];
    // The size goes in as the room in the buffer and comes out as the bytes of the value,
    // terminator included. A value of more than 255 characters would show up as an error text, not
    // cut short.
    DWORD size = sizeof buffer;
    LONG status = RegGetValueA(HKEY_CLASSES_ROOT, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    // Putting the status into the text lets one string comparison check a value or a failure.
    return status == ERROR_SUCCESS ? std::string(buffer) : "<error " + std::to_string(status) + ">";
}

// Code 2 is ERROR_FILE_NOT_FOUND, expected both for an absent key and for an absent name in a key
// that exists.
const std::string kMissing = "<error 2>";

}  // namespace

TEST(ClassRegistry, PlaceIsTheSettingElseTheXdgConfigDirectory) {
    ::setenv("POPCLIENT_CLASS_REGISTRY", "/tmp/x/classes.reg", 1);
    ::setenv("XDG_CONFIG_HOME", "/tmp/config", 1);
    ::setenv("HOME", "/tmp/home", 1);
    EXPECT_EQ(ClassRegistryPath(), "/tmp/x/classes.reg");
    ::unsetenv("POPCLIENT_CLASS_REGISTRY");
    EXPECT_EQ(ClassRegistryPath(), "/tmp/config/popclient/classes.reg");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(ClassRegistryPath(), "/tmp/home/.config/popclient/classes.reg");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(ClassRegistryPath(), "/tmp/home/.config/popclient/classes.reg");
    ::unsetenv("HOME");
    EXPECT_EQ(ClassRegistryPath(), "");
    EXPECT_EQ(ClassRegistryProblem(), "there is no class registry: neither POPCLIENT_CLASS_REGISTRY nor HOME is set");
}

TEST(ClassRegistry, ValuesReadBackAcrossKeysNamesAndCase) {
    RegistryScope scope;
    EXPECT_EQ(Get("CLSID\\{A}"), kMissing) << "an empty (absent) registry";
    ASSERT_EQ(Set("CLSID\\{A}", nullptr, "first class"), ERROR_SUCCESS);
    ASSERT_EQ(Set("CLSID\\{A}\\InprocServer32", nullptr, "/lib/a.so"), ERROR_SUCCESS);
    ASSERT_EQ(Set("CLSID\\{A}\\InprocServer32", "ThreadingModel", "Apartment"), ERROR_SUCCESS);
    // This value holds what the file's own syntax uses: a line break, an equals sign and a
    // backslash. It reads back unchanged only if writing escapes these and reading undoes it.
    ASSERT_EQ(Set("Odd.Value", nullptr, "back\\slash\r\nnext line = x"), ERROR_SUCCESS);
    ASSERT_EQ(Set("CLSID\\{A}", nullptr, "renamed"), ERROR_SUCCESS);  // written over, not twice

    EXPECT_EQ(Get("CLSID\\{A}"), "renamed");
    EXPECT_EQ(Get("clsid\\{a}\\INPROCSERVER32"), "/lib/a.so") << "keys compare without regard to case";
    EXPECT_EQ(Get("\\CLSID\\\\{A}\\InprocServer32\\"), "/lib/a.so") << "empty parts of a path are dropped";
    EXPECT_EQ(Get("CLSID\\{A}\\InprocServer32", "threadingmodel"), "Apartment");
    EXPECT_EQ(Get("CLSID\\{A}\\InprocServer32", "Other"), kMissing);
    EXPECT_EQ(Get("CLSID"), kMissing) << "a key that only holds keys has no default value";
    EXPECT_EQ(Get("Odd.Value"), "back\\slash\r\nnext line = x");
    // The first and the last match at the same offset mean the header stands once, although the
    // key was set twice. The closing bracket in the search text keeps the InprocServer32 header
    // from matching.
    EXPECT_EQ(ReadFile(scope.Path()).find("[CLSID\\{A}]"), ReadFile(scope.Path()).rfind("[CLSID\\{A}]"));
}

TEST(ClassRegistry, SizesAndRefusedArguments) {
    RegistryScope scope;
    ASSERT_EQ(Set("Key", nullptr, "12345"), ERROR_SUCCESS);
    DWORD size = 0;
    // A null buffer asks only for the size: five characters and the terminator make 6.
    EXPECT_EQ(RegGetValueA(HKEY_CLASSES_ROOT, "Key", nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 6u);
    char small[4] = "abc";
    // The size has to be set again, because the query before left 6 in it. Now 4 is offered for 6
    // bytes, and the call must report the 6 that are needed.
    size = sizeof small;
    EXPECT_EQ(RegGetValueA(HKEY_CLASSES_ROOT, "Key", nullptr, RRF_RT_REG_SZ, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(small, "abc") << "nothing written into a buffer too small";

    // Names that would break the file's lines are refused, not written.
    EXPECT_EQ(Set("Bad\nKey", nullptr, "x"), ERROR_BAD_ARGUMENTS);
    // A closing bracket would end the header line early, and an equals sign in a name would move
    // the point where the value starts.
    EXPECT_EQ(Set("Bad]Key", nullptr, "x"), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Set("Key", "a=b", "x"), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Set("", nullptr, "x"), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(RegSetKeyValueA(HKEY_CLASSES_ROOT, "Key", nullptr, 4 /* REG_DWORD */, "x", 1), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Get("Key"), "12345");
}

TEST(ClassRegistry, DeleteTreeTakesTheKeyAndItsSubkeysOnly) {
    RegistryScope scope;
    // Each key holds its own path as its value, so a read that reached the wrong key would show in
    // the comparison.
    for (const char* key : {"CLSID\\{A}", "CLSID\\{A}\\InprocServer32", "CLSID\\{AB}", "CLSID\\{B}\\ProgID", "A.B"})
        ASSERT_EQ(Set(key, nullptr, key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "clsid\\{a}"), ERROR_SUCCESS);
    // The second delete differs from the first only in case. That it finds nothing shows the first
    // matched regardless of case.
    EXPECT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID\\{A}"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Get("CLSID\\{A}"), kMissing);
    EXPECT_EQ(Get("CLSID\\{A}\\InprocServer32"), kMissing);
    EXPECT_EQ(Get("CLSID\\{AB}"), "CLSID\\{AB}") << "a sibling whose name starts the same stays";
    EXPECT_EQ(Get("CLSID\\{B}\\ProgID"), "CLSID\\{B}\\ProgID");
    EXPECT_EQ(Get("A.B"), "A.B");
}

TEST(ClassRegistry, AFileOthersMayWriteIsRefused) {
    RegistryScope scope;
    ASSERT_EQ(Set("Key", nullptr, "value"), ERROR_SUCCESS);
    struct stat status{};
    ASSERT_EQ(::stat(scope.Path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(ClassRegistryProblem(), "");
    for (mode_t mode : {0620, 0602, 0666}) {
        ASSERT_EQ(::chmod(scope.Path().c_str(), mode), 0);
        EXPECT_EQ(Get("Key"), "<error 5>") << std::oct << mode;
        EXPECT_EQ(Set("Key", nullptr, "changed"), ERROR_ACCESS_DENIED) << std::oct << mode;
        EXPECT_EQ(ClassRegistryProblem(), "the class registry " + scope.Path() + " is refused: other users may write it")
            << std::oct << mode;
    }
    ASSERT_EQ(::chmod(scope.Path().c_str(), 0644), 0);
    EXPECT_EQ(Get("Key"), "value") << "readable by others is fine: it holds no secret";
}

// Whoever may write the folder can put a registry of their own in its place,
// so the folder is trusted as the file is: refused before anything is read
// or made there, and said so.
TEST(ClassRegistry, AFolderOthersMayWriteIsRefused) {
    RegistryScope scope;
    ASSERT_EQ(Set("Key", nullptr, "value"), ERROR_SUCCESS);
    ASSERT_TRUE(std::filesystem::remove(scope.Path() + ".lock"));
    const std::string refused = "the class registry " + scope.Path() + " is refused: other users may write its folder " +
                                scope.Directory();
    for (bool registryMade : {true, false}) {
        if (!registryMade) {
            ASSERT_EQ(::unlink(scope.Path().c_str()), 0);
        }
        for (mode_t mode : {0770, 0707, 0777, 01777}) {
            ASSERT_EQ(::chmod(scope.Directory().c_str(), mode), 0);
            SCOPED_TRACE(testing::Message() << (registryMade ? "registry there" : "no registry yet") << ", folder mode "
                                            << std::oct << mode);
            EXPECT_EQ(Get("Key"), "<error 5>");
            EXPECT_EQ(Set("Key", nullptr, "changed"), ERROR_ACCESS_DENIED);
            EXPECT_EQ(ClassRegistryProblem(), refused);
            CLSID clsid{};
            EXPECT_EQ(CLSIDFromProgID(u"Some.Class.1", &clsid), REGDB_E_READREGDB);
        }
        EXPECT_FALSE(std::filesystem::exists(scope.Path() + ".lock")) << "no lock file made in a refused folder";
        ASSERT_EQ(::chmod(scope.Directory().c_str(), 0700), 0);
    }
    EXPECT_EQ(ClassRegistryProblem(), "");
    EXPECT_EQ(Set("Key", nullptr, "again"), ERROR_SUCCESS);
    EXPECT_EQ(Get("Key"), "again");
}

// The copy a write makes goes under a name made on the spot: a link planted
// under the name it once had (the registry's name, ".new." and the process
// id) is left alone, and so is the file it points at.
TEST(ClassRegistry, AWriteFollowsNoLinkPlantedBesideTheRegistry) {
    RegistryScope scope;
    const std::string victim = scope.Directory() + "/victim";
    const std::string planted = scope.Path() + ".new." + std::to_string(::getpid());
    {
        std::ofstream(victim) << "not the registry's\n";
    }
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(Set("Key", nullptr, "value"), ERROR_SUCCESS);
    ASSERT_EQ(Set("Key", "Other", "more"), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(victim), "not the registry's\n");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_FALSE(std::filesystem::is_symlink(scope.Path()));
    EXPECT_EQ(Get("Key"), "value");
    EXPECT_EQ(Get("Key", "Other"), "more");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scope.Directory()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"classes.reg", "classes.reg.lock", planted.substr(planted.rfind('/') + 1),
                                              "victim"}))
        << "no copy left behind";
}

TEST(ClassRegistry, HandWrittenLinesAreRead) {
    RegistryScope scope;
    {
        // The inner block closes the stream, so the text is on disk before the first read.
        std::ofstream file(scope.Path());
        file << "; a comment\r\n[Vantrel.Test.1\\CLSID]\r\n@={00000000-0000-0000-C000-000000000046}\r\n"
             << "junk line\n[Vantrel.Test.1\\CLSID]\nNamed=first\nNamed=second\n";
    }
    ::chmod(scope.Path().c_str(), 0600);
    // The same header appears twice in the file. The default value from the first section must
    // survive the second, so the sections are merged, not replaced.
    EXPECT_EQ(Get("Vantrel.Test.1\\CLSID"), "{00000000-0000-0000-C000-000000000046}");
    EXPECT_EQ(Get("Vantrel.Test.1\\CLSID", "Named"), "second") << "a later duplicate wins";
    CLSID clsid{};
    // The ProgID leads to its CLSID subkey, whose default value is then parsed as an identity.
    EXPECT_EQ(CLSIDFromProgID(u"vantrel.test.1", &clsid), S_OK);
    EXPECT_EQ(clsid, IID_IUnknown);
}

TEST(ClassIdentity, TextRoundTripAndMalformedTexts) {
    OLECHAR text[39];
    // Two braces, 32 digits and four hyphens make 38 characters, and the returned count includes
    // the terminator.
    ASSERT_EQ(StringFromGUID2(IID_IDispatch, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{00020400-0000-0000-C000-000000000046}");
    // Room for 38 would take the text but not its terminator, so nothing is returned.
    EXPECT_EQ(StringFromGUID2(IID_IDispatch, text, 38), 0);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, IID_IDispatch);
    EXPECT_EQ(CLSIDFromString(u"{b196b286-bab4-101a-b69c-00aa00341d07}", &back), S_OK) << "either case";
    EXPECT_EQ(back, IID_IConnectionPoint);
    // The bad texts are empty, without braces, a digit short, a digit long, with a wrong
    // separator, with a letter that is no hex digit, and with a hyphen one place late. The last
    // has the right length and the right characters, so only a check of each position catches it.
    for (const char16_t* bad : {u"", u"00020400-0000-0000-C000-000000000046", u"{00020400-0000-0000-C000-00000000004}",
                                u"{00020400-0000-0000-C000-0000000000466}", u"{00020400+0000-0000-C000-000000000046}",
                                u"{0002040G-0000-0000-C000-000000000046}", u"{00020400-0000-0000-C0000-00000000046}"}) {
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
    }
}

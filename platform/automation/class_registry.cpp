// The class registry file: parse, look up, change and write back.
//
// The file reads like the platform's registry export:
//   [CLSID\{071D194E-6B3D-42DC-83E5-82BDC61A7F89}\InprocServer32]
//   @=/usr/lib/popclient/libpopclientctrl.so
//   ThreadingModel=Apartment
// "@" is the default value; values have "\\", "\r" and "\n" escaped.
#include "platform/automation/class_registry.h"
#include "platform/line_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

// Keeps a per-user table of keys and named text values in one file, and answers set, get and
// delete calls on it. Each call works on a fresh copy: Load checks and opens the file through
// OpenTrusted and Parse turns it into a Registry, which a change then edits in memory and Store
// writes back whole through Format. Changes hold a WriteLock from before Load until after Store,
// while reads take only the process mutex. Paths and value names from callers are normalized
// first, so that lookups and the written lines agree.
struct Value {
    std::string name;  // empty: the default value
    std::string data;
};
struct Key {
    std::string path;
    std::vector<Value> values;
};
using Registry = std::vector<Key>;

// One process-wide lock beside the file lock, since fcntl-style locks do not
// keep two threads of one process apart.
std::mutex& ProcessLock() {
    static std::mutex lock;
    return lock;
}

bool SameText(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The unsigned char parameters matter too: std::tolower is undefined for negative values,
    // which bytes above 127 could otherwise give.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// key is inside (or is) tree.
bool InTree(const std::string& key, const std::string& tree) {
    if (key.size() < tree.size() || !SameText(key.substr(0, tree.size()), tree)) return false;
    // The character after the prefix must be a separator. "CLSID\{A}\InprocServer32" is inside
    // "CLSID\{A}", but "CLSID\{A}B" is not, although it starts with the same text.
    return key.size() == tree.size() || key[tree.size()] == '\\';
}

// A key path as stored: no empty parts, no characters that would break the
// file's lines.
bool NormalKey(const char* subKey, std::string& path) {
    if (subKey == nullptr) return false;
    path.clear();
    std::string part;
    for (const char* c = subKey;; ++c) {
        if (*c == '\\' || *c == '\0') {
            // Empty parts are dropped here, so "\CLSID\\{A}\" is stored as "CLSID\{A}". A path of
            // separators alone ends up empty and is refused by the return below.
            if (!part.empty()) path += (path.empty() ? "" : "\\") + part;
            part.clear();
            if (*c == '\0') break;
        } else if (*c == '\r' || *c == '\n' || *c == '[' || *c == ']') {
            return false;
        } else {
            part += *c;
        }
    }
    return !path.empty();
}

bool NormalValueName(const char* valueName, std::string& name) {
    name = valueName != nullptr ? valueName : "";
    // Null, "" and "@" all mean the default value, which is kept under the empty name and becomes
    // "@" only when written.
    if (name == "@") name.clear();
    return name.find_first_of("=\r\n[") == std::string::npos;
}

Registry Parse(const std::string& text) {
    Registry registry;
    std::istringstream lines(text);
    std::string line;
    Key* current = nullptr;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string path;
            // Forgetting the previous key first means that the values under an unusable header are
            // skipped instead of landing in the key before it.
            current = nullptr;
            if (!NormalKey(line.substr(1, line.size() - 2).c_str(), path)) continue;
            auto it = std::find_if(registry.begin(), registry.end(),
                                   [&](const Key& k) { return SameText(k.path, path); });
            if (it == registry.end()) {
                registry.push_back({path, {}});
                // Adding a key may move the vector's elements. The pointer stays good because it
                // is taken after the push, and the next header sets it again before anything else
                // is added.
                current = &registry.back();
            } else {
                current = &*it;
            }
            continue;
        }
        // The first "=" ends the name, so data may contain more of them: "a=b=c" is the value "a"
        // with data "b=c". NormalValueName refuses "=" in names for this reason.
        size_t equals = line.find('=');
        if (current == nullptr || equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        if (name == "@") name.clear();
        std::string data = platform::UnescapeLineText(line.substr(equals + 1));
        auto it = std::find_if(current->values.begin(), current->values.end(),
                               [&](const Value& v) { return SameText(v.name, name); });
        if (it == current->values.end()) current->values.push_back({name, data});
        else it->data = data;  // a later duplicate wins
    }
    return registry;
}

// Parse keeps neither comment lines nor lines it cannot use, so the first change after a hand edit
// drops them from the file. Keys and values keep the order in which they were first seen.
std::string Format(const Registry& registry) {
    std::string text = "; Classes registered for this user; written by self-registration.\n";
    for (const Key& key : registry) {
        text += "[" + key.path + "]\n";
        for (const Value& value : key.values)
            text += (value.name.empty() ? std::string("@") : value.name) + "=" + platform::EscapeLineText(value.data) + "\n";
    }
    return text;
}

// A registry another user could write would let them choose what modules
// this user's programs load.
enum class Trust { kTrusted, kOthersMayWrite, kOtherOwner };
Trust TrustOf(const struct stat& status) {
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Trust::kOthersMayWrite;
    // Files owned by root are accepted beside the user's own. The write bits were tested first, so
    // a root-owned file with mode 0664 is still refused.
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return Trust::kOtherOwner;
    return Trust::kTrusted;
}

// Why what ("it", "its folder F") is not trusted.
std::string Distrusted(Trust trust, const std::string& what) {
    return trust == Trust::kOthersMayWrite ? "other users may write " + what : what + " belongs to another user";
}

// The results are "/a" for "/a/b", "/" for "/b", and "." for a bare "b", so there is always a
// folder to check.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Opens the registry file for reading once its folder and the file itself
// may be trusted (the folder as the file: whoever may write it can put a
// file of their own in the registry's place); fd stays -1 when there is no
// file yet. reason, when given, gets why the registry cannot be used.
LONG OpenTrusted(const std::string& path, int& fd, std::string* reason) {
    fd = -1;
    if (path.empty()) {
        if (reason != nullptr) *reason = "there is no class registry: neither POPCLIENT_CLASS_REGISTRY nor HOME is set";
        return ERROR_CANTREAD;
    }
    std::string why;
    LONG result = ERROR_SUCCESS;
    struct stat status{};
    std::string folder = FolderOf(path);
    if (::stat(folder.c_str(), &status) != 0) {
        // A missing folder counts like a missing file: the result stays ERROR_SUCCESS with fd at
        // -1, which callers take as an empty registry.
        if (errno != ENOENT) {
            why = "its folder " + folder + ": " + std::strerror(errno);
            result = ERROR_CANTREAD;
        }
    } else if (!S_ISDIR(status.st_mode)) {
        why = folder + " is not a folder";
        result = ERROR_CANTREAD;
    } else if (Trust trust = TrustOf(status); trust != Trust::kTrusted) {
        why = Distrusted(trust, "its folder " + folder);
        result = ERROR_ACCESS_DENIED;
    } else if (int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); opened < 0) {
        if (errno != ENOENT) {
            why = std::strerror(errno);
            result = ERROR_CANTREAD;
        }
    } else if (::fstat(opened, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(opened);
        why = "it is not a regular file";
        result = ERROR_CANTREAD;
    } else if (Trust trust = TrustOf(status); trust != Trust::kTrusted) {
        ::close(opened);
        why = Distrusted(trust, "it");
        result = ERROR_ACCESS_DENIED;
    } else {
        // The caller owns the descriptor from here and must close it. The type, owner and mode
        // were read from this open descriptor and not from the path, so they describe the very
        // file that will be read, even if the path is replaced meanwhile.
        fd = opened;
    }
    if (reason != nullptr && result != ERROR_SUCCESS)
        *reason = "the class registry " + path + (result == ERROR_ACCESS_DENIED ? " is refused: " : " cannot be read: ") + why;
    return result;
}

// Reads the whole registry; a missing file is an empty one.
LONG Load(Registry& registry) {
    int fd = -1;
    registry.clear();
    if (LONG status = OpenTrusted(ClassRegistryPath(), fd, nullptr); status != ERROR_SUCCESS || fd < 0)
        return status;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // A failed read discards the partial text. Parsing it would let the next Store write back a
    // registry that lacks its tail.
    if (n < 0) return ERROR_CANTREAD;
    registry = Parse(text);
    return ERROR_SUCCESS;
}

bool MakeDirectories(const std::string& directory) {
    if (directory.empty()) return true;
    struct stat status{};
    if (::stat(directory.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
    size_t slash = directory.rfind('/');
    // Parents are made first, by recursion up to the first folder that exists. The slash > 0 test
    // stops it before the root.
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory.substr(0, slash))) return false;
    // EEXIST counts as success because another process may make the folder between the stat and
    // this call.
    return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

LONG Store(const Registry& registry) {
    std::string path = ClassRegistryPath();
    // A name nobody can guess, made here and now: a link planted under it
    // is never followed, and no other writer's copy is taken over.
    std::string temporary = path + ".new.XXXXXX";
    // mkostemp replaces the X characters in temporary itself, so the later rename and unlink use
    // the real name. The copy lies in the registry's own folder, which keeps the rename within one
    // file system.
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return ERROR_CANTWRITE;
    std::string text = Format(registry);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the rename, so that the registry's name is not moved to a
    // file whose contents could still be lost in a crash.
    bool written = ::fchmod(fd, 0600) == 0 && done == text.size() && ::fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed; the other way round, &&
    // would skip it and leak the descriptor.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

// Holds both locks for one read-change-write of the file.
class WriteLock {
public:
    // guard_ is the first member, so the mutex is taken before any file work and released after
    // the destructor has closed the lock file. On every early return status_ holds an error, and
    // the caller must check Status() before going on.
    WriteLock() : guard_(ProcessLock()) {
        std::string path = ClassRegistryPath();
        if (path.empty() || !MakeDirectories(FolderOf(path))) return;
        // Nothing is made in a folder that is refused.
        int fd = -1;
        // Only a refusal stops here. A registry that cannot be read gets past this point and is
        // reported by the caller's Load.
        if (OpenTrusted(path, fd, nullptr) == ERROR_ACCESS_DENIED) {
            status_ = ERROR_ACCESS_DENIED;
            return;
        }
        if (fd >= 0) ::close(fd);
        // The lock is on a separate file because Store replaces the registry by rename. A lock on
        // the registry itself would stay with the old file, and a writer opening the new one would
        // not wait for it.
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) status_ = ERROR_SUCCESS;
    }
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    // ERROR_SUCCESS once held.
    LONG Status() const { return status_; }

private:
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
    LONG status_ = ERROR_CANTWRITE;
};

// The pointer leads into the vector and is good only until keys are added or removed.
Key* FindKey(Registry& registry, const std::string& path) {
    auto it = std::find_if(registry.begin(), registry.end(), [&](const Key& k) { return SameText(k.path, path); });
    return it == registry.end() ? nullptr : &*it;
}

}  // namespace

std::string ClassRegistryProblem() {
    std::string reason;
    int fd = -1;
    // The status can be ignored: reason is filled exactly when it is an error.
    OpenTrusted(ClassRegistryPath(), fd, &reason);
    if (fd >= 0) ::close(fd);
    return reason;
}

std::string ClassRegistryPath() {
    if (const char* setting = std::getenv("POPCLIENT_CLASS_REGISTRY"); setting != nullptr && *setting != '\0')
        return setting;
    // A relative XDG_CONFIG_HOME is passed over and HOME is tried next.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return std::string(config) + "/popclient/classes.reg";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return std::string(home) + "/.config/popclient/classes.reg";
    return {};
}

LONG RegSetKeyValueA(HKEY key, const char* subKey, const char* valueName, DWORD type, const void* data,
                     DWORD size) {
    std::string path;
    std::string name;
    if (key != HKEY_CLASSES_ROOT || type != REG_SZ || data == nullptr || !NormalKey(subKey, path) ||
        !NormalValueName(valueName, name))
        return ERROR_BAD_ARGUMENTS;
    const char* text = static_cast<const char*>(data);
    // With a size, reading stops at the first zero or at size bytes, so "abc" with size 2 is
    // stored as "ab" and needs no zero within the range. With size 0 the text must be zero-ended.
    std::string value = size == 0 ? std::string(text) : std::string(text, ::strnlen(text, size));
    // The lock has to come before Load and last through Store. Otherwise two writers could start
    // from the same contents and the later one would undo the other's change.
    WriteLock lock;
    if (LONG status = lock.Status(); status != ERROR_SUCCESS) return status;
    Registry registry;
    if (LONG status = Load(registry); status != ERROR_SUCCESS) return status;
    Key* found = FindKey(registry, path);
    if (found == nullptr) {
        registry.push_back({path, {}});
        found = &registry.back();
    }
    auto it = std::find_if(found->values.begin(), found->values.end(),
                           [&](const Value& v) { return SameText(v.name, name); });
    if (it == found->values.end()) found->values.push_back({name, value});
    else it->data = value;
    return Store(registry);
}

LONG RegGetValueA(HKEY key, const char* subKey, const char* valueName, DWORD, DWORD* type, void* data,
                  DWORD* size) {
    std::string path;
    std::string name;
    if (key != HKEY_CLASSES_ROOT || !NormalKey(subKey, path) || !NormalValueName(valueName, name) ||
        (data != nullptr && size == nullptr))
        return ERROR_BAD_ARGUMENTS;
    Registry registry;
    {
        // The file lock is not needed for reading, since a rename swaps in a complete file and the
        // reader gets either the old or the new one. The lookup then works on a local copy,
        // outside the mutex.
        std::lock_guard guard(ProcessLock());
        if (LONG status = Load(registry); status != ERROR_SUCCESS) return status;
    }
    Key* found = FindKey(registry, path);
    if (found == nullptr) return ERROR_FILE_NOT_FOUND;
    auto it = std::find_if(found->values.begin(), found->values.end(),
                           [&](const Value& v) { return SameText(v.name, name); });
    if (it == found->values.end()) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = REG_SZ;
    // The closing zero is counted: "Apartment" needs 10 bytes, so a buffer of 9 gets
    // ERROR_MORE_DATA and 10 in size, with data untouched.
    DWORD needed = static_cast<DWORD>(it->data.size() + 1);
    if (size == nullptr) return ERROR_SUCCESS;
    if (data == nullptr) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, it->data.c_str(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

LONG RegDeleteTreeA(HKEY key, const char* subKey) {
    std::string path;
    if (key != HKEY_CLASSES_ROOT || !NormalKey(subKey, path)) return ERROR_BAD_ARGUMENTS;
    WriteLock lock;
    if (LONG status = lock.Status(); status != ERROR_SUCCESS) return status;
    Registry registry;
    if (LONG status = Load(registry); status != ERROR_SUCCESS) return status;
    size_t before = registry.size();
    // Only full paths that were set have entries, so "CLSID\{A}" can be deleted even if just
    // "CLSID\{A}\InprocServer32" is stored.
    std::erase_if(registry, [&](const Key& k) { return InTree(k.path, path); });
    // Nothing matched, so the file is left as it is instead of being rewritten.
    if (registry.size() == before) return ERROR_FILE_NOT_FOUND;
    return Store(registry);
}

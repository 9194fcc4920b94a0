// Where fetched messages go: a Maildir, an mbox file or a directory of .eml
// files. A message is first stored whole in a temporary file of the
// destination's file system, then delivered into its final place, so a
// destination never holds part of a message. Its data is durable before it
// takes its final name. Deliver only starts a batch's writes; Commit, which
// the fetch calls before it records ids or sends "DELE" or "QUIT", waits
// for them and syncs the names of the whole batch together.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A message being received: its temporary file, open for writing.
struct TemporaryFile {
    int fd = -1;
    std::string path;
};

class Destination {
public:
    virtual ~Destination() = default;
    // Where the state file of fetched unique ids lives.
    virtual std::string StateFile() const = 0;
    virtual std::string Describe() const = 0;
    // A new temporary file for the next message's bytes; throws PopctlError.
    virtual TemporaryFile Create() = 0;
    // Takes the temporary file's message (and closes the file) for its
    // final place, which it may take only at the next Commit; throws
    // PopctlError on failure (the destination then holds nothing of the
    // message). Durable once Commit has returned.
    virtual void Deliver(TemporaryFile& file, const std::string& uid, int number) = 0;
    // True when the message is to be written with LF line ends (each wire
    // CR LF made LF, see LfLineEnds); else its bytes as they came.
    virtual bool StoresLfLineEnds() const { return false; }
    // Closes and removes a temporary file that will not be delivered.
    virtual void Discard(TemporaryFile& file);
    // Makes every message delivered so far durable and puts it in its
    // final place (the directories that took new names are synced), or
    // throws PopctlError.
    virtual void Commit() {}
};

// CR LF pairs made LF in a message that arrives in pieces; every other
// byte, a lone CR too, stays as it is.
class LfLineEnds {
public:
    // Appends the piece, converted, to out. A CR at its end is held until
    // the next piece (or Finish) shows what follows it.
    void Convert(const char* data, std::size_t size, std::string& out);
    // Appends what is still held at the end of the message.
    void Finish(std::string& out);

private:
    bool heldCr_ = false;
};

// Each creates what is missing (mode 0700 directories) or throws PopctlError.
std::unique_ptr<Destination> OpenMaildir(const std::string& directory);
std::unique_ptr<Destination> OpenMbox(const std::string& file);
// The state file of an mbox (its StateFile), known before the mbox is
// opened and locked.
std::string MboxStateFile(const std::string& file);
std::unique_ptr<Destination> OpenMessageDirectory(const std::string& directory);
// Delivery to a program: the message on the command's stdin (LF line ends),
// stored only when it exits 0 (see mda_delivery.cpp).
struct MdaSettings {
    std::string command;
    bool shell = false;       // run through /bin/sh -c, the sender as $1
    int timeoutSeconds = 120; // then SIGTERM, SIGKILL
    std::string stateFile;    // the ids fetched through it
};
std::unique_ptr<Destination> OpenMda(const MdaSettings& settings);
// Where the ids fetched through a program are kept: one file for every
// account, under $XDG_STATE_HOME (else ~/.local/state), or throws.
std::string MdaStateFile();
// The words of a command line as a shell splits them (quotes, backslash),
// nothing expanded; throws PopctlError (EX_USAGE) on an unclosed quote.
std::vector<std::string> SplitCommandWords(const std::string& command);

// File helpers shared by the destinations, the state file and the commands
// that write files.
// Writes all bytes to a descriptor or throws ("cannot write what: ...").
void WriteAll(int fd, const char* data, std::size_t size, const std::string& what);
void SyncFile(const std::string& path);       // fsync, or throws
// fsync, then close whether or not it worked (fd becomes -1): 0, or the
// first error number.
int SyncAndClose(int& fd);
void SyncDirectory(const std::string& path);  // fsync of a directory, or throws
void MakeDirectory(const std::string& path);  // mkdir -p with mode 0700, or throws
std::string ParentDirectory(const std::string& path);
std::string UniqueName();                     // time, pid, counter, random, host

// A directory held open, so each message's files are named relative to it
// (no path walk per call) and its entries can be synced with one fsync.
class HeldDirectory {
public:
    explicit HeldDirectory(std::string path);  // throws PopctlError
    ~HeldDirectory();
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    // A new file name in it, open for writing (mode 0600), or throws.
    TemporaryFile CreateFile(const std::string& name, const std::string& failureText);
    // fsync of the directory when a name was added since the last one.
    void SyncIfChanged();
    void MarkChanged() { changed_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool changed_ = false;
};

// Messages written into temporary files of one directory, each to be moved
// into its final place in a target directory once its data is durable. Add
// only starts the write-back, so the disk works on the batch while the next
// messages arrive; Finish syncs the file system once (syncfs) for the whole
// batch, moves each file and then syncs the target once, so a final name
// never shows a file whose data may be missing, and a batch costs two syncs
// whatever its size.
class PendingMoves {
public:
    using NameFor = std::function<std::string(int attempt)>;
    using FailureText = std::function<std::string(const std::string& name, int error)>;

    PendingMoves(HeldDirectory& from, HeldDirectory& to) : from_(from), to_(to) {}
    ~PendingMoves();  // closes and removes every file not moved
    PendingMoves(const PendingMoves&) = delete;
    PendingMoves& operator=(const PendingMoves&) = delete;
    // Takes the file (its fd becomes -1) and starts writing its data out.
    // The file stays open until Finish, so its own write errors are still
    // reported then (one descriptor per message of a batch).
    // It is to be moved to nameFor(1), nameFor(2), ... until a name is free
    // (never replacing a file).
    void Add(TemporaryFile& file, NameFor nameFor, FailureText failureText);
    // Makes every file added since the last Finish durable, moves each in
    // order, then syncs the target. On a failure that file and
    // every one after it are removed, the target is synced for those moved
    // and the error from failureText(name, errno) is thrown.
    void Finish();

private:
    struct Pending {
        int fd;
        std::string name;  // in from
        NameFor nameFor;
        FailureText failureText;
    };
    // Moves one file whose data is durable: 0, or the error with the name
    // last tried.
    int Move(const Pending& file, std::string& final);
    void RemoveFrom(std::size_t first);

    HeldDirectory& from_;
    HeldDirectory& to_;
    std::vector<Pending> pending_;
};

// Where fetched messages go: a Maildir, an mbox file or a directory of .eml
// files. A message is first stored whole in a temporary file of the
// destination's file system, then delivered into its final place and synced,
// so a destination never holds part of a message.
#pragma once

#include <functional>
#include <memory>
#include <string>

class Destination {
public:
    virtual ~Destination() = default;
    // Where the state file of fetched unique ids lives.
    virtual std::string StateFile() const = 0;
    virtual std::string Describe() const = 0;
    // A fresh path for the next message's bytes (the file need not exist).
    virtual std::string TemporaryPath() = 0;
    // Puts the temporary file's message into its final place, synced to
    // disk, and removes the temporary file; throws PopctlError on failure
    // (the destination then holds nothing of the message).
    virtual void Deliver(const std::string& temporary, const std::string& uid, int number) = 0;
    // Removes a temporary file that will not be delivered.
    virtual void Discard(const std::string& temporary);
};

// Each creates what is missing (mode 0700 directories) or throws PopctlError.
std::unique_ptr<Destination> OpenMaildir(const std::string& directory);
std::unique_ptr<Destination> OpenMbox(const std::string& file);
std::unique_ptr<Destination> OpenMessageDirectory(const std::string& directory);

// File helpers shared by the destinations and the state file.
void SyncFile(const std::string& path);       // fsync, or throws
void SyncDirectory(const std::string& path);  // fsync of a directory, or throws
void MakeDirectory(const std::string& path);  // mkdir -p with mode 0700, or throws
std::string ParentDirectory(const std::string& path);
std::string UniqueName();                     // time, pid, counter, random, host
// Syncs the temporary file and links it to pathFor(1), pathFor(2), ... until
// a name is free (never replacing a file), syncs the directory and removes
// the temporary name. On failure nothing of the message is left and the
// error from failureText(path, errno) is thrown.
void LinkIntoPlace(const std::string& temporary, const std::string& directory,
                   const std::function<std::string(int attempt)>& pathFor,
                   const std::function<std::string(const std::string& path, int error)>& failureText);

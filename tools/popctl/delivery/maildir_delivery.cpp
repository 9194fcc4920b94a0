// Maildir delivery: the message is written and synced in tmp/, moved into
// new/ under a unique name (never replacing one), and new/ is synced once
// for the whole run by Commit. Its line ends are LF, as every local reader
// of a Maildir expects (the wire's CR LF shows there as stray CRs).
#include "tools/popctl/delivery/delivery.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

class Maildir : public Destination {
public:
    explicit Maildir(std::string directory) : directory_(std::move(directory)) {
        for (const char* sub : {"", "/tmp", "/new", "/cur"}) MakeDirectory(directory_ + sub);
        // A directory we cannot write into fails now, before any message.
        if (::access((directory_ + "/tmp").c_str(), W_OK) != 0 || ::access((directory_ + "/new").c_str(), W_OK) != 0)
            ThrowOwnError("cannot write into the Maildir " + directory_ + ": " + std::strerror(errno), EX_CANTCREAT);
        tmp_.emplace(directory_ + "/tmp");
        new_.emplace(directory_ + "/new");
    }
    std::string StateFile() const override { return directory_ + "/.popctl-uids"; }
    std::string Describe() const override { return "Maildir " + directory_; }
    TemporaryFile Create() override {
        return tmp_->CreateFile(UniqueName(), "cannot write into " + tmp_->Path());
    }
    void Deliver(TemporaryFile& file, const std::string&, int) override {
        // The tmp/ name first, a fresh one while a message holds it.
        std::string name = file.path.substr(file.path.rfind('/') + 1);
        MoveIntoPlace(
            file, *tmp_, *new_, [&](int attempt) { return attempt == 1 ? name : UniqueName(); },
            [&](const std::string&, int error) {
                return "cannot deliver into " + new_->Path() + ": " + std::strerror(error);
            });
    }
    bool StoresLfLineEnds() const override { return true; }
    void Commit() override { new_->SyncIfChanged(); }

private:
    std::string directory_;
    std::optional<HeldDirectory> tmp_;
    std::optional<HeldDirectory> new_;
};

}  // namespace

std::unique_ptr<Destination> OpenMaildir(const std::string& directory) { return std::make_unique<Maildir>(directory); }

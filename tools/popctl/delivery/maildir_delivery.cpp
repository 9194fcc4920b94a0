// Maildir delivery: the message is written in tmp/ and, at the batch's
// Commit, once its data is durable, moved into new/ under a unique name
// (never replacing one); new/ is then synced once for the batch. Its line ends are LF, as every local reader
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
        pending_.emplace(*tmp_, *new_);
    }
    std::string StateFile() const override { return directory_ + "/.popctl-uids"; }
    std::string Describe() const override { return "Maildir " + directory_; }
    TemporaryFile Create() override {
        return tmp_->CreateFile(UniqueName(), "cannot write into " + tmp_->Path());
    }
    void Deliver(TemporaryFile& file, const std::string&, int) override {
        // The tmp/ name first, a fresh one while a message holds it.
        std::string name = file.path.substr(file.path.rfind('/') + 1);
        pending_->Add(
            file, [name](int attempt) { return attempt == 1 ? name : UniqueName(); },
            [target = new_->Path()](const std::string&, int error) {
                return "cannot deliver into " + target + ": " + std::strerror(error);
            });
    }
    bool StoresLfLineEnds() const override { return true; }
    void Commit() override { pending_->Finish(); }

private:
    std::string directory_;
    std::optional<HeldDirectory> tmp_;
    std::optional<HeldDirectory> new_;
    std::optional<PendingMoves> pending_;  // last, so it goes before the directories
};

}  // namespace

std::unique_ptr<Destination> OpenMaildir(const std::string& directory) { return std::make_unique<Maildir>(directory); }

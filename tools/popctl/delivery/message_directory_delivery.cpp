// A directory of .eml files, one per message, named by its unique id (or its
// number when the server gives none), never replacing a file already there.
// A message takes its name at the batch's Commit, once its data is durable;
// the directory is then synced once for the batch.
#include "tools/popctl/delivery/delivery.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

// A unique id as a file name: letters, digits, '.', '-' and '_' only.
std::string SafeName(const std::string& uid, int number) {
    std::string name;
    for (char c : uid) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || (c == '.' && !name.empty());
        name += plain ? c : '_';
    }
    return name.empty() ? "message-" + std::to_string(number) : name;
}

class MessageDirectory : public Destination {
public:
    explicit MessageDirectory(std::string directory) : directory_(std::move(directory)) {
        MakeDirectory(directory_);
        if (::access(directory_.c_str(), W_OK) != 0)
            ThrowOwnError("cannot write into " + directory_ + ": " + std::strerror(errno), EX_CANTCREAT);
        held_.emplace(directory_);
        pending_.emplace(*held_, *held_);
    }
    std::string StateFile() const override { return directory_ + "/.popctl-uids"; }
    std::string Describe() const override { return "directory " + directory_; }
    TemporaryFile Create() override {
        return held_->CreateFile(".popctl-tmp-" + UniqueName(), "cannot write into " + directory_);
    }
    void Deliver(TemporaryFile& file, const std::string& uid, int number) override {
        std::string base = SafeName(uid, number);
        pending_->Add(
            file,
            [base](int attempt) { return attempt == 1 ? base + ".eml" : base + "-" + std::to_string(attempt) + ".eml"; },
            [directory = directory_](const std::string& name, int error) {
                return "cannot write " + directory + "/" + name + ": " + std::strerror(error);
            });
    }
    void Commit() override { pending_->Finish(); }

private:
    std::string directory_;
    std::optional<HeldDirectory> held_;
    std::optional<PendingMoves> pending_;  // last, so it goes before the directory
};

}  // namespace

std::unique_ptr<Destination> OpenMessageDirectory(const std::string& directory) {
    return std::make_unique<MessageDirectory>(directory);
}

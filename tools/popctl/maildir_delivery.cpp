// Maildir delivery: the message is written and synced in tmp/, linked into
// new/ under a unique name, new/ is synced, and the tmp/ name removed.
#include "tools/popctl/delivery.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

class Maildir : public Destination {
public:
    explicit Maildir(std::string directory) : directory_(std::move(directory)) {
        for (const char* sub : {"", "/tmp", "/new", "/cur"}) MakeDirectory(directory_ + sub);
        // A directory we cannot write into fails now, before any message.
        if (::access((directory_ + "/tmp").c_str(), W_OK) != 0 || ::access((directory_ + "/new").c_str(), W_OK) != 0)
            ThrowOwnError("cannot write into the Maildir " + directory_ + ": " + std::strerror(errno));
    }
    std::string StateFile() const override { return directory_ + "/.popctl-uids"; }
    std::string Describe() const override { return "Maildir " + directory_; }
    std::string TemporaryPath() override { return directory_ + "/tmp/" + UniqueName(); }
    void Deliver(const std::string& temporary, const std::string&, int) override {
        // The tmp/ name first, a fresh one while a message holds it.
        std::string name = temporary.substr(temporary.rfind('/') + 1);
        std::string newDirectory = directory_ + "/new";
        LinkIntoPlace(
            temporary, newDirectory,
            [&](int attempt) { return newDirectory + "/" + (attempt == 1 ? name : UniqueName()); },
            [&](const std::string&, int error) {
                return "cannot deliver into " + newDirectory + ": " + std::strerror(error);
            });
    }

private:
    std::string directory_;
};

}  // namespace

std::unique_ptr<Destination> OpenMaildir(const std::string& directory) { return std::make_unique<Maildir>(directory); }

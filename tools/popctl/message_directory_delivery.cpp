// A directory of .eml files, one per message, named by its unique id (or its
// number when the server gives none), never replacing a file already there.
#include "tools/popctl/delivery.h"

#include "tools/popctl/failure.h"

#include <cerrno>
#include <cstring>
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
            ThrowOwnError("cannot write into " + directory_ + ": " + std::strerror(errno));
    }
    std::string StateFile() const override { return directory_ + "/.popctl-uids"; }
    std::string Describe() const override { return "directory " + directory_; }
    std::string TemporaryPath() override { return directory_ + "/.popctl-tmp-" + UniqueName(); }
    void Deliver(const std::string& temporary, const std::string& uid, int number) override {
        std::string base = directory_ + "/" + SafeName(uid, number);
        LinkIntoPlace(
            temporary, directory_,
            [&](int attempt) { return attempt == 1 ? base + ".eml" : base + "-" + std::to_string(attempt) + ".eml"; },
            [](const std::string& path, int error) { return "cannot write " + path + ": " + std::strerror(error); });
    }

private:
    std::string directory_;
};

}  // namespace

std::unique_ptr<Destination> OpenMessageDirectory(const std::string& directory) {
    return std::make_unique<MessageDirectory>(directory);
}

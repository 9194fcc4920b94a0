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
        SyncFile(temporary);
        std::string base = directory_ + "/" + SafeName(uid, number);
        std::string final = base + ".eml";
        for (int k = 2; ::link(temporary.c_str(), final.c_str()) != 0; ++k) {
            if (errno != EEXIST) {
                int error = errno;
                Discard(temporary);
                ThrowOwnError("cannot write " + final + ": " + std::strerror(error));
            }
            final = base + "-" + std::to_string(k) + ".eml";
        }
        try {
            SyncDirectory(directory_);
        } catch (...) {
            ::unlink(final.c_str());
            Discard(temporary);
            throw;
        }
        ::unlink(temporary.c_str());
    }

private:
    std::string directory_;
};

}  // namespace

std::unique_ptr<Destination> OpenMessageDirectory(const std::string& directory) {
    return std::make_unique<MessageDirectory>(directory);
}

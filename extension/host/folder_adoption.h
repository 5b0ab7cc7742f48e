#pragma once
// Adoption of the app's folder when a user announces it with ExchangeDataNotification. The
// folder is adopted only when it is a real directory (no link anywhere in its path) owned by the
// announcing sender's uid, writable by nobody else, at the fixed place of that user's home, and
// the user is at the console; then the services that read files there reload.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/file_service.h"
#include "platform/bus.h"

namespace brenvik::extension {

enum class AdoptionOutcome {
    adopted,
    alreadyAdopted,
    noPath,           // "applicationSupportURL" missing, not a string or not absolute
    unknownSender,    // the bus could not name the sender's uid
    notADirectory,    // missing, a link, or not a directory
    linkInPath,       // a component of the path is a link
    notSendersFolder, // owned by another uid than the sender's (or by root)
    writableByOthers, // group or others may write it
    untrusted,        // not the fixed place in the owner's home, or the owner is not at the console
};

std::string_view describe(AdoptionOutcome outcome);

class FolderAdoption {
public:
    struct Options {
        std::shared_ptr<cg::FileService> files;
        // Runs after a folder was adopted (the services reload what they read from it).
        std::function<void()> didAdopt;
    };

    explicit FolderAdoption(Options options) : options_(std::move(options)) {}

    // The userInfo of an ExchangeDataNotification and its sender as the bus daemon knows it.
    AdoptionOutcome handleExchangeData(const nlohmann::json& userInfo, const cg::platform::BusSender& sender);

private:
    Options options_;
};

}  // namespace brenvik::extension

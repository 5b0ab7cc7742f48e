#include "folder_adoption.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "foundation/logger.h"

namespace brenvik::extension {

std::string_view describe(AdoptionOutcome outcome) {
    switch (outcome) {
        case AdoptionOutcome::adopted: return "adopted";
        case AdoptionOutcome::alreadyAdopted: return "already adopted";
        case AdoptionOutcome::noPath: return "no absolute folder path";
        case AdoptionOutcome::unknownSender: return "the sender's uid is unknown";
        case AdoptionOutcome::notADirectory: return "not a directory";
        case AdoptionOutcome::linkInPath: return "the path goes through a symbolic link";
        case AdoptionOutcome::notSendersFolder: return "the folder does not belong to the sender";
        case AdoptionOutcome::writableByOthers: return "the folder is writable by other users";
        case AdoptionOutcome::untrusted: return "not the app's folder of the user at the console";
    }
    return "unknown";
}

namespace {

AdoptionOutcome check(const std::string& path, const cg::platform::BusSender& sender) {
    if (!sender.uid) return AdoptionOutcome::unknownSender;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return AdoptionOutcome::notADirectory;
    // Every component, not only the last: a linked parent could later point the folder elsewhere.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved) || path != resolved) return AdoptionOutcome::linkInPath;
    if (st.st_uid == 0 || st.st_uid != *sender.uid) return AdoptionOutcome::notSendersFolder;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return AdoptionOutcome::writableByOthers;
    return AdoptionOutcome::adopted;
}

}  // namespace

AdoptionOutcome FolderAdoption::handleExchangeData(const nlohmann::json& userInfo, const cg::platform::BusSender& sender) {
    auto outcome = [&]() -> AdoptionOutcome {
        auto it = userInfo.find("applicationSupportURL");
        if (it == userInfo.end() || !it->is_string()) return AdoptionOutcome::noPath;
        std::string path = it->get<std::string>();
        // The app's folder is announced in directory form too; the fixed form has no trailing "/".
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (path.empty() || path[0] != '/') return AdoptionOutcome::noPath;

        auto current = options_.files->applicationSupportFolderURL().string();
        while (current.size() > 1 && current.back() == '/') current.pop_back();

        auto result = check(path, sender);
        if (result != AdoptionOutcome::adopted) return result;
        if (current == path) return AdoptionOutcome::alreadyAdopted;
        options_.files->overrideApplicationSupportURL(path);
        auto now = options_.files->applicationSupportFolderURL().string();
        while (now.size() > 1 && now.back() == '/') now.pop_back();
        return now == path ? AdoptionOutcome::adopted : AdoptionOutcome::untrusted;
    }();

    if (outcome == AdoptionOutcome::adopted) {
        cg::NELogger::info("Adopted the app's folder announced by uid " + std::to_string(*sender.uid));
        if (options_.didAdopt) options_.didAdopt();
    } else if (outcome != AdoptionOutcome::alreadyAdopted) {
        cg::NELogger::error("Ignored ExchangeDataNotification from " + sender.uniqueName +
                            (sender.uid ? " (uid " + std::to_string(*sender.uid) + ")" : std::string()) + ": " +
                            std::string(describe(outcome)));
    }
    return outcome;
}

}  // namespace brenvik::extension

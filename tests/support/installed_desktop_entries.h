#pragma once
// The desktop entries of a Debian desktop, for tests that run where those programs are not
// installed: each entry text is read as the index reads it, and it launches the program its Exec
// line names (a bare name from /usr/bin). While the object lives it is the shared bundle lookup.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/system_utility.h"
#include "platform/bundles.h"

namespace cg::testing {

// Entries as Debian's packages install them (id, text).
inline const std::vector<std::pair<std::string, std::string>>& debianDesktopEntries() {
    static const std::vector<std::pair<std::string, std::string>> entries = {
        {"firefox-esr", "[Desktop Entry]\nName=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\nIcon=firefox-esr\n"
                        "Type=Application\n"},
        {"org.gnome.Software", "[Desktop Entry]\nName=Software\nExec=gnome-software %U\nIcon=org.gnome.Software\n"
                               "Type=Application\n"},
    };
    return entries;
}

class InstalledDesktopEntries final : public platform::AppBundleLookup {
public:
    explicit InstalledDesktopEntries(const std::vector<std::pair<std::string, std::string>>& entries = debianDesktopEntries()) {
        for (const auto& [id, text] : entries) {
            const auto entry = platform::parseDesktopEntry(text);
            const auto arguments = entry ? platform::splitDesktopExec(entry->exec) : std::nullopt;
            if (!arguments) continue;
            std::string program = arguments->front();
            if (program.front() != '/') program = "/usr/bin/" + program;
            byExecutable_[program] = {"/usr/share/applications/" + id + ".desktop", program, id, entry->name, entry->icon};
        }
    }

    std::optional<platform::AppBundle> bundleAt(const std::string& path) const override {
        const auto it = byExecutable_.find(path);
        if (it == byExecutable_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, platform::AppBundle> byExecutable_;
};

// Installs a lookup as the shared one for the scope.
class ScopedBundleLookup {
public:
    explicit ScopedBundleLookup(std::shared_ptr<const platform::AppBundleLookup> lookup) {
        SystemUtility::setAppBundleLookup(std::move(lookup));
    }
    ~ScopedBundleLookup() { SystemUtility::setAppBundleLookup(nullptr); }
    ScopedBundleLookup(const ScopedBundleLookup&) = delete;
    ScopedBundleLookup& operator=(const ScopedBundleLookup&) = delete;
};

}  // namespace cg::testing

#pragma once
// The declared internet-access policies of the apps on screen, loaded off the main thread and
// kept per app path, so the activity rows and the information popover show the same badge
// without reading the policy file on every draw. A refresh (the app came to the foreground, or
// that app was launched) loads again while the shown policy stays until its result arrives; a
// result overtaken by a newer load is dropped.
//
// Main thread only.

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "integration/internet_access_policy.h"

namespace brenvik::viewmodels {

using PolicyPtr = std::shared_ptr<const cg::InternetAccessPolicy>;

class InternetAccessPolicyStore : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(std::optional<cg::InternetAccessPolicy>)>;
    // Looks the policy of a normalised app path up off the main thread; the completion runs on
    // the main queue.
    using Lookup = std::function<void(const std::string& appPath, Completion)>;

    explicit InternetAccessPolicyStore(Lookup lookup, QObject* parent = nullptr);
    // The core's lookup service (signature check, parsing, its own file-attribute cache).
    static Lookup systemLookup();

    // Trimmed, absolute, "." and ".." and repeated or trailing separators removed; links are
    // not resolved. None for an absent or blank path.
    static std::optional<std::string> normalizedPath(const std::optional<std::string>& appPath);

    // The policy loaded for the app so far, or null; the first ask for a path starts its load.
    PolicyPtr policy(const std::optional<std::string>& appPath);
    bool isLoading(const std::optional<std::string>& appPath) const;

    // Loads every app asked for so far again (the app became active).
    void refreshAll();
    // Loads one app again (it was launched); nothing for an app never asked for.
    void refresh(const std::optional<std::string>& appPath);

signals:
    // A load for the normalised path wrote its result (present or not).
    void policyChanged(const QString& appPath);

private:
    struct Entry {
        PolicyPtr policy;
        std::uint64_t generation = 0;
        bool loading = false;
    };
    void load(const std::string& key, Entry& entry);

    Lookup lookup_;
    std::map<std::string, Entry> entries_;
};

}  // namespace brenvik::viewmodels

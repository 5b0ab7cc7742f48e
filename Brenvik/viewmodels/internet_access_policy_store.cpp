/*
 * Keeps one entry per normalised app path and fills it through the injected lookup. The first
 * request for a path creates its entry and starts a load; refreshes start further loads for
 * entries that already exist. Every load takes a new generation number, and its completion writes
 * the result only while that number is still the newest.
 */
#include "viewmodels/internet_access_policy_store.h"

#include <QPointer>

#include <filesystem>

#include "integration/internet_access_policy_lookup.h"
#include "platform/dispatch.h"

namespace brenvik::viewmodels {

namespace fs = std::filesystem;

InternetAccessPolicyStore::InternetAccessPolicyStore(Lookup lookup, QObject* parent) : QObject(parent), lookup_(std::move(lookup)) {}

InternetAccessPolicyStore::Lookup InternetAccessPolicyStore::systemLookup() {
    return [](const std::string& appPath, Completion completion) {
        cg::InternetAccessPolicyLookupService::shared().policy(appPath, std::move(completion), cg::platform::mainQueue());
    };
}

// " /opt/a/../b/ " becomes "/opt/b". Each public method that takes a path goes through here, so
// different spellings share one entry.
std::optional<std::string> InternetAccessPolicyStore::normalizedPath(const std::optional<std::string>& appPath) {
    if (!appPath) return std::nullopt;
    const auto first = appPath->find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) return std::nullopt;
    const auto last = appPath->find_last_not_of(" \t\n\r\v\f");
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(appPath->substr(first, last - first + 1)), ec);
    if (ec) return std::nullopt;
    // Normalising keeps a trailing separator, so it is stripped afterwards; the size test leaves
    // the root "/" intact.
    std::string key = path.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

PolicyPtr InternetAccessPolicyStore::policy(const std::optional<std::string>& appPath) {
    const auto key = normalizedPath(appPath);
    if (!key) return nullptr;
    // An entry exists from the first request on, even if its result turns out empty, so repeated
    // draws do not start repeated loads.
    auto [it, inserted] = entries_.try_emplace(*key);
    if (inserted) load(*key, it->second);
    return it->second.policy;
}

bool InternetAccessPolicyStore::isLoading(const std::optional<std::string>& appPath) const {
    const auto key = normalizedPath(appPath);
    if (!key) return false;
    auto it = entries_.find(*key);
    return it != entries_.end() && it->second.loading;
}

void InternetAccessPolicyStore::refreshAll() {
    for (auto& [key, entry] : entries_) load(key, entry);
}

void InternetAccessPolicyStore::refresh(const std::optional<std::string>& appPath) {
    const auto key = normalizedPath(appPath);
    if (!key) return;
    auto it = entries_.find(*key);
    if (it != entries_.end()) load(*key, it->second);
}

void InternetAccessPolicyStore::load(const std::string& key, Entry& entry) {
    const auto generation = ++entry.generation;
    entry.loading = true;
    if (!lookup_) return;
    QPointer<InternetAccessPolicyStore> self(this);
    lookup_(key, [self, key, generation](std::optional<cg::InternetAccessPolicy> result) {
        if (!self) return;
        auto it = self->entries_.find(key);
        // If a refresh starts load 2 while load 1 is running, result 1 finds generation 2 and is
        // dropped, and loading stays true until result 2 lands.
        if (it == self->entries_.end() || it->second.generation != generation) return;
        it->second.loading = false;
        // An empty result replaces an earlier policy with null.
        it->second.policy = result ? std::make_shared<const cg::InternetAccessPolicy>(std::move(*result)) : nullptr;
        emit self->policyChanged(QString::fromStdString(key));
    });
}

}  // namespace brenvik::viewmodels

/*
 * Drives two ways of adding blocklists, by picking catalogue entries or by typing an address, and
 * hands the result to the blocklist manager. The catalogue page holds only a filter and a set of
 * selected ids, and builds its rows afresh on request. The address page moves from idle through
 * checking to valid or invalid, and starts over whenever the text changes. Each check has its own
 * Run object; replacing the text cancels the old run, so a late timer or reply cannot overwrite
 * the newer state.
 */
#include "viewmodels/blocklist_pages.h"

#include <QPointer>
#include <QString>
#include <QUrl>

#include <algorithm>

#include "blocklist/blocklist_custom_list.h"
#include "flow/process.h"

namespace brenvik::viewmodels {

// ---- Catalogue ----

BlocklistCatalogPageModel::BlocklistCatalogPageModel(services::BlocklistManager& manager, std::vector<cg::BlocklistCatalogEntry> entries,
                                                     QObject* parent)
    : QObject(parent), manager_(manager), entries_(std::move(entries)) {
    // A list subscribed elsewhere while the page is open turns into an "Added" row.
    connect(&manager_, &services::BlocklistManager::subscriptionsChanged, this, &BlocklistCatalogPageModel::changed);
}

std::vector<cg::BlocklistCategory> BlocklistCatalogPageModel::visibleCategories() const {
    std::vector<cg::BlocklistCategory> visible;
    for (const auto category : cg::BlocklistCategories::allCases()) {
        const bool used = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
            return std::find(e.categories.begin(), e.categories.end(), category) != e.categories.end();
        });
        if (used) visible.push_back(category);
    }
    return visible;
}

// The selection is left alone, so lists picked under one category stay picked while another is
// shown.
void BlocklistCatalogPageModel::setCategory(std::optional<cg::BlocklistCategory> category) {
    if (category == category_) return;
    category_ = category;
    emit changed();
}

std::vector<CatalogRowPresentation> BlocklistCatalogPageModel::rows() const {
    std::vector<CatalogRowPresentation> rows;
    for (const auto& e : entries_) {
        if (category_ && std::find(e.categories.begin(), e.categories.end(), *category_) == e.categories.end()) continue;
        rows.push_back(presentCatalogEntry(e, manager_.catalog().release(e), manager_.isSubscribed(e.id), selection_.count(e.id) > 0));
    }
    return rows;
}

std::optional<cg::BlocklistCatalogEntry> BlocklistCatalogPageModel::entry(const std::string& id) const {
    for (const auto& e : entries_) {
        if (e.id == id) return e;
    }
    return std::nullopt;
}

// Ignores unknown ids, lists already subscribed and entries for which the catalogue has no
// release.
void BlocklistCatalogPageModel::toggle(const std::string& id) {
    const auto e = entry(id);
    if (!e || manager_.isSubscribed(id) || !manager_.catalog().release(*e)) return;
    // erase returns how many ids it removed; 0 means the list was not selected, so it is inserted
    // instead.
    if (!selection_.erase(id)) selection_.insert(id);
    emit changed();
}

std::string BlocklistCatalogPageModel::addButtonTitle() const {
    if (selection_.empty()) return "Add";
    if (selection_.size() == 1) return "Add 1 List";
    return "Add " + std::to_string(selection_.size()) + " Lists";
}

bool BlocklistCatalogPageModel::add() {
    std::vector<cg::BlocklistCatalogEntry> chosen;
    // Walking the entries rather than the selection gives catalogue order, since the set is sorted
    // by id.
    for (const auto& e : entries_) {
        if (selection_.count(e.id)) chosen.push_back(e);
    }
    return manager_.subscribe(chosen);
}

// ---- Custom address ----

struct BlocklistCustomURLPageModel::Run {
    std::string trimmed;
    // Callbacks test this flag as well, for the case where one is already on its way when the run
    // is cancelled.
    bool cancelled = false;
    // Stays null for empty text; the probe below stays null until the delay has passed and the
    // address has been accepted.
    std::shared_ptr<cg::platform::WorkItem> delay;
    std::shared_ptr<services::BlocklistCancellation> probe;

    void cancel() {
        cancelled = true;
        if (delay) delay->cancel();
        if (probe) probe->cancel();
    }
};

BlocklistCustomURLPageModel::BlocklistCustomURLPageModel(services::BlocklistManager& manager, QObject* parent)
    : QObject(parent), manager_(manager) {
    // With the text still empty this leaves the page idle and schedules nothing.
    startCheck();
}

BlocklistCustomURLPageModel::~BlocklistCustomURLPageModel() {
    if (run_) run_->cancel();
}

void BlocklistCustomURLPageModel::setURLText(const std::string& text) {
    if (text == urlText_) return;
    urlText_ = text;
    startCheck();
}

void BlocklistCustomURLPageModel::setName(const std::string& name) {
    if (name == name_) return;
    name_ = name;
    emit changed();
}

void BlocklistCustomURLPageModel::setMatchSubdomains(bool on) {
    if (on == matchSubdomains_) return;
    matchSubdomains_ = on;
    emit changed();
}

void BlocklistCustomURLPageModel::startCheck() {
    // At most one run is live. Keystrokes at 0, 300 and 500 ms cancel the first two delays, and a
    // single probe starts at about 1100 ms.
    if (run_) run_->cancel();
    auto run = std::make_shared<Run>();
    run->trimmed = std::string(cg::trimmedWhitespaceAndNewlines(urlText_));
    run_ = run;
    // The state turns to checking at once, not after the delay, so the result for the previous
    // text can no longer be added.
    state_ = run->trimmed.empty() ? CheckState{} : CheckState{CheckState::Kind::checking, std::nullopt, {}};
    // A subdomain setting that came from the previous list's suggestion is withdrawn with that
    // list; one turned on without a suggestion is kept.
    if (subdomainsWereSuggested_) {
        matchSubdomains_ = false;
        subdomainsWereSuggested_ = false;
    }
    emit changed();
    if (run->trimmed.empty()) return;

    // The run holds its delay and probe, so their closures hold the run weakly (else each
    // keystroke's run would keep itself alive); the page keeps the current run.
    QPointer<BlocklistCustomURLPageModel> weak(this);
    std::weak_ptr<Run> weakRun = run;
    run->delay = cg::platform::mainQueue()->asyncAfter(checkDelay, [weak, weakRun] {
        const auto run = weakRun.lock();
        if (!weak || !run || run->cancelled) return;
        weak->probe(run);
    });
}

// Runs on the main queue after the pause. The two local tests come first, so a malformed or
// already subscribed address never reaches checkURL.
void BlocklistCustomURLPageModel::probe(const std::shared_ptr<Run>& run) {
    const auto address = cg::BlocklistCustomURL::normalized(run->trimmed);
    if (!address) {
        state_ = {CheckState::Kind::invalid, std::nullopt, services::BlocklistInstallError::invalidURL().errorDescription()};
        emit changed();
        return;
    }
    for (const auto& s : manager_.subscriptions()) {
        if (s.customURL == *address) {
            state_ = {CheckState::Kind::invalid, std::nullopt, duplicateMessage};
            emit changed();
            return;
        }
    }
    QPointer<BlocklistCustomURLPageModel> weak(this);
    std::weak_ptr<Run> weakRun = run;
    // The handle is stored in the run so that a later keystroke or the destructor can cancel the
    // request.
    run->probe = manager_.checkURL(*address, [weak, weakRun](std::optional<services::BlocklistURLCheck> check,
                                                              std::optional<services::BlocklistError> error) {
        const auto run = weakRun.lock();
        if (!weak || !run || run->cancelled) return;
        auto& self = *weak;
        if (!check) {
            self.state_ = {CheckState::Kind::invalid, std::nullopt, error ? error->localizedDescription() : std::string()};
            emit self.changed();
            return;
        }
        self.state_ = {CheckState::Kind::valid, check, {}};
        std::string candidate;
        // The list's own title is preferred, else the file name without its last extension:
        // "ads.hosts.txt" gives "ads.hosts". A leading dot is no extension, so ".hosts" stays
        // whole.
        if (check->preview.title) {
            candidate = *check->preview.title;
        } else {
            candidate = QUrl(QString::fromStdString(check->url)).fileName().toStdString();
            const auto dot = candidate.rfind('.');
            if (dot != std::string::npos && dot > 0) candidate.erase(dot);
        }
        // Only an empty name or the previous suggestion is replaced. "ads" suggested for one
        // address gives way to the next suggestion, while a name the user typed survives.
        if (self.name_.empty() || self.name_ == self.suggestedName_) {
            self.name_ = candidate;
            self.suggestedName_ = candidate;
        }
        // The flag is set only when the suggestion itself turned the option on, so startCheck does
        // not undo a choice that was already there.
        if (check->preview.suggestsMatchingSubdomains && !self.matchSubdomains_) {
            self.matchSubdomains_ = true;
            self.subdomainsWereSuggested_ = true;
        }
        emit self.changed();
    });
}

std::string BlocklistCustomURLPageModel::summary() const { return state_.check ? checkSummary(*state_.check) : std::string(); }

std::optional<std::string> BlocklistCustomURLPageModel::fromLine() const {
    if (!state_.check) return std::nullopt;
    // Trimmed as in startCheck, so stray spaces around the typed address do not count as a
    // difference.
    const std::string trimmed(cg::trimmedWhitespaceAndNewlines(urlText_));
    if (state_.check->url == trimmed) return std::nullopt;
    return "From " + state_.check->url;
}

// The name falls back from the trimmed text to the host of the address, then to "Custom List", so
// it is never empty.
bool BlocklistCustomURLPageModel::add() {
    if (state_.kind != CheckState::Kind::valid || !state_.check) return false;
    const auto& check = *state_.check;
    std::string displayName(cg::trimmedWhitespaceAndNewlines(name_));
    if (displayName.empty()) displayName = QUrl(QString::fromStdString(check.url)).host().toStdString();
    if (displayName.empty()) displayName = "Custom List";

    // Stores the address reported by the check, not the typed text, which is what later duplicate
    // tests compare against.
    cg::BlocklistSubscription subscription{cg::BlocklistSubscription::makeCustomID(), displayName, check.url, true, matchSubdomains_,
                                           std::nullopt};
    return manager_.addCustom(std::move(subscription));
}

}  // namespace brenvik::viewmodels

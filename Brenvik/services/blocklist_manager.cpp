/*
 * Keeps the user's blocklist subscriptions and installs their files one after another. Changes to
 * the subscriptions go through commit(), which stores them, publishes them and applies them. New
 * or outdated lists enter a queue of ids. processQueue() starts one job, install() runs its
 * download and its verification or compilation on the work queue, and finishInstall() records the
 * outcome and starts the next job. The manager's members have no lock, so background steps hop
 * back through onMain() before they touch them; what a job needs off the main thread travels in
 * its shared Install object.
 */
#include "services/blocklist_manager.h"

#include <algorithm>
#include <system_error>

#include "blocklist/blocklist_file.h"
#include "blocklist/blocklist_service.h"
#include "foundation/file_service.h"
#include "foundation/logger.h"
#include "foundation/notification_names.h"
#include "platform/files.h"

namespace brenvik::services {

namespace {

// The error_code overload reports a missing or undeletable file without throwing, so cleanup on a
// failure path cannot replace the error being handled.
void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void removeQuietly(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) removeQuietly(path);
}

// Hops to the main thread with the manager held weakly.
template <typename F>
void onMain(QPointer<BlocklistManager> manager, F&& work) {
    // The weak pointer is tested on the main thread at the moment the work runs, so work posted
    // for a manager that has since been destroyed is dropped.
    cg::platform::mainQueue()->async([manager, work = std::forward<F>(work)]() mutable {
        if (manager) work(*manager);
    });
}

}  // namespace

// One running job, shared by the main thread and the work queue. Its steps follow one another,
// each posted by the one before, so the plain fields need no lock; the cancellation object is the
// part used from both sides at once.
struct BlocklistManager::Install {
    // With prebuilt, one file is checked against its release and copied into place. With compile,
    // the downloaded sources are built into the final file on this computer.
    enum class Road { prebuilt, compile };

    cg::BlocklistSubscription subscription;
    std::filesystem::path destination;
    Road road = Road::compile;
    std::vector<std::string> sources;
    // The cap applies to each source separately, not to their sum. The default stands for custom
    // lists and for catalogue lists compiled here; the prebuilt road replaces it.
    std::int64_t maxBytes = BlocklistDownloader::customListByteLimit;
    std::optional<cg::BlocklistCatalogEntry> entry;
    // Can be set on the compile road too, where its version is still recorded for the finished
    // list.
    std::optional<cg::BlocklistRelease> release;
    std::shared_ptr<BlocklistCancellation> cancellation = std::make_shared<BlocklistCancellation>();
    // Filled in by the worker after the destination file is written; finishInstall() copies it
    // into the stored subscription.
    std::optional<cg::BlocklistSubscription::Installed> installed;
};

BlocklistCatalogSource BlocklistCatalogSource::builtIn() {
    BlocklistCatalogSource source;
    // Turns the catalogue's pointer into an optional copy, with null becoming nullopt, so callers
    // do not depend on the catalogue's storage.
    source.entry = [](const std::string& id) -> std::optional<cg::BlocklistCatalogEntry> {
        const auto* entry = cg::BlocklistCatalog::entry(id);
        if (!entry) return std::nullopt;
        return *entry;
    };
    source.release = [](const cg::BlocklistCatalogEntry& entry) { return entry.release(); };
    source.downloadURL = [](const cg::BlocklistCatalogEntry& entry) { return entry.downloadURL(); };
    return source;
}

BlocklistManager::Environment BlocklistManager::Environment::standard() {
    Environment environment;
    environment.settings = &cg::AppSettingService::shared();
    environment.blockRules = &cg::BlockRuleService::shared();
    environment.applyLists = [](const std::vector<cg::BlocklistSubscription>& subscriptions) {
        cg::BlocklistService::shared()->apply(subscriptions);
    };
    environment.center = cg::NotificationCenter::defaultCenter();
    environment.blocklistsFolder = [] { return cg::FileService::shared()->blocklistsFolderURL(); };
    environment.catalog = BlocklistCatalogSource::builtIn();
    environment.workQueue = std::make_shared<cg::platform::ConcurrentQueue>("com.corvane.brenvik.blocklists", 2);
    environment.wallClock = cg::platform::WallClock::system();
    return environment;
}

// The instance is allocated once and not deleted, so its destructor does not run at program exit.
BlocklistManager& BlocklistManager::shared() {
    static BlocklistManager* instance = new BlocklistManager(Environment::standard());
    return *instance;
}

// Reads the stored subscriptions without applying them or queueing installs; start() does both.
BlocklistManager::BlocklistManager(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    subscriptions_ = environment_.settings->blocklistSubscriptions();
}

// Stops the running transfer. The worker holds its own reference to the job and can unwind after
// the manager is gone.
BlocklistManager::~BlocklistManager() {
    if (currentInstall_) currentInstall_->cancellation->cancel();
}

void BlocklistManager::setSubscriptions(std::vector<cg::BlocklistSubscription> subscriptions) {
    subscriptions_ = std::move(subscriptions);
    emit subscriptionsChanged();
}

std::optional<BlocklistManager::Activity> BlocklistManager::activity(const std::string& id) const {
    auto it = activities_.find(id);
    if (it == activities_.end()) return std::nullopt;
    return it->second;
}

// nullopt removes the entry. The signal is emitted on each call, even when nothing was there to
// remove, so callers test activities_ first where that matters.
void BlocklistManager::setActivity(const std::string& id, std::optional<Activity> activity) {
    if (activity) {
        activities_[id] = *activity;
    } else {
        activities_.erase(id);
    }
    emit activitiesChanged();
}

bool BlocklistManager::isSubscribed(const std::string& id) const {
    return std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) { return s.id == id; });
}

std::optional<cg::BlocklistSubscription> BlocklistManager::subscription(const std::string& id) const {
    for (const auto& s : subscriptions_) {
        if (s.id == id) return s;
    }
    return std::nullopt;
}

// A custom subscription has no catalogue entry. install() relies on this to tell the two kinds of
// list apart, and start() to leave installed custom lists alone.
std::optional<cg::BlocklistCatalogEntry> BlocklistManager::catalogEntry(const cg::BlocklistSubscription& subscription) const {
    if (subscription.isCustom()) return std::nullopt;
    return environment_.catalog.entry(subscription.id);
}

std::optional<std::filesystem::path> BlocklistManager::fileOf(const cg::BlocklistSubscription& subscription) const {
    auto name = subscription.fileName();
    if (!name) return std::nullopt;
    return environment_.blocklistsFolder() / *name;
}

void BlocklistManager::switchBlockListOn() {
    if (!environment_.blockRules->isBlockListEnabled()) environment_.blockRules->setIsBlockListEnabled(true);
}

// Ids are compared with the stored subscriptions and with those collected in this call. With "a"
// stored, the entries a, b, b add a single "b". If nothing is left to add, the result is true.
bool BlocklistManager::subscribe(const std::vector<cg::BlocklistCatalogEntry>& entries) {
    std::vector<cg::BlocklistSubscription> added;
    for (const auto& entry : entries) {
        const bool already = isSubscribed(entry.id) ||
                             std::any_of(added.begin(), added.end(), [&](const auto& s) { return s.id == entry.id; });
        if (!already) added.push_back(cg::subscriptionFor(entry));
    }
    return add(std::move(added));
}

bool BlocklistManager::addCustom(cg::BlocklistSubscription subscription) {
    std::vector<cg::BlocklistSubscription> added;
    added.push_back(std::move(subscription));
    return add(std::move(added));
}

// Commits before queueing because processQueue() looks each id up in subscriptions_ and skips
// those it does not find. When storing fails, the main switch and the queue stay untouched.
bool BlocklistManager::add(std::vector<cg::BlocklistSubscription> added) {
    if (added.empty()) return true;
    auto next = subscriptions_;
    next.insert(next.end(), added.begin(), added.end());
    if (!commit(std::move(next))) return false;
    switchBlockListOn();
    for (const auto& s : added) enqueueInstall(s.id);
    return true;
}

// Returns true when the id is unknown or already in the wanted state, since there is nothing to
// store. The installed file stays on disk either way.
bool BlocklistManager::setEnabled(bool enabled, const std::string& id) {
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) { return s.id == id; });
    if (it == subscriptions_.end() || it->isEnabled == enabled) return true;
    auto next = subscriptions_;
    next[static_cast<std::size_t>(it - subscriptions_.begin())].isEnabled = enabled;
    if (commit(std::move(next))) return true;
    // The switch the user clicked shows the stored state again.
    emit subscriptionsChanged();
    return false;
}

// Copies the subscription first, because its file name is needed after it has left the list. The
// file is deleted last, once the lists have been applied without it; if storing fails, the
// subscription, its job and its file all remain.
bool BlocklistManager::remove(const std::string& id) {
    const auto removed = subscription(id);
    if (!removed) return true;
    auto next = subscriptions_;
    next.erase(std::remove_if(next.begin(), next.end(), [&](const auto& s) { return s.id == id; }), next.end());
    if (!commit(std::move(next))) return false;
    pending_.erase(std::remove(pending_.begin(), pending_.end(), id), pending_.end());
    if (currentID_ == id) {
        if (currentInstall_) currentInstall_->cancellation->cancel();
        // Lets enqueueInstall() accept this id again while the cancelled job is still unwinding.
        // Without it, a user who removes a list in mid-download and adds it back at once would get
        // no new install.
        currentWasCancelled_ = true;
    }
    if (activities_.count(id)) setActivity(id, std::nullopt);
    if (auto file = fileOf(*removed)) removeQuietly(*file);
    return true;
}

bool BlocklistManager::commit(std::vector<cg::BlocklistSubscription> next) {
    // Stored first: the filter host goes by the file, so a list it lacks is not shown or applied.
    if (!environment_.settings->setBlocklistSubscriptions(next)) return false;
    // Memory is updated before the lists are applied and the notification is posted, so observers
    // that ask the manager see the new state.
    setSubscriptions(std::move(next));
    environment_.applyLists(subscriptions_);
    environment_.center->post(cg::notifications::BlockRulesDidChangeNotification);
    return true;
}

// Applies what is stored first, so lists already installed take effect without waiting for
// downloads. A list is queued when it has no installed file recorded or when its recorded version
// differs from the catalogue's release; the test is for inequality, not for a newer version.
void BlocklistManager::start() {
    environment_.applyLists(subscriptions_);
    for (const auto& s : subscriptions_) {
        if (!s.installed) {
            enqueueInstall(s.id);
            continue;
        }
        auto entry = catalogEntry(s);
        if (!entry) continue;
        auto release = environment_.catalog.release(*entry);
        if (release && s.installed->version != release->version) enqueueInstall(s.id);
    }
}

// An id waits in the queue at most once. A running install also counts as a duplicate unless it
// was cancelled.
void BlocklistManager::enqueueInstall(const std::string& id) {
    if (std::find(pending_.begin(), pending_.end(), id) != pending_.end()) return;
    if (currentID_ == id && !currentWasCancelled_) return;
    pending_.push_back(id);
    setActivity(id, Activity::waiting());
    if (workerRunning_) return;
    workerRunning_ = true;
    // Posted rather than called, so add() and start() finish queueing their ids before the first
    // install begins. workerRunning_ stays true until the queue is empty, which keeps a second
    // chain of jobs from starting.
    onMain(QPointer<BlocklistManager>(this), [](BlocklistManager& self) { self.processQueue(); });
}

// Starts at most one job. Ids without a subscription are skipped, and the worker flag is cleared
// only when the loop has emptied the queue.
void BlocklistManager::processQueue() {
    while (!pending_.empty()) {
        const std::string id = pending_.front();
        pending_.pop_front();
        auto s = subscription(id);
        if (!s) continue;
        currentID_ = id;
        currentWasCancelled_ = false;
        install(*s);
        return;  // finishInstall continues the queue
    }
    workerRunning_ = false;
}

// Progress comes through the main queue and may arrive after remove() cleared the activity or a
// new subscription set it to waiting. Such late reports are dropped, so they cannot bring back a
// download display.
void BlocklistManager::updateProgress(const std::string& id, std::optional<double> fraction) {
    auto it = activities_.find(id);
    if (it == activities_.end() || it->second.kind != Activity::Kind::downloading) return;
    setActivity(id, Activity::downloading(fraction));
}

// Picks the file, the road and the sources on the main thread, then hands over to the work queue.
// Each way out ends in finishInstall(), which keeps the queue moving.
void BlocklistManager::install(const cg::BlocklistSubscription& subscription) {
    auto job = std::make_shared<Install>();
    job->subscription = subscription;
    currentInstall_ = job;
    setActivity(subscription.id, Activity::downloading(std::nullopt));

    QPointer<BlocklistManager> weak(this);
    // Posts the failure instead of calling finishInstall() directly. That method starts the next
    // install, so a run of lists failing early would otherwise nest one call inside another.
    auto fail = [weak, job](BlocklistError error) {
        onMain(weak, [job, error](BlocklistManager& self) { self.finishInstall(job, error); });
    };

    auto file = fileOf(subscription);
    if (!file) return fail(BlocklistError::install(BlocklistInstallError::notAvailable()));
    job->destination = *file;
    if (auto error = cg::platform::ensureDirectory(file->parent_path())) {
        return fail(BlocklistError::file(error.message(), "fileWriteUnknown(" + std::to_string(error.value()) + ")"));
    }

    if (subscription.customURL) {
        job->sources = {*subscription.customURL};
    } else {
        job->entry = catalogEntry(subscription);
        if (!job->entry) return fail(BlocklistError::install(BlocklistInstallError::notAvailable()));
        job->release = environment_.catalog.release(*job->entry);
        const auto url = environment_.catalog.downloadURL(*job->entry);
        // The prebuilt road needs a release, a digest to check and an address. If one is absent,
        // the entry's source addresses are used, and without those the list is not available.
        if (job->release && !job->release->sha256.empty() && url) {
            job->road = Install::Road::prebuilt;
            job->sources = {*url};
            // The allowance only bounds the transfer; verify() still compares the size with the
            // release afterwards.
            job->maxBytes = job->release->byteSize + catalogueByteAllowance;
        } else if (!job->entry->sourceURLs.empty()) {
            // No prebuilt file can be verified for this release: build the list here from
            // its publishers' own files.
            job->sources = job->entry->sourceURLs;
        } else {
            return fail(BlocklistError::install(BlocklistInstallError::notAvailable()));
        }
    }

    // Copied out so that the worker does not read the manager's members from its own thread.
    const auto downloader = environment_.downloader;
    const auto workQueue = environment_.workQueue;
    const auto wallClock = environment_.wallClock;
    workQueue->async([weak, job, downloader, workQueue, wallClock] {
        std::vector<std::filesystem::path> downloaded;
        try {
            const double count = static_cast<double>(job->sources.size());
            for (std::size_t i = 0; i < job->sources.size(); ++i) {
                const std::string id = job->subscription.id;
                auto progress = [weak, id, i, count](std::optional<double> fraction) {
                    std::optional<double> overall;
                    // Each source counts as an equal share. With three sources and the second half
                    // received, i is 1 and the result is (1 + 0.5) / 3 = 0.5. A source of unknown
                    // size gives no overall fraction.
                    if (fraction) overall = (static_cast<double>(i) + *fraction) / count;
                    onMain(weak, [id, overall](BlocklistManager& self) { self.updateProgress(id, overall); });
                };
                downloaded.push_back(downloader.download(job->sources[i], job->maxBytes, progress, *job->cancellation));
            }
        } catch (const BlocklistError& error) {
            // Removes the sources that finished before the failure; the failed download leaves no
            // file of its own.
            removeQuietly(downloaded);
            onMain(weak, [job, error](BlocklistManager& self) { self.finishInstall(job, error); });
            return;
        }
        // Taken once after the last download, so the version, the list's date and the installed
        // record of a local build agree.
        const double finishedAt = wallClock->secondsSince1970();

        onMain(weak, [job, downloaded, finishedAt, workQueue](BlocklistManager& self) {
            // Checked on the main thread, where remove() sets the cancellation. The temporary
            // files go first, then finishInstall() lets the queue continue.
            if (job->cancellation->isCancelled() || self.currentInstall_ != job) {
                removeQuietly(downloaded);
                self.finishInstall(job, BlocklistError::cancelled());
                return;
            }
            self.setActivity(job->subscription.id, Activity::compiling());
            QPointer<BlocklistManager> weakSelf(&self);
            workQueue->async([weakSelf, job, downloaded, finishedAt] {
                std::optional<BlocklistError> failure;
                try {
                    if (job->road == Install::Road::prebuilt) {
                        // Verification comes before the replacement, so a damaged download leaves
                        // the installed file as it was. The cancellation check between them is the
                        // last one before the destination changes.
                        BlocklistDownloader::verify(downloaded.front(), *job->release);
                        if (job->cancellation->isCancelled()) throw BlocklistError::cancelled();
                        BlocklistDownloader::replaceFile(job->destination, downloaded.front());
                        const auto& release = *job->release;
                        // The date comes from the release's version when that can be read as one,
                        // otherwise from the time the download finished.
                        job->installed = cg::BlocklistSubscription::Installed{
                            release.version, cg::BlocklistVersion::date(release.version).value_or(finishedAt),
                            release.entryCount, release.byteSize};
                    } else {
                        cg::BlocklistCompiler::Result result;
                        if (job->entry) {
                            cg::BlocklistCompiler::Output output;
                            output.id = job->entry->id;
                            output.name = job->entry->name;
                            output.version = cg::BlocklistVersion::stringForDate(finishedAt);
                            output.matchSubdomains = job->subscription.matchSubdomains;
                            output.date = finishedAt;
                            output.sourceURLs = job->entry->sourceURLs;
                            output.license = job->entry->licenseName;
                            result = BlocklistDownloader::compile(downloaded, job->destination, output);
                        } else {
                            // A custom list has a single address, so the first downloaded file is
                            // the whole input.
                            result = BlocklistDownloader::compile(downloaded.front(), job->destination, job->subscription,
                                                                  finishedAt);
                        }
                        // A catalogue list built here keeps its release's version, so that the launch
                        // check asks for a new build only when an update brings a new release.
                        const std::string version = job->release ? job->release->version : result.metadata.version;
                        // The size is taken as the end of the metadata block: an offset of 1,000
                        // and a length of 200 are recorded as 1,200 bytes.
                        job->installed = cg::BlocklistSubscription::Installed{
                            version, finishedAt, static_cast<std::int64_t>(result.header.entryCount),
                            static_cast<std::int64_t>(result.header.metadataOffset + result.header.metadataLength)};
                    }
                } catch (const BlocklistError& error) {
                    failure = error;
                }
                // Needed after success as well, because replaceFile() copies its source and leaves
                // it in place.
                removeQuietly(downloaded);
                onMain(weakSelf, [job, failure](BlocklistManager& self) { self.finishInstall(job, failure); });
            });
        });
    });
}

// Ends the current job on the main thread; an empty result means success. A job that is no longer
// current returns at once and leaves the queue to the one that is.
void BlocklistManager::finishInstall(const std::shared_ptr<Install>& job, Result result) {
    if (currentInstall_ != job) return;
    const std::string id = job->subscription.id;

    if (!result) {
        auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) { return s.id == id; });
        if (!job->cancellation->isCancelled() && it != subscriptions_.end()) {
            // Starts from the present subscriptions, not from the job's copy, so a switch the user
            // flipped during the install is kept. Only the installed record changes.
            auto next = subscriptions_;
            next[static_cast<std::size_t>(it - subscriptions_.begin())].installed = job->installed;
            if (!commit(std::move(next))) {
                result = BlocklistError::file("The list could not be saved in the settings file, so it is not in effect.",
                                              "settings file not written");
            }
        } else {
            // remove() may have deleted the file before the worker wrote it, so it is deleted
            // again here. If the list was added back meanwhile, the file stays and the queued
            // install replaces it.
            if (it == subscriptions_.end()) removeQuietly(job->destination);
            result = BlocklistError::cancelled();
        }
    }

    if (!result) {
        setActivity(id, std::nullopt);
    } else if (result->isCancellation()) {
        // An id that is queued again already shows its own waiting state, which must survive the
        // end of the cancelled job.
        if (std::find(pending_.begin(), pending_.end(), id) == pending_.end() && activities_.count(id)) {
            setActivity(id, std::nullopt);
        }
    } else {
        cg::Logger::error("[Blocklists] " + id + " failed: " + result->printedForm());
        if (isSubscribed(id)) setActivity(id, Activity::failed(result->localizedDescription()));
    }

    // Cleared before processQueue(), which sets both again when it starts the next job.
    currentID_.reset();
    currentInstall_.reset();
    processQueue();
}

// Probes an address on the work queue and reports on the main thread with either a check or a
// failure. The manager is not captured, so the completion can run after it is gone; callers use
// the returned object to stop it.
std::shared_ptr<BlocklistCancellation> BlocklistManager::checkURL(const std::string& url, CheckCompletion completion) {
    auto cancellation = std::make_shared<BlocklistCancellation>();
    const auto downloader = environment_.downloader;
    environment_.workQueue->async([downloader, url, cancellation, completion = std::move(completion)] {
        std::optional<BlocklistURLCheck> check;
        std::optional<BlocklistError> failure;
        try {
            check = downloader.checkURL(url, cancellation.get());
        } catch (const BlocklistError& error) {
            failure = error;
        }
        cg::platform::mainQueue()->async([cancellation, completion, check, failure] {
            // Tested on the main thread just before the call, so once cancel() has been called
            // there, a completion that has not yet run will not run.
            if (!cancellation->isCancelled()) completion(check, failure);
        });
    });
    return cancellation;
}

}  // namespace brenvik::services

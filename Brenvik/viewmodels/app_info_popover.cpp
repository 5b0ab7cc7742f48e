/*
 * Turns one process into the labels, rows and actions of an information popover. The functions in
 * app_info compute their results from the arguments alone, while the model adds live state and
 * forwards changes of the block list, allow list and alert center as its own changed signal, after
 * which a view reads the getters again. Signature info comes from the cache if it is there, else
 * from an inspection on a background queue whose result returns through the main queue. A load ID
 * ties each result to the request that is still current, so late answers are dropped.
 */
#include "viewmodels/app_info_popover.h"

#include <QDateTime>
#include <QPointer>

#include <filesystem>


#include "services/interactive_connection_alert_center.h"
#include "viewmodels/approval_list.h"
#include "viewmodels/date_text.h"
#include "viewmodels/rule_actions.h"

namespace brenvik::viewmodels {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }

std::string trimmed(const std::string& s) { return text(s).trimmed().toStdString(); }

}  // namespace

namespace app_info {

AppInfoLabel processKind(const cg::Process& process) {
    // The path test comes first, so a process with a bundle identifier but a blank executable path
    // still reads as a system process.
    if (trimmed(process.executablePath()).empty()) return {QStringLiteral("System Process"), QStringLiteral("network")};
    if (process.bundleID()) return {QStringLiteral("Application"), QStringLiteral("app.badge")};
    return {QStringLiteral("Process"), QStringLiteral("terminal")};
}

Facts detailRows(const cg::Process& process, const QLocale& locale) {
    Facts rows;
    const bool noExecutable = trimmed(process.executablePath()).empty();
    rows.emplace_back(QStringLiteral("Executable:"), noExecutable ? QStringLiteral("Not available") : text(process.executablePath()));
    rows.emplace_back(QStringLiteral("User ID:"), QString::number(process.uid()));
    rows.emplace_back(QStringLiteral("First Seen:"), localDateTimeText(process.createdAt(), locale, TimeDetail::minutes));
    // A process without an IP set counts as 0: three flows and no set read "3 domains, 0 IPs".
    const auto ips = process.ips() ? process.ips()->size() : 0;
    rows.emplace_back(QStringLiteral("Connections:"),
                      QStringLiteral("%1 domains, %2 IPs").arg(process.flows().size()).arg(ips));
    return rows;
}

std::optional<std::string> signatureInspectionPath(const cg::Process& process) {
    const std::string path = trimmed(process.appPath() ? *process.appPath() : process.executablePath());
    if (path.empty()) return std::nullopt;
    return path;
}

AppInfoLabel listActionLook(RuleBlockStatus status) {
    switch (status) {
        // The title names what a click will do, not the present state. The symbol follows the
        // effect: both actions that unblock share shield.slash, both that block share hand.raised.
        case RuleBlockStatus::blockedWithoutRule: return {QStringLiteral("Add to Allow List"), QStringLiteral("shield.slash")};
        case RuleBlockStatus::allowedByRule: return {QStringLiteral("Remove from Allow List"), QStringLiteral("hand.raised")};
        case RuleBlockStatus::notBlocked: return {QStringLiteral("Add to Block List"), QStringLiteral("hand.raised")};
        case RuleBlockStatus::blockedByRule: return {QStringLiteral("Remove from Block List"), QStringLiteral("shield.slash")};
    }
    return {};
}

AppInfoLabel signatureVerdict(const cg::CodeSignatureInfo& info) {
    if (info.isValid) return {QStringLiteral("Valid Signature"), QStringLiteral("checkmark.seal.fill")};
    return {QStringLiteral("Invalid Signature"), QStringLiteral("exclamationmark.triangle.fill")};
}

Facts signatureLines(const cg::CodeSignatureInfo& info) {
    auto lines = approval_list::signatureFacts(info);
    // A present but empty identifier reads like an absent one.
    for (auto& [label, value] : lines)
        if (value.isEmpty()) value = QStringLiteral("Not available");
    return lines;
}

}  // namespace app_info

AppInfoPopoverModel::Signatures AppInfoPopoverModel::Signatures::system() {
    // Created at the first call and shared by each Signatures returned here, so later popovers
    // reuse the queue.
    static auto queue = std::make_shared<cg::platform::ConcurrentQueue>("app-info-signature", 2);
    return {[](const std::string& path) { return cg::CodeSignatureInfoService::shared().cachedInfo(path); },
            [](const std::string& path) { return cg::CodeSignatureInfoService::shared().inspect(path); }, queue};
}

// The process must not be null, as the methods dereference it unchecked. The lists are held by
// reference and the alert center by raw pointer, so they must outlive the model; the alert center
// may be null.
AppInfoPopoverModel::AppInfoPopoverModel(ProcessPtr process, BlockListViewModel& blockList, AllowListViewModel& allowList,
                                         services::InteractiveConnectionAlertCenter* alertCenter, Signatures signatures,
                                         QObject* parent)
    : QObject(parent),
      process_(std::move(process)),
      blockList_(blockList),
      allowList_(allowList),
      alertCenter_(alertCenter),
      signatures_(std::move(signatures)),
      signatureLoadID_(cg::UUID::random()) {
    connect(&blockList_, &BlockListViewModel::blockRulesChanged, this, &AppInfoPopoverModel::changed);
    connect(&blockList_, &BlockListViewModel::isBlockListEnabledChanged, this, &AppInfoPopoverModel::changed);
    connect(&blockList_, &BlockListViewModel::connectionHandlingModeChanged, this, &AppInfoPopoverModel::changed);
    connect(&allowList_, &AllowListViewModel::allowRulesChanged, this, &AppInfoPopoverModel::changed);
    if (alertCenter_)
        connect(alertCenter_, &services::InteractiveConnectionAlertCenter::alertsChanged, this, &AppInfoPopoverModel::changed);
}

QString AppInfoPopoverModel::name() const { return text(process_->name()); }

std::optional<QString> AppInfoPopoverModel::bundleID() const {
    if (!process_->bundleID()) return std::nullopt;
    return text(*process_->bundleID());
}

QString AppInfoPopoverModel::appleMarkText() const { return QStringLiteral("Installed from system packages"); }

std::optional<cg::InteractiveConnectionAlert> AppInfoPopoverModel::waitingAlert() const {
    // The mode is read on each call, so leaving askUnknown hides a pending alert at once; the
    // constructor forwards the mode's change signal for this.
    if (!alertCenter_ || blockList_.connectionHandlingMode() != cg::ConnectionHandlingMode::askUnknown) return std::nullopt;
    return alertCenter_->pendingAlert(*process_);
}

RuleBlockStatus AppInfoPopoverModel::blockStatus() const { return blockList_.blockStatus(nullptr, process_.get()); }

std::optional<std::string> AppInfoPopoverModel::performListAction(RuleBlockStatus status) {
    // The cast pairs the two enums by number. Reordering or inserting a value in just one of them
    // would run a different action without a compile error.
    const auto action = static_cast<ProcessRuleAction>(static_cast<int>(status));
    const bool saved = performProcessAction(action, *process_, blockList_, allowList_);
    // Emitted after a failed save too, so the view shows the state that really holds.
    emit changed();
    if (saved) return std::nullopt;
    return ruleChangeNotSavedMessage(action, *process_);
}

void AppInfoPopoverModel::resolveWaitingAlert(cg::InteractiveConnectionDecisionAction action) {
    // Looked up again at the moment of the answer; if the request is gone or the mode has changed,
    // nothing is resolved.
    auto alert = waitingAlert();
    if (alert && alertCenter_) alertCenter_->resolveAlert(alert->id, action, std::nullopt, false);
}

bool AppInfoPopoverModel::isProgramFileGone() const {
    const auto path = app_info::signatureInspectionPath(*process_);
    std::error_code error;
    // A missing file leaves error clear. A lookup that fails, for example on an unreadable parent
    // directory, sets it, and the file then does not count as gone.
    return path && !std::filesystem::exists(*path, error) && !error;
}

void AppInfoPopoverModel::loadSignatureInfo() {
    const auto path = app_info::signatureInspectionPath(*process_);
    if (!path) return;
    // A finished or running load for the same path is not repeated. After resetSignatureInfo the
    // stored path is empty, so the next call loads again.
    if (signatureInfoPath_ == path && (signatureInfo_ || isLoadingSignatureInfo_)) return;
    if (auto cached = signatures_.cachedInfo ? signatures_.cachedInfo(*path) : std::nullopt) {
        // A new ID also disowns an inspection still running for an earlier path, which could
        // otherwise overwrite this cached result.
        signatureLoadID_ = cg::UUID::random();
        signatureInfoPath_ = path;
        // Must be read before the next line moves the info away.
        isAppleSignedApp_ = cached->isValid && cached->isAppleSigned();
        signatureInfo_ = std::move(*cached);
        isLoadingSignatureInfo_ = false;
        emit changed();
        return;
    }
    const auto loadID = cg::UUID::random();
    signatureLoadID_ = loadID;
    signatureInfoPath_ = path;
    signatureInfo_.reset();
    isAppleSignedApp_ = false;
    isLoadingSignatureInfo_ = true;
    // Sent before the work is queued, so the view drops the old signature and shows the loading
    // state meanwhile.
    emit changed();
    QPointer<AppInfoPopoverModel> self(this);
    // The background task works on copies of inspect and the path and never touches the model;
    // self is tested only on the main queue, where it is null if the model has been destroyed.
    signatures_.background->async([self, inspect = signatures_.inspect, path = *path, loadID] {
        auto info = inspect(path);
        cg::platform::mainQueue()->async([self, info = std::move(info), loadID]() mutable {
            if (self) self->applyInspectedSignatureInfo(std::move(info), loadID);
        });
    });
}

void AppInfoPopoverModel::applyInspectedSignatureInfo(cg::CodeSignatureInfo info, const cg::UUID& loadID) {
    // Example: a load starts with ID 1, resetSignatureInfo sets ID 2, then the result for 1
    // arrives and is ignored.
    if (signatureLoadID_ != loadID) return;
    isAppleSignedApp_ = info.isValid && info.isAppleSigned();
    signatureInfo_ = std::move(info);
    isLoadingSignatureInfo_ = false;
    emit changed();
}

void AppInfoPopoverModel::resetSignatureInfo() {
    signatureLoadID_ = cg::UUID::random();
    signatureInfo_.reset();
    signatureInfoPath_.reset();
    isLoadingSignatureInfo_ = false;
    isAppleSignedApp_ = false;
    emit changed();
}

void AppInfoPopoverModel::setInternetAccessPolicies(std::shared_ptr<InternetAccessPolicyStore> policies) {
    // Without this the former store would keep triggering changed, and setting the same store
    // twice would connect it twice.
    if (policies_) disconnect(policies_.get(), nullptr, this, nullptr);
    policies_ = std::move(policies);
    if (!policies_) return;
    const auto& appPath = process_->appPath();
    // The policy is asked for first and the loading state second. A load under way with no policy
    // yet gives false, and the refresh below is then skipped.
    const bool known = policies_->policy(appPath) || !policies_->isLoading(appPath);
    connect(policies_.get(), &InternetAccessPolicyStore::policyChanged, this, [this](const QString& path) {
        // The store reports changes for other apps too, so paths are compared in the store's
        // normalized form. A process without such a path never matches.
        const auto mine = InternetAccessPolicyStore::normalizedPath(process_->appPath());
        if (mine && path == QString::fromStdString(*mine)) emit changed();
    });
    // Runs after the connection is made, so a change signalled during the refresh is not missed.
    if (known) policies_->refresh(appPath);
}

PolicyPtr AppInfoPopoverModel::internetAccessPolicy() const { return policies_ ? policies_->policy(process_->appPath()) : nullptr; }

}  // namespace brenvik::viewmodels

/*
 * Gives the notification names as compile-time text constants and pairs them with the channel they
 * travel on. NotificationCenter matches a post to its observers by comparing the text, so both
 * sides should use the constant: a misspelled constant fails to compile, while a misspelled
 * literal simply reaches no observer. The table at the end holds 48 names in the order of their
 * declaration: 29 in-process, 16 distributed and 3 both. NotificationCenter does not consult that
 * table, so a name's channel has no effect on a post made through it.
 */
#pragma once
// Every notification name shared by more than one unit. Each value is the constant's own name.

#include <string_view>

namespace cg::notifications {

// The constants are views of string literals, which live for the whole program, so a view can be
// kept without copying the text. Being inline, a constant is one object shared by the units that
// include this header. The table marks this name as distributed, while DatabaseIsConnected just
// below is in-process.
inline constexpr std::string_view DatabaseIsReadyToUseNotification = "DatabaseIsReadyToUseNotification";
inline constexpr std::string_view DatabaseIsConnected = "DatabaseIsConnected";
// The seven names from here down to ExchangeDataNotification are distributed in the table, so they
// are meant for the cross-process bus rather than the default center.
inline constexpr std::string_view NewFlowInsertedDatabaseNotification = "NewFlowInsertedDatabaseNotification";
inline constexpr std::string_view DeleteProcessesAndFlowsNotification = "DeleteProcessesAndFlowsNotification";
inline constexpr std::string_view ClearAllNetworkActivityNotification = "ClearAllNetworkActivityNotification";
inline constexpr std::string_view ClearAllNetworkActivityCompletedNotification = "ClearAllNetworkActivityCompletedNotification";
inline constexpr std::string_view TrafficLiveUpdateNotification = "TrafficLiveUpdateNotification";
inline constexpr std::string_view RequestExchangeDataFromNetworkExtensionNotification = "RequestExchangeDataFromNetworkExtensionNotification";
inline constexpr std::string_view ExchangeDataNotification = "ExchangeDataNotification";
// In-process, between the distributed names above and the names of both channels below.
inline constexpr std::string_view ShouldReloadDataNotification = "ShouldReloadDataNotification";
// The three names marked both start here: the same text is posted in-process and, by the app,
// across processes, so one constant serves observers on either channel.
inline constexpr std::string_view BlockRuleDataIsUpdatedFromMainApp = "BlockRuleDataIsUpdatedFromMainApp";
inline constexpr std::string_view ConnectionPolicyDataIsUpdatedFromMainApp = "ConnectionPolicyDataIsUpdatedFromMainApp";
inline constexpr std::string_view BlocklistDataIsUpdatedFromMainApp = "BlocklistDataIsUpdatedFromMainApp";
// Distributed, like the snapshot request, the decision and its acknowledgement on the next three
// lines.
inline constexpr std::string_view InteractiveConnectionAlertsDidChangeNotification = "InteractiveConnectionAlertsDidChangeNotification";
inline constexpr std::string_view InteractiveConnectionAlertsSnapshotRequestNotification = "InteractiveConnectionAlertsSnapshotRequestNotification";
inline constexpr std::string_view InteractiveConnectionDecisionNotification = "InteractiveConnectionDecisionNotification";
inline constexpr std::string_view InteractiveConnectionDecisionAcknowledgementNotification = "InteractiveConnectionDecisionAcknowledgementNotification";
// In-process, unlike InteractiveConnectionAlertsDidChangeNotification above: the two names differ
// in one word but travel on different channels, so one cannot stand in for the other.
inline constexpr std::string_view InteractiveConnectionDecisionsDidChangeNotification = "InteractiveConnectionDecisionsDidChangeNotification";
inline constexpr std::string_view InteractiveConnectionAlertsShouldOpenNotification = "InteractiveConnectionAlertsShouldOpenNotification";
// Distributed, as is the clear request on the next line, while
// RecentBlockedHistoryDidChangeNotification after them is in-process. The names with and without
// Store are separate texts, and since names are compared whole, observing one does not bring posts
// of the other.
inline constexpr std::string_view RecentBlockedHistoryStoreDidChangeNotification = "RecentBlockedHistoryStoreDidChangeNotification";
inline constexpr std::string_view RecentBlockedHistoryClearRequestedNotification = "RecentBlockedHistoryClearRequestedNotification";
inline constexpr std::string_view RecentBlockedHistoryDidChangeNotification = "RecentBlockedHistoryDidChangeNotification";
// The NE prefix does not tell the channel: this name and the next are distributed, while
// NEStatusChangedNotification and NECleanupOldDataNotification are in-process.
inline constexpr std::string_view NECloseDatabaseConnectionNotification = "NECloseDatabaseConnectionNotification";
inline constexpr std::string_view NEDeleteSystemFilesNotification = "NEDeleteSystemFilesNotification";
// From this name to the last constant, the table marks the names as in-process.
inline constexpr std::string_view NEStatusChangedNotification = "NEStatusChangedNotification";
inline constexpr std::string_view NetworkExtensionHealthDidChangeNotification = "NetworkExtensionHealthDidChangeNotification";
inline constexpr std::string_view NECleanupOldDataNotification = "NECleanupOldDataNotification";
inline constexpr std::string_view BlockRulesDidChangeNotification = "BlockRulesDidChangeNotification";
inline constexpr std::string_view AllowRulesDidChangeNotification = "AllowRulesDidChangeNotification";
inline constexpr std::string_view ConfigurationDidImportNotification = "ConfigurationDidImportNotification";
inline constexpr std::string_view ShowStatusInMenuBarChangedNotification = "ShowStatusInMenuBarChangedNotification";
inline constexpr std::string_view StatusBarDisplayModeChangedNotification = "StatusBarDisplayModeChangedNotification";
inline constexpr std::string_view DockIconPreferenceChangedNotification = "DockIconPreferenceChangedNotification";
inline constexpr std::string_view GeneralSettingsDidChangeNotification = "GeneralSettingsDidChangeNotification";
// Starts with a small letter in the value as well as in the constant. Names are compared
// case-sensitively, so the same text with a capital C would be a different name.
inline constexpr std::string_view closeAllSheetsNotification = "closeAllSheetsNotification";
inline constexpr std::string_view MapSelectionChangedNotification = "MapSelectionChangedNotification";
inline constexpr std::string_view MapEndpointSelectedNotification = "MapEndpointSelectedNotification";
inline constexpr std::string_view NewRegionCodesAvailableNotification = "NewRegionCodesAvailableNotification";
inline constexpr std::string_view TimeIntervalChangedNotification = "TimeIntervalChangedNotification";
// In-process, whereas DeleteProcessesAndFlowsNotification above is distributed.
inline constexpr std::string_view FlowsDeletedNotification = "FlowsDeletedNotification";
inline constexpr std::string_view ShowBlockListFromMenuNotification = "ShowBlockListFromMenuNotification";
inline constexpr std::string_view ShowAllowListFromMenuNotification = "ShowAllowListFromMenuNotification";
inline constexpr std::string_view ShowInteractiveConnectionDecisionsFromMenuNotification = "ShowInteractiveConnectionDecisionsFromMenuNotification";
inline constexpr std::string_view ToggleMapViewFromMenuNotification = "ToggleMapViewFromMenuNotification";
inline constexpr std::string_view ShowConnectionModeSettingsFromMenuNotification = "ShowConnectionModeSettingsFromMenuNotification";
inline constexpr std::string_view ShowMCPSettingsNotification = "ShowMCPSettingsNotification";
// The settings file could not be read for good and was moved aside; userInfo "path" is the kept copy.
inline constexpr std::string_view SettingsFileMovedAsideNotification = "SettingsFileMovedAsideNotification";
// The remembered decisions file could not be read for good and was moved aside; userInfo "path"
// is the kept copy.
inline constexpr std::string_view DecisionsFileMovedAsideNotification = "DecisionsFileMovedAsideNotification";

// Where each name travels: the default center of the process, the cross-process bus, or both
// (posted in-process, and across processes by the app).
enum class NotificationChannel { inProcess, distributed, both };

// One row of the table below. The name is a view and not a copy, so a row must be given text that
// outlives it, as the literals behind the constants do.
struct NotificationNameInfo {
    std::string_view name;
    NotificationChannel channel;
};

// The language does not tie this table to the constants: a new name compiles without a row, so its
// row has to be added by hand. A name that uses two channels takes one row marked both, not two
// rows, so a search by name can stop at the first hit. For example,
// BlockRuleDataIsUpdatedFromMainApp has a single row with both.
inline constexpr NotificationNameInfo kAllNotificationNames[] = {
    {DatabaseIsReadyToUseNotification, NotificationChannel::distributed},
    {DatabaseIsConnected, NotificationChannel::inProcess},
    {NewFlowInsertedDatabaseNotification, NotificationChannel::distributed},
    {DeleteProcessesAndFlowsNotification, NotificationChannel::distributed},
    {ClearAllNetworkActivityNotification, NotificationChannel::distributed},
    {ClearAllNetworkActivityCompletedNotification, NotificationChannel::distributed},
    {TrafficLiveUpdateNotification, NotificationChannel::distributed},
    {RequestExchangeDataFromNetworkExtensionNotification, NotificationChannel::distributed},
    {ExchangeDataNotification, NotificationChannel::distributed},
    {ShouldReloadDataNotification, NotificationChannel::inProcess},
    {BlockRuleDataIsUpdatedFromMainApp, NotificationChannel::both},
    {ConnectionPolicyDataIsUpdatedFromMainApp, NotificationChannel::both},
    {BlocklistDataIsUpdatedFromMainApp, NotificationChannel::both},
    {InteractiveConnectionAlertsDidChangeNotification, NotificationChannel::distributed},
    {InteractiveConnectionAlertsSnapshotRequestNotification, NotificationChannel::distributed},
    {InteractiveConnectionDecisionNotification, NotificationChannel::distributed},
    {InteractiveConnectionDecisionAcknowledgementNotification, NotificationChannel::distributed},
    {InteractiveConnectionDecisionsDidChangeNotification, NotificationChannel::inProcess},
    {InteractiveConnectionAlertsShouldOpenNotification, NotificationChannel::inProcess},
    {RecentBlockedHistoryStoreDidChangeNotification, NotificationChannel::distributed},
    {RecentBlockedHistoryClearRequestedNotification, NotificationChannel::distributed},
    {RecentBlockedHistoryDidChangeNotification, NotificationChannel::inProcess},
    {NECloseDatabaseConnectionNotification, NotificationChannel::distributed},
    {NEDeleteSystemFilesNotification, NotificationChannel::distributed},
    {NEStatusChangedNotification, NotificationChannel::inProcess},
    {NetworkExtensionHealthDidChangeNotification, NotificationChannel::inProcess},
    {NECleanupOldDataNotification, NotificationChannel::inProcess},
    {BlockRulesDidChangeNotification, NotificationChannel::inProcess},
    {AllowRulesDidChangeNotification, NotificationChannel::inProcess},
    {ConfigurationDidImportNotification, NotificationChannel::inProcess},
    {ShowStatusInMenuBarChangedNotification, NotificationChannel::inProcess},
    {StatusBarDisplayModeChangedNotification, NotificationChannel::inProcess},
    {DockIconPreferenceChangedNotification, NotificationChannel::inProcess},
    {GeneralSettingsDidChangeNotification, NotificationChannel::inProcess},
    {closeAllSheetsNotification, NotificationChannel::inProcess},
    {MapSelectionChangedNotification, NotificationChannel::inProcess},
    {MapEndpointSelectedNotification, NotificationChannel::inProcess},
    {NewRegionCodesAvailableNotification, NotificationChannel::inProcess},
    {TimeIntervalChangedNotification, NotificationChannel::inProcess},
    {FlowsDeletedNotification, NotificationChannel::inProcess},
    {ShowBlockListFromMenuNotification, NotificationChannel::inProcess},
    {ShowAllowListFromMenuNotification, NotificationChannel::inProcess},
    {ShowInteractiveConnectionDecisionsFromMenuNotification, NotificationChannel::inProcess},
    {ToggleMapViewFromMenuNotification, NotificationChannel::inProcess},
    {ShowConnectionModeSettingsFromMenuNotification, NotificationChannel::inProcess},
    {ShowMCPSettingsNotification, NotificationChannel::inProcess},
    {SettingsFileMovedAsideNotification, NotificationChannel::inProcess},
    {DecisionsFileMovedAsideNotification, NotificationChannel::inProcess},
};

}  // namespace cg::notifications

#pragma once
// The core's extension role in this process: the activity database opened for writing, traffic
// history and live batches, DNS observations kept in the database, the recently blocked history,
// the Block List's compiled lists, the app's folder adoption, and the app's requests to close
// the database and to delete the shared files.

#include <chrono>
#include <memory>
#include <vector>

#include "folder_adoption.h"
#include "foundation/distributed_notification_center.h"
#include "platform/bus.h"
#include "platform/dispatch.h"

namespace brenvik::extension {

class ExtensionRole {
public:
    struct Options {
        std::shared_ptr<cg::platform::DistributedBus> bus;
        std::shared_ptr<cg::DistributedNotificationCenter> center;
        // Where the close and delete requests run (off the bus thread).
        std::shared_ptr<cg::platform::Queue> mainQueue;
    };

    // How often rows older than the retention go while the host runs (also at start).
    static constexpr std::chrono::hours kRetentionInterval{1};

    explicit ExtensionRole(Options options);
    ~ExtensionRole();

    // Opens the database, warms the DNS cache from it (expired observations are purged), runs the
    // retention now and on its schedule, installs the hooks, starts the recorder and the observers.
    void start();
    // Stops the recorder (its last seconds are written), saves the history, closes the database.
    void stop();

    // NEDeleteSystemFilesNotification: the database, the recently blocked history and the
    // private copies of the compiled lists go.
    static void deleteSystemFiles();

private:
    void scheduleRetention();

    Options options_;
    std::unique_ptr<FolderAdoption> adoption_;
    std::vector<cg::platform::BusSubscription> subscriptions_;
    std::shared_ptr<cg::platform::WorkItem> nextRetention_;
    bool started_ = false;
};

}  // namespace brenvik::extension

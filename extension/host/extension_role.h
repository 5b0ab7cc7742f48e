#pragma once
// The core's extension role in this process: the activity database opened for writing, traffic
// history and live batches, DNS observations kept in the database, the recently blocked history,
// the Block List's compiled lists, the app's folder adoption, and the app's requests to close
// the database and to delete the shared files.

#include <memory>
#include <vector>

#include "folder_adoption.h"
#include "foundation/distributed_notification_center.h"
#include "platform/bus.h"
#include "platform/dispatch.h"

namespace brenvik::extension {

// The maker's own domains, which no subscribed blocklist may match.
inline const std::vector<std::string> kMakerDomains = {"corvane.com", "brenvik.app"};

class ExtensionRole {
public:
    struct Options {
        std::shared_ptr<cg::platform::DistributedBus> bus;
        std::shared_ptr<cg::DistributedNotificationCenter> center;
        // Where the close and delete requests run (off the bus thread).
        std::shared_ptr<cg::platform::Queue> mainQueue;
    };

    explicit ExtensionRole(Options options);
    ~ExtensionRole();

    // Opens the database, installs the hooks, starts the recorder and the observers.
    void start();
    // Stops the recorder (its last seconds are written), saves the history, closes the database.
    void stop();

    // NEDeleteSystemFilesNotification: the database, the recently blocked history and the
    // private copies of the compiled lists go.
    static void deleteSystemFiles();

private:
    Options options_;
    std::unique_ptr<FolderAdoption> adoption_;
    std::vector<cg::platform::BusSubscription> subscriptions_;
    bool started_ = false;
};

}  // namespace brenvik::extension

// The filter host's half of the two-process test: a database service in the writing role,
// driven line by line over stdin, answering each command with one line on stdout.
//   open            -> "opened 1" (connected) or "opened 0"
//   insert HOST IP  -> "ok"
//   close           -> "closed"
//   quit            -> exits

#include <iostream>
#include <sstream>
#include <string>

#include "database/database_service.h"
#include "platform/bundles.h"
#include "platform/dispatch.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    cg::platform::setMainBundleIdentifier("com.corvane.CorvaneGuard.NetworkExtension");
    cg::DatabaseService::Environment env;
    env.databaseURL = argv[1];
    auto clock = std::make_shared<cg::platform::ManualClock>();
    auto mainQueue = std::make_shared<cg::platform::ManualQueue>("main", clock);
    auto maintenanceQueue = std::make_shared<cg::platform::ManualQueue>("maintenance", clock);
    env.clock = clock;
    env.mainQueue = mainQueue;
    env.maintenanceQueue = maintenanceQueue;
    auto service = cg::DatabaseService::create(std::move(env));
    auto process = cg::Process::initFromRow(cg::DatabaseRow{{"name", std::string("curl")},
                                                            {"executablePath", std::string("/usr/bin/curl")},
                                                            {"uid", std::int64_t{1000}}});

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "open") {
            service->openDatabase(cg::DatabaseService::DatabaseMode::networkExtension);
            std::cout << "opened " << (service->isConnected() ? 1 : 0) << std::endl;
        } else if (command == "insert") {
            std::string host, ip;
            words >> host >> ip;
            cg::Flow flow(0, 0, 0, host, cg::Flow::HostnameSource::sni, ip, cg::Flow::SocketProtocol::tcp,
                          cg::Flow::Direction::outbound, 0, 0, std::nullopt);
            service->insertRecords(flow, *process);
            std::cout << "ok" << std::endl;
        } else if (command == "close") {
            service->closeDatabase();
            std::cout << "closed" << std::endl;
        } else if (command == "quit") {
            // Throttled announcements and maintenance run before the process ends.
            mainQueue->advance(std::chrono::hours(1));
            maintenanceQueue->advance(std::chrono::hours(1));
            return 0;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}

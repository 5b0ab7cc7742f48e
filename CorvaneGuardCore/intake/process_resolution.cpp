/*
 * Turns an audit token into the process that owns it, remembering answers in a bounded cache that
 * drops the least recently used entry. The resolver asks the cache first and goes to the system
 * only on a miss, then stores what it found under the raw token bytes. The cache pairs a list in
 * order of use with a map from key to list position, and the two must change together under one
 * lock.
 */
#include "intake/process_resolution.h"

#include "foundation/logger.h"

namespace cg {

namespace {

// Copies by range, so zero bytes inside a token stay part of the key.
std::string keyOf(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

ProcessCachingService& ProcessCachingService::shared() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static ProcessCachingService* instance = new ProcessCachingService();
    return *instance;
}

// A limit of 0 becomes 1; otherwise store() would evict each entry it had just added.
ProcessCachingService::ProcessCachingService(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

std::shared_ptr<Process> ProcessCachingService::lookup(std::span<const std::uint8_t> tokenData) {
    const std::string key = keyOf(tokenData);
    return cache_.write([&](Cache& cache) -> std::shared_ptr<Process> {
        auto found = cache.entries.find(key);
        if (found == cache.entries.end()) return nullptr;
        // Splicing relinks the node without invalidating iterators, so the map's stored position
        // stays right.
        cache.order.splice(cache.order.begin(), cache.order, found->second);
        return found->second->second;
    });
}

void ProcessCachingService::store(std::span<const std::uint8_t> tokenData, std::shared_ptr<Process> process) {
    std::string key = keyOf(tokenData);
    std::shared_ptr<Process> evicted;  // released outside the lock
    cache_.write([&](Cache& cache) {
        if (auto found = cache.entries.find(key); found != cache.entries.end()) {
            found->second->second = std::move(process);
            cache.order.splice(cache.order.begin(), cache.order, found->second);
            return;
        }
        cache.order.emplace_front(key, std::move(process));
        cache.entries.emplace(std::move(key), cache.order.begin());
        // One insert exceeds the limit by at most one, so one eviction is enough: with limit 2
        // holding B, A, storing C gives C, B, A and drops A.
        if (cache.entries.size() > limit_) {
            evicted = std::move(cache.order.back().second);
            // Erase from the map before pop_back(), as the key passed here lives in the list node.
            cache.entries.erase(cache.order.back().first);
            cache.order.pop_back();
        }
    });
}

std::size_t ProcessCachingService::count() const {
    return cache_.withLock([](const Cache& cache) { return cache.entries.size(); });
}

ProcessTokenResolver& ProcessTokenResolver::shared() {
    static ProcessTokenResolver* instance = [] {
        Environment environment;
        // The empty deleters keep these pointers from destroying process-wide instances they don't
        // own.
        environment.systemUtility = std::shared_ptr<const SystemUtility>(&SystemUtility::shared(), [](const SystemUtility*) {});
        environment.cache = std::shared_ptr<ProcessCachingService>(&ProcessCachingService::shared(), [](ProcessCachingService*) {});
        return new ProcessTokenResolver(std::move(environment));
    }();
    return *instance;
}

ProcessTokenResolver::ProcessTokenResolver(Environment environment) : environment_(std::move(environment)) {}

std::shared_ptr<Process> ProcessTokenResolver::knownProcess(std::span<const std::uint8_t> appTokenData) {
    return environment_.cache->lookup(appTokenData);
}

// Both arguments must describe the same token: the bytes select the cache entry, the parsed token
// the live process. Failures are not cached, so a later call tries again.
std::shared_ptr<Process> ProcessTokenResolver::findProcess(const platform::AuditToken& token,
                                                           std::span<const std::uint8_t> appTokenData) {
    if (auto cached = environment_.cache->lookup(appTokenData)) {
        NELogger::debug([&] { return "[ProcessCachingService] ✅ Found Process caching layer = " + cached->name(); });
        return cached;
    }
    const pid_t pid = token.pid;
    if (pid < 1) return nullptr;
    // Only while the live process at that pid started when the token says: a pid reused by
    // another program gives nothing rather than that program's path.
    auto path = environment_.systemUtility->getPathWithAuditToken(token, pid);
    if (!path) return nullptr;
    const std::int64_t euid = static_cast<std::int64_t>(token.euid);

    auto process = std::make_shared<Process>(0, Process::displayName(pid, *path), *path, euid, 0, 0,
                                             environment_.wallClock->secondsSince1970());
    environment_.cache->store(appTokenData, process);
    NELogger::debug([&] { return "[ProcessCachingService] ⚡️ Cached Process = " + process->name(); });
    return process;
}

}  // namespace cg

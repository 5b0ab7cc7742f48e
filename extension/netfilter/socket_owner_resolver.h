#pragma once
// Which process owns a connection: the socket from sock_diag, then the process holding that
// socket's inode. For an incoming connection the owner is the listening (or bound) socket. The
// same lookup aborts a blocked connection's local socket.

#include <optional>

#include "flow/flow.h"
#include "netfilter/ip_address.h"
#include "platform/procfs.h"

namespace brenvik::extension {

class SocketOwnerResolver {
public:
    virtual ~SocketOwnerResolver() = default;
    // `tuple` is in the direction of the connection's first packet. Safe from any thread.
    virtual std::optional<cg::platform::AuditToken> owner(const FiveTuple& tuple, cg::Flow::Direction direction) = 0;

    // owner() when it needs no search of /proc; `answered` false when only that search could tell.
    struct QuickAnswer {
        bool answered = false;
        std::optional<cg::platform::AuditToken> owner;
    };
    virtual QuickAnswer ownerWithoutSearch(const FiveTuple&, cg::Flow::Direction) { return {}; }

    // Aborts the connection's own local TCP socket (never a listener): the kernel resets its
    // peer with the sequence numbers it alone knows, and the socket's program sees the
    // connection fail. False when there is no such socket or the kernel cannot abort one.
    virtual bool abortLocalSocket(const FiveTuple&, cg::Flow::Direction) { return false; }
};

}  // namespace brenvik::extension

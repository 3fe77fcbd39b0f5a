// tcp_no_delay through ".Call": turns off Nagle's algorithm (TCP_NODELAY)
// on this process's TCP sockets whose local or peer port is a given one,
// the sockets between a fit's master and its worker processes.
//
// R writes a serialized object to a socket in pieces of at most 4096
// bytes. Under Nagle's algorithm a piece shorter than a full segment waits
// until every byte already sent is acknowledged, and the receiver of a
// request-and-reply exchange delays its acknowledgement (about 40 ms) in
// the hope of sending it with its reply, which it cannot send before the
// whole request has arrived. Every message of more than one piece then
// waits that long, whatever its size. Without the delay a piece leaves
// when it is written: on one host the 800 kilobytes of a hundred thousand
// doubles took 5 ms to reach a worker instead of 40 to 50.
//
// Returns, for each socket set, TCP_NODELAY as read back after setting it
// (1: on). Where the system has no such sockets (Windows, whose R sockets
// are another kind), an empty vector.
#include "dotcall.h"

#ifndef _WIN32
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// The port of a TCP socket address, or -1 for any other kind.
int port_of(const sockaddr_storage &addr)
{
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port);
    return -1;
}

// The port at this end (peer false) or the other end (peer true) of fd, if
// it is a connected TCP stream socket; else -1.
int connected_port(int fd, bool peer)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
        return -1;
    sockaddr_storage here{}, there{};
    socklen_t here_len = sizeof here, there_len = sizeof there;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&here), &here_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&there), &there_len) != 0)
        return -1;  // not connected (a listening socket, say)
    return port_of(peer ? there : here);
}

// The open file descriptors of this process: from the system's list where
// it has one, else the first 1024.
std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    for (const char *dir_name : {"/proc/self/fd", "/dev/fd"}) {
        DIR *dir = opendir(dir_name);
        if (!dir) continue;
        const int own = dirfd(dir);
        while (const dirent *entry = readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back((int)fd);
        }
        closedir(dir);
        if (!fds.empty()) return fds;
    }
    for (int fd = 0; fd < 1024; ++fd) fds.push_back(fd);
    return fds;
}

}  // namespace

extern "C" SEXP tcp_no_delay(SEXP port_arg, SEXP peer_arg)
{
    if (TYPEOF(port_arg) != INTSXP || XLENGTH(port_arg) != 1 ||
        INTEGER(port_arg)[0] == NA_INTEGER)
        Rf_error("internal: 'port' of tcp_no_delay must be one integer");
    if (TYPEOF(peer_arg) != LGLSXP || XLENGTH(peer_arg) != 1 ||
        LOGICAL(peer_arg)[0] == NA_LOGICAL)
        Rf_error("internal: 'peer' of tcp_no_delay must be TRUE or FALSE");
    const int port = INTEGER(port_arg)[0];
    const bool peer = LOGICAL(peer_arg)[0] != 0;
    std::vector<int> state;
    for (int fd : open_descriptors()) {
        if (connected_port(fd, peer) != port) continue;
        int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) continue;
        int now = 0;
        socklen_t len = sizeof now;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &now, &len) != 0) continue;
        state.push_back(now != 0);
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t)state.size()));
    for (size_t k = 0; k < state.size(); ++k) INTEGER(out)[k] = state[k];
    UNPROTECT(1);
    return out;
}

#else

extern "C" SEXP tcp_no_delay(SEXP, SEXP)
{
    return Rf_allocVector(INTSXP, 0);
}

#endif

// LD_PRELOAD shim for load generators that connect from one address: every
// unbound IPv4 socket that connects to 127.0.0.1 is first bound to one of
// 127.0.0.2 .. 127.0.0.(1 + LOOPBACK_SOURCES) (default 4), in turn. Both ends
// stay on loopback; the server sees several peers, as it would from several
// machines, and its per-address connection cap holds unchanged.
//   cc -O2 -shared -fPIC -o loopback_sources.so loopback_sources.c -ldl
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

static atomic_uint next_source;

static unsigned source_count(void) {
    const char* text = getenv("LOOPBACK_SOURCES");
    long n = text ? strtol(text, NULL, 10) : 4;
    return n >= 1 && n <= 250 ? (unsigned)n : 4;
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    static connect_fn real_connect;
    if (!real_connect)
        real_connect = (connect_fn)dlsym(RTLD_NEXT, "connect");
    const struct sockaddr_in* to = (const struct sockaddr_in*)addr;
    if (addr && addr->sa_family == AF_INET && len >= sizeof *to &&
        to->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
        struct sockaddr_in bound;
        socklen_t bound_len = sizeof bound;
        // Only a socket that is still unbound (port 0) gets a source.
        if (getsockname(fd, (struct sockaddr*)&bound, &bound_len) == 0 && bound.sin_port == 0) {
            struct sockaddr_in from = {0};
            from.sin_family = AF_INET;
            unsigned k = atomic_fetch_add(&next_source, 1) % source_count();
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + k);
            bind(fd, (const struct sockaddr*)&from, sizeof from);
        }
    }
    return real_connect(fd, addr, len);
}

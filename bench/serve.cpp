// qor-bench-serve: a minimal HTTP/1.1 file server on 127.0.0.1 for the transfer benchmarks.
// Every GET (whatever the path) answers one body of SIZE bytes with a Content-Length, generated
// from a fixed 1 MiB block, so a gigabyte costs no disk and no memory on the serving side and both
// clients under test are fed by exactly the same sender. "Range: bytes=N-" gets the rest from N
// (206).
//
//   qor-bench-serve [--tls CA_FILE] SIZE PORT_FILE [BREAK_EVERY STATS_FILE]
//
// Listens on an ephemeral port of 127.0.0.1, writes the port number to PORT_FILE (atomically,
// once listening), and serves until killed. With --tls it speaks HTTPS with a certificate for
// 127.0.0.1 from the tests' certificate authority, whose certificate it writes to CA_FILE first
// (for the clients to trust). With BREAK_EVERY, a link that breaks: each connection
// carries at most that many bytes of the body and then goes, by a reset and by an early end in
// turn; after every connection STATS_FILE says how many there were, how many broke, and how many
// body bytes were sent in all (a reset comes only once all that was handed over is on the wire).
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/qor-pkg-center/center/certs.h"
#include "tools/qor-pkg-center/center/fixtures.h"

namespace {

constexpr size_t kBlock = 1 << 20;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// One connection, plain or TLS: what a request is read from and its answer written to.
struct Link {
    int fd = -1;
    SSL* ssl = nullptr;
    explicit Link(int f) : fd(f) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link() {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

bool SendAll(Link& link, const char* data, size_t size) {
    while (size > 0) {
        if (link.ssl != nullptr) {
            size_t n = 0;
            if (SSL_write_ex(link.ssl, data, size, &n) != 1)
                return false;
            data += n;
            size -= n;
            continue;
        }
        ssize_t n = ::send(link.fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Bytes read, 0 at the end, -1 on a failure.
ssize_t Receive(Link& link, char* buf, size_t size) {
    if (link.ssl != nullptr) {
        size_t n = 0;
        return SSL_read_ex(link.ssl, buf, size, &n) == 1 ? static_cast<ssize_t>(n) : 0;
    }
    for (;;) {
        ssize_t n = ::recv(link.fd, buf, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Reads the request head; the method is all that matters here.
bool ReadHead(Link& link, std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 64 * 1024)
            return false;
        ssize_t n = Receive(link, buf, sizeof buf);
        if (n <= 0)
            return false;
        head.append(buf, static_cast<size_t>(n));
    }
    return true;
}

struct Setup {
    uint64_t size = 0;
    uint64_t breakEvery = 0;  // 0: the link never breaks
    std::string statsFile;
    std::vector<char> block;
    SSL_CTX* tls = nullptr;  // HTTPS when set
};

// What the link carried, over all connections.
struct Stats {
    std::mutex mu;
    uint64_t connections = 0, breaks = 0, bodyBytesSent = 0;
};

// The first byte asked for by "Range: bytes=N-", or 0.
uint64_t RangeStart(const std::string& head) {
    for (const char* name : {"\r\nRange: bytes=", "\r\nrange: bytes="}) {
        auto at = head.find(name);
        if (at != std::string::npos)
            return std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    return 0;
}

// Waits (a second at most) until every byte handed to the connection has gone onto the wire, so
// that what was sent is exactly what was handed over, whatever happens to the connection next.
void AwaitSent(int fd) {
    for (int i = 0; i < 10000; ++i) {
        int unsent = 0;
        if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent == 0)
            return;
        ::usleep(100);
    }
}

void Record(const Setup& setup, Stats& stats, bool broke, uint64_t sent) {
    std::lock_guard lock(stats.mu);
    ++stats.connections;
    stats.breaks += broke ? 1 : 0;
    stats.bodyBytesSent += sent;
    const std::string tmp = setup.statsFile + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "we")) {
        std::fprintf(f, "connections=%llu breaks=%llu body_bytes_sent=%llu\n",
                     static_cast<unsigned long long>(stats.connections),
                     static_cast<unsigned long long>(stats.breaks),
                     static_cast<unsigned long long>(stats.bodyBytesSent));
        if (std::fclose(f) == 0)
            std::rename(tmp.c_str(), setup.statsFile.c_str());
    }
}

void Serve(int client, const Setup& setup, Stats& stats) {
    Link conn(client);
    if (setup.tls != nullptr) {
        conn.ssl = SSL_new(setup.tls);
        if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, conn.fd) != 1 || SSL_accept(conn.ssl) != 1)
            return;
    }
    std::string head;
    if (!ReadHead(conn, head))
        return;
    const bool isGet = head.starts_with("GET ");
    const bool isHead = head.starts_with("HEAD ");
    if (!isGet && !isHead) {
        const char kBad[] =
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(conn, kBad, sizeof kBad - 1);
        return;
    }
    const uint64_t size = setup.size;
    const uint64_t start = std::min(RangeStart(head), size);
    std::string reply = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                        std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                        std::to_string(size) + "\r\n"
                                  : std::string("HTTP/1.1 200 OK\r\n");
    reply += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: " +
             std::to_string(size - start) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(conn, reply.data(), reply.size()) || isHead)
        return;
    const std::vector<char>& block = setup.block;
    uint64_t at = start;
    uint64_t allowed = setup.breakEvery ? std::min(size, start + setup.breakEvery) : size;
    while (at < allowed) {
        const size_t offset = static_cast<size_t>(at % block.size());
        size_t n = static_cast<size_t>(std::min<uint64_t>(allowed - at, block.size() - offset));
        if (!SendAll(conn, block.data() + offset, n))
            break;
        at += n;
    }
    const bool broke = at < size;
    const uint64_t sent = at - start;
    if (broke && !setup.statsFile.empty()) {
        static std::atomic<uint64_t> turn{0};
        if (turn++ % 2 == 0) {
            // A reset once all of it is on its way: what the peer has not read yet is lost.
            AwaitSent(conn.fd);
            linger hard{1, 0};
            ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(std::exchange(conn.fd, -1));
            Record(setup, stats, true, sent);
            return;
        }
    }
    if (conn.ssl != nullptr)
        SSL_shutdown(conn.ssl);
    ::shutdown(conn.fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    char sink[256];
    while (::recv(conn.fd, sink, sizeof sink, 0) > 0) {
    }
    if (!setup.statsFile.empty())
        Record(setup, stats, broke, sent);
}

int Usage() {
    std::fputs("usage: qor-bench-serve [--tls CA_FILE] SIZE PORT_FILE [BREAK_EVERY STATS_FILE]\n", stderr);
    return 2;
}

// A server context with the tests' good certificate (it names 127.0.0.1); the authority's
// certificate goes to caFile.
SSL_CTX* TlsContext(const std::string& caFile) {
    auto fail = [](const std::string& text) -> SSL_CTX* {
        std::fprintf(stderr, "qor-bench-serve: %s\n", text.c_str());
        return nullptr;
    };
    auto ca = qor::test::TestCaPem();
    if (!ca)
        return fail(ca.error().text);
    if (auto s = qor::test::WriteWholeFile(caFile, *ca); !s)
        return fail(s.error().text);
    auto pair = qor::test::ServerCert(qor::test::CertKind::Good);
    if (!pair)
        return fail(pair.error().text);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(pair->certPem.data(), static_cast<int>(pair->certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(pair->keyPem.data(), static_cast<int>(pair->keyPem.size()));
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = ctx != nullptr && cert != nullptr && key != nullptr &&
                    SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(ctx);
        return fail("cannot set up TLS with the test certificate");
    }
    return ctx;
}

bool ParseSize(const char* text, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::string caFile;
    if (argc >= 3 && std::strcmp(argv[1], "--tls") == 0) {
        caFile = argv[2];
        argv += 2;
        argc -= 2;
    }
    // A link that breaks is plain HTTP only: its resets work on the bare socket.
    if (argc != 3 && (argc != 5 || !caFile.empty()))
        return Usage();
    Setup setup;
    if (!ParseSize(argv[1], setup.size) || (argc == 5 && !ParseSize(argv[3], setup.breakEvery)))
        return Usage();
    const std::string portFile = argv[2];
    if (argc == 5)
        setup.statsFile = argv[4];

    // Incompressible, so nothing on the way can shortcut the transfer.
    setup.block.resize(kBlock);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : setup.block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    static Stats stats;
    // A client that goes mid-answer must not end the server.
    ::signal(SIGPIPE, SIG_IGN);
    if (!caFile.empty() && (setup.tls = TlsContext(caFile)) == nullptr)
        return 1;

    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0) {
        std::perror("socket");
        return 1;
    }
    int one = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.fd, 64) != 0) {
        std::perror("bind/listen 127.0.0.1");
        return 1;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("getsockname");
        return 1;
    }

    const std::string tmp = portFile + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "we")) {
        std::fprintf(f, "%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
        if (std::fclose(f) != 0 || std::rename(tmp.c_str(), portFile.c_str()) != 0) {
            std::perror(portFile.c_str());
            return 1;
        }
    } else {
        std::perror(tmp.c_str());
        return 1;
    }

    while (true) {
        int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::perror("accept");
            return 1;
        }
        std::thread(Serve, client, std::cref(setup), std::ref(stats)).detach();
    }
}

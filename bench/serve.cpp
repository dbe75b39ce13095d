// qor-bench-serve: a minimal HTTP/1.1 file server on 127.0.0.1 for the transfer benchmarks.
// Every GET (whatever the path) answers one body of SIZE bytes with a Content-Length, generated
// from a fixed 1 MiB block, so a gigabyte costs no disk and no memory on the serving side and both
// clients under test are fed by exactly the same sender.
//
//   qor-bench-serve SIZE PORT_FILE
//
// Listens on an ephemeral port of 127.0.0.1, writes the port number to PORT_FILE (atomically,
// once listening), and serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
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

// Reads the request head; the method is all that matters here.
bool ReadHead(int fd, std::string& head) {
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 64 * 1024)
            return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        head.append(buf, static_cast<size_t>(n));
    }
    return true;
}

void Serve(int client, uint64_t size, const std::vector<char>& block) {
    Fd conn(client);
    std::string head;
    if (!ReadHead(conn.fd, head))
        return;
    const bool isGet = head.starts_with("GET ");
    const bool isHead = head.starts_with("HEAD ");
    if (!isGet && !isHead) {
        const char kBad[] =
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(conn.fd, kBad, sizeof kBad - 1);
        return;
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(conn.fd, reply.data(), reply.size()) || isHead)
        return;
    uint64_t left = size;
    while (left > 0) {
        size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
        if (!SendAll(conn.fd, block.data(), n))
            return;
        left -= n;
    }
    ::shutdown(conn.fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    char sink[256];
    while (::recv(conn.fd, sink, sizeof sink, 0) > 0) {
    }
}

int Usage() {
    std::fputs("usage: qor-bench-serve SIZE PORT_FILE\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return Usage();
    char* end = nullptr;
    errno = 0;
    const unsigned long long size = std::strtoull(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0')
        return Usage();
    const std::string portFile = argv[2];

    // Incompressible, so nothing on the way can shortcut the transfer.
    std::vector<char> block(kBlock);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }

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
        std::thread(Serve, client, static_cast<uint64_t>(size), std::cref(block)).detach();
    }
}

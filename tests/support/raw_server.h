// A bare TCP server on 127.0.0.1 for the cases a real HTTP server will not play: a listener that
// never answers, headers followed by a body that never comes, a proxy that only logs what it got.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::test {

class RawServer {
  public:
    // handler gets each request head (up to the blank line) and returns the bytes to send back;
    // hold keeps the connection open afterwards until the server stops. Without a handler
    // nothing is ever accepted: connections wait in the backlog unanswered.
    using Handler = std::function<std::string(const std::string& head)>;

    explicit RawServer(Handler handler = nullptr, bool hold = false)
        : handler_(std::move(handler)), hold_(hold) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (handler_)
            thread_ = std::thread([this] { Serve(); });
    }
    ~RawServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> heads() {
        std::lock_guard lock(mu_);
        return heads_;
    }

  private:
    void Serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::string head;
            char buf[2048];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            std::string reply = handler_(head);
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            while (hold_ && !stop_) {
                pollfd p{c, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0)
                    break;
            }
            ::close(c);
        }
    }

    Handler handler_;
    bool hold_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> heads_;
};

inline std::string Reply(const std::string& statusLine, const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + statusLine + "\r\nContent-Length: 0\r\n" + extraHeaders + "\r\n";
}

}  // namespace qor::test

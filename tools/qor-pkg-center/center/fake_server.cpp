#include "tools/qor-pkg-center/center/fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "internal/pkg/logs/text.h"

namespace qor::test {
namespace {

constexpr size_t kPiece = 64 * 1024;

int PortOf(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
    if (sa.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
    return -1;
}

// The server side of the request's connection: httplib does not hand it out, so it is found among
// this process's descriptors by its two ports (the client may live in this process too).
int ConnectionFd(const httplib::Request& req) {
    if (req.ssl)
        return SSL_get_fd(req.ssl);
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == ::dirfd(dir))
            continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
            continue;
        }
        if (PortOf(local) == req.local_port && PortOf(peer) == req.remote_port) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void DropConnection(const httplib::Request& req) {
    int fd = ConnectionFd(req);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

// When the server closes the connection, it goes with a reset instead of an orderly end. A reset
// throws away what the peer has not yet acknowledged, so it waits (a while at most) until the peer
// has all that was sent: the peer then gets exactly the bytes before the break, however slowly it
// reads, and what a test expects of a break never rests on timing.
void ResetOnClose(const httplib::Request& req) {
    int fd = ConnectionFd(req);
    if (fd < 0)
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int unacknowledged = 0;
    while (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool UseKeyPair(SSL_CTX& ctx, const KeyPair& pair) {
    BIO* cb = BIO_new_mem_buf(pair.certPem.data(), static_cast<int>(pair.certPem.size()));
    BIO* kb = BIO_new_mem_buf(pair.keyPem.data(), static_cast<int>(pair.keyPem.size()));
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1 &&
              SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return ok;
}

std::string Timestamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::unexpected<Error> ListenFailure(const std::string& address, const std::string& port, int err) {
    std::string where = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return Fail("cannot listen on " + where + ":" + port +
                (err != 0 ? ": " + std::string(std::strerror(err)) : ""));
}

}  // namespace

Fault Fault::HttpStatus(int status, std::string body, std::string contentType) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    return f;
}

Fault Fault::NotFound() {
    return HttpStatus(404, "404 page not found\n");
}

Fault Fault::BadJson() {
    return HttpStatus(200, R"({"code":200,"data":{"id":1,"package":)", "application/json");
}

Fault Fault::Html() {
    return HttpStatus(200, "<!DOCTYPE html>\n<html><body><h1>Welcome</h1></body></html>\n", "text/html");
}

Fault Fault::Stall(int64_t afterBytes) {
    Fault f;
    f.kind = Kind::Stall;
    f.afterBytes = afterBytes;
    return f;
}

Fault Fault::Drop(int64_t afterBytes) {
    Fault f;
    f.kind = Kind::Drop;
    f.afterBytes = afterBytes;
    return f;
}

Fault Fault::Reset(int64_t afterBytes) {
    Fault f;
    f.kind = Kind::Reset;
    f.afterBytes = afterBytes;
    return f;
}

Fault Fault::Trickle(std::chrono::milliseconds every, int64_t afterBytes) {
    Fault f;
    f.kind = Kind::Trickle;
    f.every = every;
    f.afterBytes = std::max<int64_t>(0, afterBytes);
    return f;
}

Fault Fault::Redirect(std::string location, int status) {
    Fault f = HttpStatus(status, "");
    f.location = std::move(location);
    return f;
}

Reply Reply::Text(int status, std::string text, std::string contentType) {
    Reply r;
    r.status = status;
    r.contentType = std::move(contentType);
    r.body = std::make_shared<const std::string>(std::move(text));
    return r;
}

FakeServer::FakeServer() = default;

FakeServer::~FakeServer() {
    Stop();
}

Status FakeServer::Started() const {
    return started_;
}

Status FakeServer::Start(ServerOptions options, Responder responder) {
    responder_ = std::move(responder);
    accessLog_ = std::move(options.accessLog);
    if (options.tls) {
        KeyPair pair;
        if (!options.customCert.certPem.empty()) {
            pair = options.customCert;
        } else {
            auto made = ServerCert(options.cert);
            if (!made)
                return started_ = std::unexpected(made.error());
            pair = std::move(*made);
        }
        server_ =
            std::make_unique<httplib::SSLServer>([&pair](SSL_CTX& ctx) { return UseKeyPair(ctx, pair); });
        if (!server_->is_valid()) {
            return started_ = Fail("TLS set-up failed: the certificate or key is not usable");
        }
    } else {
        server_ = std::make_unique<httplib::Server>();
    }

    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    // Idle keep-alive connections are checked for a stop this often; short, so Stop() is quick.
    server_->set_keep_alive_timeout(1);
    if (!options.keepAlive)
        server_->set_keep_alive_max_count(1);
    server_->set_tcp_nodelay(true);
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    if (accessLog_) {
        server_->set_logger(
            [this, bodies = options.logBodies](const httplib::Request& req, const httplib::Response& res) {
                // Whatever a client sends may be shown on a terminal: its control characters as "?".
                std::string line = Timestamp() + " " + req.remote_addr + " " + req.method + " " + req.target +
                                   " " + std::to_string(res.status);
                // A callback is a few hundred bytes: any client's megabytes are cut short.
                constexpr size_t kBodyShown = 4096;
                if (bodies && !req.body.empty()) {
                    line += " " + req.body.substr(0, kBodyShown);
                    if (req.body.size() > kBodyShown)
                        line += "... (" + std::to_string(req.body.size()) + " bytes)";
                }
                accessLog_(logs::Printable(line));
            });
    }
    // httplib's default also sets SO_REUSEPORT, with which a second server on the same port starts
    // as if all were well and takes a share of the connections: only the address is reused here
    // (so a restart need not wait out the last run's closing connections).
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    errno = 0;
    if (options.port == 0) {
        port_ = server_->bind_to_any_port(options.bindAddress);
        if (port_ <= 0)
            return started_ = ListenFailure(options.bindAddress, "any port", errno);
    } else {
        if (!server_->bind_to_port(options.bindAddress, options.port))
            return started_ = ListenFailure(options.bindAddress, std::to_string(options.port), errno);
        port_ = options.port;
    }
    std::string host = options.hostName.empty() ? options.bindAddress : options.hostName;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    base_ = std::string(options.tls ? "https://" : "http://") + host + ":" + std::to_string(port_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works once the accept loop runs.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running())
        return started_ = Fail("the server did not start");
    started_ = {};
    return started_;
}

void FakeServer::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
}

void FakeServer::SetFault(std::string method, std::string path, Fault fault) {
    std::lock_guard lock(mu_);
    rules_.push_back(Rule{std::move(method), std::move(path), std::move(fault)});
}

void FakeServer::ClearFaults() {
    std::lock_guard lock(mu_);
    rules_.clear();
}

void FakeServer::SetRangesHonoured(bool honoured) {
    std::lock_guard lock(mu_);
    rangesHonoured_ = honoured;
}

void FakeServer::Release() {
    std::unique_lock lock(mu_);
    const uint64_t ended = releases_++;
    cv_.notify_all();
    // Back only when the answers it lets go have left their stall, so that a WaitForStalled right
    // after it counts new stalls only, never one that is about to end.
    cv_.wait(lock, [&] { return stopping_ || !stalledAt_.contains(ended); });
}

bool FakeServer::WaitForStalled(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stalled_ >= n; });
}

bool FakeServer::TakeFault(const LoggedRequest& r, Fault* out) {
    std::lock_guard lock(mu_);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        if ((!it->method.empty() && it->method != r.method) || (!it->path.empty() && it->path != r.path))
            continue;
        if (it->fault.times == 0)
            continue;
        if (it->fault.times > 0)
            --it->fault.times;
        *out = it->fault;
        return true;
    }
    return false;
}

bool FakeServer::Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopping_; });
    return !stopping_;
}

bool FakeServer::WaitRelease() {
    std::unique_lock lock(mu_);
    uint64_t seen = releases_;
    ++stalled_;
    ++stalledAt_[seen];
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || releases_ != seen; });
    --stalled_;
    if (--stalledAt_[seen] == 0)
        stalledAt_.erase(seen);
    cv_.notify_all();
    return !stopping_;
}

void FakeServer::Handle(const httplib::Request& req, httplib::Response& res) {
    LoggedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& h : req.headers) {
        // httplib adds the connection's addresses as headers; the client sent none of them.
        if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
            h.first == "LOCAL_PORT") {
            continue;
        }
        r.headers.emplace_back(h.first, h.second);
    }
    r.body = req.body;
    r.time = std::chrono::system_clock::now();
    log_.Add(r);

    {
        std::lock_guard lock(mu_);
        // httplib answers a Range request with its part unless it sees none; the request is
        // httplib's own object, handed to the handler as const only.
        if (!rangesHonoured_)
            const_cast<httplib::Request&>(req).ranges.clear();
    }

    Fault fault;
    bool faulted = TakeFault(r, &fault);
    Breaks breaks;
    if (faulted) {
        switch (fault.kind) {
            case Fault::Kind::Status:
                res.status = fault.status;
                if (!fault.location.empty())
                    res.set_header("Location", fault.location);
                res.set_content(fault.body, fault.contentType);
                return;
            case Fault::Kind::Drop:
                if (fault.afterBytes < 0) {
                    DropConnection(req);
                    return;
                }
                breaks.dropAt = fault.afterBytes;
                break;
            case Fault::Kind::Reset:
                // At the earliest once the headers are out: the connection is reset as it closes.
                breaks.dropAt = std::max<int64_t>(0, fault.afterBytes);
                breaks.reset = true;
                break;
            case Fault::Kind::Trickle:
                breaks.trickleFrom = fault.afterBytes;
                breaks.every = fault.every;
                breaks.dropAfter = fault.dropAfter;
                break;
            case Fault::Kind::Stall:
                if (fault.afterBytes < 0) {
                    if (!WaitRelease()) {
                        DropConnection(req);
                        return;
                    }
                } else {
                    breaks.holdAt = fault.afterBytes;
                }
                break;
        }
    }
    Answer(req, responder_(r), breaks, res);
}

void FakeServer::Answer(const httplib::Request& req, const Reply& reply, const Breaks& breaks,
                        httplib::Response& res) {
    res.status = reply.status;
    // httplib cuts the asked part out of the body, but leaves the status to the handler.
    if (res.status == 200 && !req.ranges.empty())
        res.status = 206;
    for (const auto& [k, v] : reply.headers)
        res.set_header(k, v);
    auto body = reply.body ? reply.body : std::make_shared<const std::string>();
    const auto size = static_cast<int64_t>(body->size());
    int64_t holdAt = breaks.holdAt, dropAt = breaks.dropAt;
    const int64_t trickleFrom = breaks.trickleFrom;
    if (holdAt < 0 && dropAt < 0 && trickleFrom < 0 && !reply.chunked) {
        res.set_content(*body, reply.contentType);
        return;
    }
    if (!reply.chunked) {
        // A body with a length is complete once its last byte is out: break off before that byte,
        // or before the headers when there is no byte at all.
        if (size == 0) {
            if (dropAt >= 0 || (holdAt >= 0 && !WaitRelease())) {
                DropConnection(req);
                return;
            }
            res.set_content(*body, reply.contentType);
            return;
        }
        if (holdAt >= size)
            holdAt = size - 1;
        if (dropAt >= size)
            dropAt = size - 1;
    }
    auto held = std::make_shared<bool>(false);
    auto started = std::make_shared<int64_t>(-1);  // where this answer's part of the body begins
    const bool reset = breaks.reset;
    const auto every = breaks.every;
    const int64_t dropAfter = breaks.dropAfter;
    // One step of the body: up to the next boundary (hold, drop, trickle, piece size), holding or
    // failing there. Offsets are the body's own, also when a range of it is asked for.
    auto step = [this, &req, body, holdAt, dropAt, trickleFrom, every, reset, held, started, dropAfter, size](
                    size_t offset, httplib::DataSink& sink) -> bool {
        auto off = static_cast<int64_t>(offset);
        if (*started < 0)
            *started = off;
        if ((dropAt >= 0 && off >= dropAt) || (dropAfter >= 0 && off - *started >= dropAfter)) {
            if (reset)
                ResetOnClose(req);
            return false;
        }
        if (holdAt >= 0 && off >= holdAt && !*held) {
            if (!WaitRelease())
                return false;
            *held = true;
        }
        if (off >= size) {
            sink.done();
            return true;
        }
        int64_t end = std::min<int64_t>(size, off + static_cast<int64_t>(kPiece));
        if (holdAt > off && !*held)
            end = std::min(end, holdAt);
        if (dropAt > off)
            end = std::min(end, dropAt);
        if (trickleFrom > off)
            end = std::min(end, trickleFrom);
        if (trickleFrom >= 0 && off >= trickleFrom) {
            if (!Pause(every))
                return false;
            end = off + 1;
        }
        return sink.write(body->data() + offset, static_cast<size_t>(end - off));
    };
    if (reply.chunked) {
        res.set_chunked_content_provider(reply.contentType, step);
    } else {
        res.set_content_provider(
            static_cast<size_t>(size), reply.contentType,
            [step](size_t offset, size_t, httplib::DataSink& sink) { return step(offset, sink); });
    }
}

SilentListener::SilentListener(std::string bindAddress) {
    const bool v6 = bindAddress.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        started_ = Fail("socket failed");
        return;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(ss);
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, bindAddress.c_str(), &a.sin6_addr);
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(ss);
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, bindAddress.c_str(), &a.sin_addr);
        len = sizeof a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        started_ = Fail("bind or listen on " + bindAddress + " failed");
        return;
    }
    port_ = PortOf(ss);
    started_ = {};
}

SilentListener::~SilentListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::string SilentListener::Url(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port_);
}

}  // namespace qor::test

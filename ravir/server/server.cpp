// The epoll acceptor, the request-line reader with deadlines, the worker pool and stream threads.
#include "ravir/server/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ravir/server/handler.h"
#include "ravir/json_writer.h"
#include "ravir/log.h"
#include "ravir/server/request.h"
#include "ravir/engine/stream.h"

namespace ravir {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint64_t kStopTag = ~uint64_t{0} - 1;

// Best effort for short replies on a non-blocking socket: an error line fits any socket buffer.
void SendNow(int fd, std::string_view text) {
  (void)RetryEintr([&] { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
}

// Sends everything or gives up at the socket's send timeout.
void SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = RetryEintr([&] { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); });
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void SetBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

struct Job {
  UniqueFd conn;
  Request request;
  Peer peer;
};

// Fixed pool of threads answering one-shot requests in arrival order.
class WorkerPool {
 public:
  WorkerPool(int count, std::chrono::milliseconds reply_timeout, std::atomic<size_t>& active)
      : reply_timeout_(reply_timeout), active_(active) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Push(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void Work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Jobs already queued at shutdown are still answered: each is bounded by its timeouts.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      SetBlocking(job.conn.Get());
      const auto secs = std::chrono::duration_cast<std::chrono::microseconds>(reply_timeout_);
      timeval tv{static_cast<time_t>(secs.count() / 1000000),
                 static_cast<suseconds_t>(secs.count() % 1000000)};
      ::setsockopt(job.conn.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SendAll(job.conn.Get(), HandleRequest(job.request, job.peer));
      job.conn.Reset();
      --active_;
    }
  }

  std::chrono::milliseconds reply_timeout_;
  std::atomic<size_t>& active_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A connection still sending its request line.
struct Pending {
  UniqueFd conn;
  Peer peer;
  std::string line;
  uint64_t serial = 0;
};

struct StreamThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

class Acceptor {
 public:
  Acceptor(UniqueFd listen_fd, int stop_fd, const ServerOptions& options)
      : listen_(std::move(listen_fd)), stop_fd_(stop_fd), options_(options) {}

  std::expected<void, std::string> Run();

 private:
  void Watch(int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void AcceptAll();
  void OnReadable(int fd);
  void Finish(int fd);
  void Drop(int fd, std::string_view reply);
  void ExpireDeadlines();
  void StartStream(UniqueFd conn, const Request& request, const Peer& peer);
  void ReapStreams(bool all);
  int WaitTimeoutMs() const;

  UniqueFd listen_;
  int stop_fd_;
  ServerOptions options_;
  UniqueFd epoll_;
  bool listening_ = false;
  std::atomic<size_t> active_{0};
  std::unordered_map<int, Pending> pending_;
  std::deque<std::pair<Clock::time_point, std::pair<int, uint64_t>>> deadlines_;
  uint64_t next_serial_ = 1;
  std::unique_ptr<WorkerPool> workers_;
  std::list<StreamThread> streams_;
};

std::expected<void, std::string> Acceptor::Run() {
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return std::unexpected("cannot create an epoll set: " + ErrnoText(errno));
  workers_ = std::make_unique<WorkerPool>(options_.workers, options_.reply_timeout, active_);
  Watch(stop_fd_, kStopTag);
  Watch(listen_.Get(), kListenTag);
  listening_ = true;

  epoll_event events[64];
  bool stop = false;
  std::expected<void, std::string> outcome;
  while (!stop) {
    const int n = ::epoll_wait(epoll_.Get(), events, 64, WaitTimeoutMs());
    if (n < 0 && errno != EINTR) {
      outcome = std::unexpected("epoll_wait failed: " + ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) {
        stop = true;
      } else if (tag == kListenTag) {
        AcceptAll();
      } else {
        OnReadable(static_cast<int>(tag));
      }
    }
    ExpireDeadlines();
    // Paused at the connection cap or out of descriptors: resume once there is room again.
    if (!listening_ && active_ < options_.max_connections) {
      Watch(listen_.Get(), kListenTag);
      listening_ = true;
    }
    ReapStreams(false);
  }

  listen_.Reset();
  pending_.clear();
  workers_.reset();
  StopAllStreams();
  ReapStreams(true);
  return outcome;
}

int Acceptor::WaitTimeoutMs() const {
  int timeout = -1;
  if (!listening_) timeout = 100;
  if (!streams_.empty()) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
  if (!deadlines_.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().first -
                                                                   Clock::now());
    const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

void Acceptor::AcceptAll() {
  while (active_ < options_.max_connections) {
    UniqueFd conn(::accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log("cannot accept more connections now: {}", ErrnoText(errno));
        break;
      }
      return;
    }
    const Peer peer = PeerOf(conn.Get());
    if (!IsAllowed(options_.access, peer, conn.Get())) {
      Log("{}: refused: permission denied", DescribePeer(peer));
      SendNow(conn.Get(), ErrorLine("permission denied"));
      continue;
    }
    const int fd = conn.Get();
    const uint64_t serial = next_serial_++;
    pending_[fd] = Pending{std::move(conn), peer, {}, serial};
    deadlines_.emplace_back(Clock::now() + options_.request_timeout, std::make_pair(fd, serial));
    Watch(fd, static_cast<uint64_t>(fd));
    ++active_;
  }
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listen_.Get(), nullptr);
  listening_ = false;
}

void Acceptor::OnReadable(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  char buf[512];
  const ssize_t n = RetryEintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
  if (n < 0) {
    if (errno == EAGAIN) return;
    Drop(fd, {});
    return;
  }
  if (n == 0) {
    if (p.line.empty()) {
      Drop(fd, {});
    } else {
      Finish(fd);  // a last line without its line feed still counts
    }
    return;
  }
  p.line.append(buf, static_cast<size_t>(n));
  const size_t nl = p.line.find('\n');
  if (nl != std::string::npos) {
    p.line.resize(nl);
    Finish(fd);
  } else if (p.line.size() > kMaxRequestLine + 1) {  // + 1 for a tolerated carriage return
    Drop(fd, ErrorLine("request line too long (more than " + std::to_string(kMaxRequestLine) +
                       " bytes)"));
  }
}

void Acceptor::Drop(int fd, std::string_view reply) {
  auto node = pending_.extract(fd);
  if (node.empty()) return;
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  const int conn = node.mapped().conn.Get();
  if (!reply.empty()) {
    SendNow(conn, reply);
    // Reading what the client still sends lets it finish writing and then read the reply.
    ::shutdown(conn, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  --active_;
}

void Acceptor::Finish(int fd) {
  auto node = pending_.extract(fd);
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  Pending p = std::move(node.mapped());
  ParsedRequest parsed = ParseRequest(p.line);
  if (!parsed.request) {
    Log("{}: bad request: {}", DescribePeer(p.peer), parsed.error);
    SendNow(p.conn.Get(), ErrorLine(parsed.error));
    --active_;
    return;
  }
  if (parsed.request->verb == Verb::kStream) {
    --active_;
    StartStream(std::move(p.conn), *parsed.request, p.peer);
    return;
  }
  workers_->Push(Job{std::move(p.conn), *parsed.request, p.peer});
}

void Acceptor::ExpireDeadlines() {
  const auto now = Clock::now();
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const auto [fd, serial] = deadlines_.front().second;
    deadlines_.pop_front();
    auto it = pending_.find(fd);
    // Entries of connections already answered stay in the queue until their time comes.
    if (it == pending_.end() || it->second.serial != serial) continue;
    Drop(fd, ErrorLine("no complete request line within " +
                       std::to_string(options_.request_timeout.count() / 1000) + " seconds"));
  }
}

void Acceptor::StartStream(UniqueFd conn, const Request& request, const Peer& peer) {
  if (streams_.size() >= options_.max_streams) {
    Log("{}: {}: refused: too many streams", DescribePeer(peer), FormatRequest(request));
    SendNow(conn.Get(), ErrorLine("too many streams are open; close one first"));
    return;
  }
  Log("{}: {}: starting", DescribePeer(peer), FormatRequest(request));
  SetBlocking(conn.Get());
  auto done = std::make_shared<std::atomic<bool>>(false);
  streams_.push_back(StreamThread{
      std::thread([fd = conn.Release(), request, peer, done] {
        ServeStream(fd, request.pid, request.fd);
        Log("{}: {}: ended", DescribePeer(peer), FormatRequest(request));
        *done = true;
      }),
      done});
}

void Acceptor::ReapStreams(bool all) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (all || *it->done) {
      it->thread.join();
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::expected<void, std::string> Serve(UniqueFd listen_fd, int stop_fd,
                                       const ServerOptions& options) {
  Acceptor acceptor(std::move(listen_fd), stop_fd, options);
  return acceptor.Run();
}

}  // namespace ravir

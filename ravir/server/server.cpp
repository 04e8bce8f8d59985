// The epoll acceptor, the request-line reader and reply writer with deadlines, the worker pool
// and stream threads.
#include "ravir/server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ravir/actions/holder_process.h"
#include "ravir/engine/stream.h"
#include "ravir/json_writer.h"
#include "ravir/log.h"
#include "ravir/server/connection_guard.h"
#include "ravir/server/handler.h"
#include "ravir/server/request.h"

namespace ravir {
namespace {

using Clock = std::chrono::steady_clock;

// Connection events carry their fd as the tag. An fd is a non-negative int, so these three top
// 64-bit values can never collide with one.
constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint64_t kSignalTag = ~uint64_t{0} - 1;
constexpr uint64_t kRepliesTag = ~uint64_t{0} - 2;

// Best effort for short replies on a non-blocking socket: an error line fits any socket buffer.
void SendNow(int fd, std::string_view text) {
  (void)RetryEintr([&] { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
}

// Sends what the socket takes now; returns how much went, or -1 when the connection failed.
ssize_t SendWhatFits(int fd, std::string_view text) {
  // send may take only part of the text, so the loop repeats. EAGAIN returns what went so far,
  // where 0 means "full, try later" rather than failure. MSG_NOSIGNAL turns a closed peer into an
  // error instead of SIGPIPE.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = RetryEintr([&] {
      return ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// These are the irreversible verbs; only they log "not run" when their client has gone.
bool IsAction(Verb verb) { return verb == Verb::kTruncate || verb == Verb::kHup || verb == Verb::kKill; }

// Connections are accepted non-blocking. A stream thread is switched to blocking I/O here.
void SetBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

struct Job {
  UniqueFd conn;
  Request request;
  Peer peer;
  Clock::time_point arrived;  // when the request line was complete
};

// The rest of a reply the client did not take at once; written by the epoll thread.
struct Outgoing {
  UniqueFd conn;
  std::string text;  // the part being sent
  size_t sent = 0;   // of text
  std::function<bool(std::string&)> more;  // the parts after text, drawn one at a time
  size_t taken = 0;  // reply bytes the client has taken in all
  uint64_t serial = 0;
};

enum class Progress { kDone, kBlocked, kFailed };

// Sends what the socket takes now, drawing further parts of the reply as each one goes.
Progress Pump(int fd, Outgoing& o) {
  // When the current part has fully gone, it is cleared and more is asked for the next part. A
  // reply with empty text and no more therefore ends kDone at once. kBlocked keeps sent, so a
  // later Pump resumes mid-part.
  while (true) {
    if (o.sent == o.text.size()) {
      o.text.clear();
      o.sent = 0;
      if (!o.more || !o.more(o.text)) return Progress::kDone;
    }
    const ssize_t n = SendWhatFits(fd, std::string_view(o.text).substr(o.sent));
    if (n < 0) return Progress::kFailed;
    o.sent += static_cast<size_t>(n);
    o.taken += static_cast<size_t>(n);
    if (o.sent < o.text.size()) return Progress::kBlocked;
  }
}

// Replies handed from the workers to the epoll thread, which it wakes through an eventfd.
class ReplyInbox {
 public:
  // The eventfd acts as a counter. Each Put adds one, and Take's single read resets it to zero, so
  // many Puts can cost a single epoll wakeup. Ok is false when eventfd failed.
  explicit ReplyInbox(std::atomic<size_t>& active) : active_(active) {
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  int WakeFd() const { return wake_.Get(); }
  bool Ok() const { return static_cast<bool>(wake_); }
  void Put(Outgoing reply) {
    {
      std::lock_guard lock(mutex_);
      // After Close no epoll loop will take the reply. Dropping it closes its connection through
      // UniqueFd, and its active_ count is released here.
      if (closed_) {
        --active_;
        return;  // shutting down: the connection closes here
      }
      replies_.push_back(std::move(reply));
    }
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }
  // The eventfd is read before the lock is taken. A Put whose push misses this swap writes the
  // eventfd again afterwards, so its reply is picked up on the next wakeup rather than lost.
  std::vector<Outgoing> Take() {
    uint64_t count = 0;
    (void)!::read(wake_.Get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(replies_, {});
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Queued replies are destroyed, closing their connections, and their counts leave active_.
    active_ -= replies_.size();
    replies_.clear();
  }

 private:
  std::atomic<size_t>& active_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::vector<Outgoing> replies_;
  bool closed_ = false;
};

// Fixed pool of threads answering one-shot requests in arrival order.
class WorkerPool {
 public:
  WorkerPool(std::atomic<size_t>& active, ReplyInbox& inbox) : active_(active), inbox_(inbox) {}
  ~WorkerPool() { Stop(); }

  // Starts up to count threads; returns how many could be made.
  int Start(int count) {
    // Stops at the first thread that cannot be made. Run fails only when none could be.
    for (int i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::exception& e) {
        Log("cannot start worker thread {} of {}: {}", i + 1, count, e.what());
        break;
      }
    }
    return static_cast<int>(threads_.size());
  }
  void Push(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // Requests still queued are dropped unanswered; those being answered finish.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Queued jobs are dropped, closing their connections unanswered, and their counts leave
      // active_. Jobs already in Answer finish first, because join waits for them.
      active_ -= jobs_.size();
      jobs_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        // stopping_ is checked before the queue, so no job is picked up once Stop has begun.
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Answer(job);
    }
  }

  // Every path either releases one active_ count or hands the connection, with its count, to the
  // inbox. This keeps active_ equal to the connections the server still holds, excluding streams.
  void Answer(Job& job) {
    const int fd = job.conn.Get();
    // A client that has gone waits for nothing: its request is dropped without being run.
    if (ClientGone(fd)) {
      if (IsAction(job.request.verb)) {
        Log("{}: {}: not run: the client has gone", DescribePeer(job.peer), FormatRequest(job.request));
      }
      --active_;
      return;
    }
    Reply reply;
    try {
      // The guard measures from when the line arrived, so time spent waiting in the queue counts
      // toward the action deadline.
      reply = HandleRequest(job.request, job.peer, ConnectionGuard(fd, job.arrived));
    } catch (const std::exception& e) {
      Log("{}: {}: failed: {}", DescribePeer(job.peer), FormatRequest(job.request), e.what());
      reply = ErrorLine(std::string("the daemon could not answer: ") + e.what());
    }
    // The worker starts the send itself, so a reply that fits the socket buffer never passes
    // through the epoll thread. Only a reply that blocks moves on to the inbox.
    Outgoing out{std::move(job.conn), std::move(reply.text), 0, std::move(reply.more), 0, 0};
    Progress progress;
    try {
      progress = Pump(fd, out);
    } catch (const std::exception& e) {
      Log("{}: {}: reply failed: {}", DescribePeer(job.peer), FormatRequest(job.request), e.what());
      progress = Progress::kFailed;
    }
    // On kDone or kFailed, out still owns the connection, which closes when out goes out of scope.
    if (progress != Progress::kBlocked) {
      --active_;
      return;
    }
    inbox_.Put(std::move(out));
  }

  std::atomic<size_t>& active_;
  ReplyInbox& inbox_;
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

// done is shared with the thread, so ReapStreams can join only threads that have finished and
// never block the loop.
struct StreamThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Deadlines of one kind, all the same length, so the queue stays in time order.
using DeadlineQueue = std::deque<std::pair<Clock::time_point, std::pair<int, uint64_t>>>;

// Data takes this path. It moves from accept into pending_, and Finish sends the line to a worker
// or a stream thread. A reply that blocks reaches outgoing_ through the inbox and is finished on
// EPOLLOUT. active_ is the one counter shared with the workers, and it gates accepting at
// max_connections.
class Acceptor {
 public:
  Acceptor(UniqueFd listen_fd, int signal_fd, const ServerOptions& options)
      : listen_(std::move(listen_fd)), signal_fd_(signal_fd), options_(options),
        inbox_(active_), workers_(active_, inbox_) {}

  std::expected<int, std::string> Run();

 private:
  // Epoll hands the tag back with each event. Connections use their fd number as tag, and the
  // fixed tags are used for the listener, the signal fd and the inbox.
  void Watch(int fd, uint64_t tag, uint32_t events = EPOLLIN) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void Unwatch(int fd) { ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr); }
  // The signal read, or 0 when there was none; SIGHUP is handled here and not returned.
  int ReadSignal();
  void AcceptAll();
  void OnReadable(int fd);
  void OnWritable(int fd);
  void TakeReplies();
  void CloseOutgoing(int fd);
  void Finish(int fd);
  void Drop(int fd, std::string_view reply);
  void ExpireDeadlines();
  void StartStream(UniqueFd conn, const Request& request, const Peer& peer);
  void ReapStreams(bool all);
  int WaitTimeoutMs() const;

  UniqueFd listen_;
  int signal_fd_;
  ServerOptions options_;
  UniqueFd epoll_;
  bool listening_ = false;
  std::atomic<size_t> active_{0};
  std::unordered_map<int, Pending> pending_;
  std::unordered_map<int, Outgoing> outgoing_;
  DeadlineQueue request_deadlines_;
  DeadlineQueue reply_deadlines_;
  uint64_t next_serial_ = 1;
  ReplyInbox inbox_;
  WorkerPool workers_;
  std::list<StreamThread> streams_;
};

// Setup runs in this order: the epoll set, the eventfd check, then the workers. Descriptors are
// watched only after that, and any setup failure returns before any request is read.
std::expected<int, std::string> Acceptor::Run() {
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return std::unexpected("cannot create an epoll set: " + ErrnoText(errno));
  if (!inbox_.Ok()) return std::unexpected("cannot create an eventfd: " + ErrnoText(errno));
  if (workers_.Start(options_.workers) == 0) {
    return std::unexpected("cannot start any worker thread");
  }
  Watch(signal_fd_, kSignalTag);
  Watch(inbox_.WakeFd(), kRepliesTag);
  Watch(listen_.Get(), kListenTag);
  listening_ = true;

  epoll_event events[64];
  int stop_signal = 0;
  std::expected<int, std::string> outcome;
  while (stop_signal == 0) {
    const int n = ::epoll_wait(epoll_.Get(), events, 64, WaitTimeoutMs());
    if (n < 0 && errno != EINTR) {
      outcome = std::unexpected("epoll_wait failed: " + ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n && stop_signal == 0; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kSignalTag) {
        // A stop signal ends the loop at once, so the remaining events of this batch are not
        // handled.
        stop_signal = ReadSignal();
      } else if (tag == kListenTag) {
        AcceptAll();
      } else if (tag == kRepliesTag) {
        TakeReplies();
      } else if (outgoing_.contains(static_cast<int>(tag))) {
        // Also on EPOLLHUP or EPOLLERR alone: the failed send then closes the connection.
        OnWritable(static_cast<int>(tag));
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

  // The listener closes first so nothing new arrives. The inbox closes before the workers stop, so
  // a reply finished during Stop's join is dropped instead of being queued for a loop that no
  // longer runs. Streams are told to stop, then joined.
  listen_.Reset();
  pending_.clear();
  inbox_.Close();
  workers_.Stop();
  outgoing_.clear();
  StopAllStreams();
  ReapStreams(true);
  // A normal end returns the number of the signal that stopped the loop.
  if (outcome) outcome = stop_signal;
  return outcome;
}

int Acceptor::ReadSignal() {
  signalfd_siginfo info{};
  const ssize_t n = RetryEintr([&] { return ::read(signal_fd_, &info, sizeof info); });
  // A short or failed read counts as no signal, and the loop goes on.
  if (n != sizeof info) return 0;
  const int sig = static_cast<int>(info.ssi_signo);
  if (sig == SIGHUP) {
    // SIGHUP runs on_hangup, if one was given, and serving continues.
    if (options_.on_hangup) options_.on_hangup();
    return 0;
  }
  return sig;
}

// -1 waits indefinitely. While paused it waits 100 ms at most, so accepting can resume. While
// streams run it waits 1 s at most, so finished threads are joined. Each queue's earliest deadline
// can shorten the wait further.
int Acceptor::WaitTimeoutMs() const {
  int timeout = -1;
  if (!listening_) timeout = 100;
  if (!streams_.empty()) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
  for (const DeadlineQueue* q : {&request_deadlines_, &reply_deadlines_}) {
    if (q->empty()) continue;
    // Rounding up means a deadline 2.3 ms away waits 3 ms. The wakeup then comes after the
    // deadline, not just before it, which would cost an extra pass with timeout 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(q->front().first - Clock::now());
    const int ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

void Acceptor::AcceptAll() {
  // Accepts until the backlog is empty or the cap is reached. Each pass adds one to active_, which
  // covers pending, queued, answered and outgoing connections alike.
  while (active_ < options_.max_connections) {
    UniqueFd conn(::accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn) {
      // Nothing left to accept, or a passing condition: return with the listener still watched.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      // Out of descriptors or memory: break falls through to Unwatch, pausing accepting until Run
      // resumes it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        Log("cannot accept more connections now: {}", ErrnoText(errno));
        break;
      }
      return;
    }
    const Peer peer = PeerOf(conn.Get());
    // A refused peer gets one error line. Its connection closes when conn goes out of scope at
    // continue, and it never counts in active_.
    if (!IsAllowed(options_.access, peer, conn.Get())) {
      Log("{}: refused: permission denied", DescribePeer(peer));
      SendNow(conn.Get(), ErrorLine("permission denied"));
      continue;
    }
    const int fd = conn.Get();
    const uint64_t serial = next_serial_++;
    pending_[fd] = Pending{std::move(conn), peer, {}, serial};
    request_deadlines_.emplace_back(Clock::now() + options_.request_timeout, std::make_pair(fd, serial));
    Watch(fd, static_cast<uint64_t>(fd));
    ++active_;
  }
  // Reached at the connection cap or after a resource error.
  Unwatch(listen_.Get());
  listening_ = false;
}

// Reads at most 512 bytes per event. The fd is watched without EPOLLET, so epoll reports it again
// while data remains.
void Acceptor::OnReadable(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  char buf[512];
  const ssize_t n = RetryEintr([&] { return ::recv(fd, buf, sizeof buf, 0); });
  if (n < 0) {
    // EAGAIN means nothing to read yet, so the connection keeps waiting.
    if (errno == EAGAIN) return;
    Drop(fd, {});
    return;
  }
  // End of input with nothing read closes the connection silently.
  if (n == 0) {
    if (p.line.empty()) {
      Drop(fd, {});
    } else {
      Finish(fd);  // a last line without its line feed still counts
    }
    return;
  }
  p.line.append(buf, static_cast<size_t>(n));
  // Only the first line is used: bytes after its line feed are dropped, since a connection carries
  // one request.
  const size_t nl = p.line.find('\n');
  if (nl != std::string::npos) {
    p.line.resize(nl);
    Finish(fd);
  } else if (p.line.size() > kMaxRequestLine + 1) {  // + 1 for a tolerated carriage return
    Drop(fd, ErrorLine("request line too long (more than " + std::to_string(kMaxRequestLine) +
                       " bytes)"));
  }
}

void Acceptor::TakeReplies() {
  for (Outgoing& reply : inbox_.Take()) {
    const int fd = reply.conn.Get();
    // A fresh serial means only this stay in outgoing_ matches the new deadline entry.
    reply.serial = next_serial_++;
    reply_deadlines_.emplace_back(Clock::now() + options_.reply_timeout,
                                  std::make_pair(fd, reply.serial));
    outgoing_[fd] = std::move(reply);
    // Finish removed the fd's EPOLLIN watch, so the fd is added again here for EPOLLOUT only.
    Watch(fd, static_cast<uint64_t>(fd), EPOLLOUT);
  }
}

void Acceptor::OnWritable(int fd) {
  auto it = outgoing_.find(fd);
  if (it == outgoing_.end()) return;
  Progress progress;
  try {
    progress = Pump(fd, it->second);
  } catch (const std::exception& e) {
    Log("a reply failed: {}", e.what());
    progress = Progress::kFailed;
  }
  // Done or failed: CloseOutgoing erases the entry, whose UniqueFd closes the connection.
  if (progress != Progress::kBlocked) CloseOutgoing(fd);
}

// The fd is removed from epoll before erase closes it.
void Acceptor::CloseOutgoing(int fd) {
  Unwatch(fd);
  outgoing_.erase(fd);
  --active_;
}

// The extracted node owns the connection, which closes when Drop returns.
void Acceptor::Drop(int fd, std::string_view reply) {
  auto node = pending_.extract(fd);
  if (node.empty()) return;
  Unwatch(fd);
  const int conn = node.mapped().conn.Get();
  if (!reply.empty()) {
    SendNow(conn, reply);
    // Reading what the client still sends lets it finish writing and then read the reply.
    ::shutdown(conn, SHUT_WR);
    // The drain is bounded at 16 non-blocking reads of 4 KiB, so Drop never waits on a client.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  --active_;
}

void Acceptor::Finish(int fd) {
  auto node = pending_.extract(fd);
  Unwatch(fd);
  Pending p = std::move(node.mapped());
  // This time is when the line was complete. It goes into the Job for the action deadline.
  const auto arrived = Clock::now();
  ParsedRequest parsed = ParseRequest(p.line);
  if (!parsed.request) {
    Log("{}: bad request: {}", DescribePeer(p.peer), parsed.error);
    SendNow(p.conn.Get(), ErrorLine(parsed.error));
    --active_;
    return;
  }
  // Sent and gone at once: there is nobody to answer, and nothing is run for nobody.
  if (ClientGone(p.conn.Get())) {
    if (IsAction(parsed.request->verb)) {
      Log("{}: {}: not run: the client has gone", DescribePeer(p.peer), FormatRequest(*parsed.request));
    }
    --active_;
    return;
  }
  if (parsed.request->verb == Verb::kStream) {
    // A stream leaves active_ here; streams are bounded by max_streams instead.
    --active_;
    StartStream(std::move(p.conn), *parsed.request, p.peer);
    return;
  }
  // The job queue now owns the connection and its active_ count.
  workers_.Push(Job{std::move(p.conn), *parsed.request, p.peer, arrived});
}

void Acceptor::ExpireDeadlines() {
  const auto now = Clock::now();
  // Each queue is in time order, so scanning stops at the first deadline still in the future.
  while (!request_deadlines_.empty() && request_deadlines_.front().first <= now) {
    const auto [fd, serial] = request_deadlines_.front().second;
    request_deadlines_.pop_front();
    auto it = pending_.find(fd);
    // Entries of connections already answered stay in the queue until their time comes.
    if (it == pending_.end() || it->second.serial != serial) continue;
    Drop(fd, ErrorLine("no complete request line within " +
                       std::to_string(options_.request_timeout.count() / 1000) + " seconds"));
  }
  while (!reply_deadlines_.empty() && reply_deadlines_.front().first <= now) {
    const auto [fd, serial] = reply_deadlines_.front().second;
    reply_deadlines_.pop_front();
    auto it = outgoing_.find(fd);
    // A stale entry belongs to a reply that already finished or to a later connection reusing the
    // fd. Its serial then differs, and it is skipped.
    if (it == outgoing_.end() || it->second.serial != serial) continue;
    Log("dropped a client that took {} reply bytes in {} seconds and not the rest", it->second.taken,
        options_.reply_timeout.count() / 1000);
    CloseOutgoing(fd);
  }
}

void Acceptor::StartStream(UniqueFd conn, const Request& request, const Peer& peer) {
  // On each refusal the error line is sent, and the connection closes as conn goes out of scope.
  if (auto self = RefuseSelf(request.pid)) {
    Log("{}: {}: refused: {}", DescribePeer(peer), FormatRequest(request), *self);
    SendNow(conn.Get(), ErrorLine(*self));
    return;
  }
  if (streams_.size() >= options_.max_streams) {
    Log("{}: {}: refused: too many streams", DescribePeer(peer), FormatRequest(request));
    SendNow(conn.Get(), ErrorLine("too many streams are open; close one first"));
    return;
  }
  Log("{}: {}: starting", DescribePeer(peer), FormatRequest(request));
  SetBlocking(conn.Get());
  auto done = std::make_shared<std::atomic<bool>>(false);
  const int fd = conn.Get();
  try {
    // The thread captures the fd and copies of request and peer. done is set only after the last
    // log line, so a join in ReapStreams returns at once.
    std::thread thread([fd, request, peer, done] {
      ServeStream(fd, request.pid, request.fd);
      Log("{}: {}: ended", DescribePeer(peer), FormatRequest(request));
      *done = true;
    });
    // Released only after the thread exists. If thread creation throws, conn still owns the fd and
    // closes it after the error line.
    conn.Release();  // the stream thread owns it now
    streams_.push_back(StreamThread{std::move(thread), done});
  } catch (const std::exception& e) {
    Log("{}: {}: refused: cannot start a thread: {}", DescribePeer(peer), FormatRequest(request), e.what());
    SendNow(fd, ErrorLine(std::string("cannot start a stream now: ") + e.what()));
  }
}

// With all set, every thread is joined, including ones still running. Run first calls
// StopAllStreams so those end.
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

// Blocks until a stop signal or an epoll failure. It returns the signal number or an error text.
std::expected<int, std::string> Serve(UniqueFd listen_fd, int signal_fd,
                                      const ServerOptions& options) {
  Acceptor acceptor(std::move(listen_fd), signal_fd, options);
  return acceptor.Run();
}

}  // namespace ravir

// Task threads and the queue that carries their messages back to the loop.
#include "tui/term/task_inbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace dorv::term {

std::expected<std::shared_ptr<TaskInbox>, std::string> TaskInbox::Make() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot make the task pipe: ") + ErrnoText(errno));
  }
  std::shared_ptr<TaskInbox> inbox(new TaskInbox());
  inbox->read_end_.Reset(fds[0]);
  inbox->write_end_.Reset(fds[1]);
  return inbox;
}

void TaskInbox::Post(Msg msg) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      bool was_empty = msgs_.empty();
      msgs_.push_back(std::move(msg));
      if (was_empty) {
        // One byte per batch is enough to wake the loop; EAGAIN means a wake-up is pending.
        char byte = 1;
        [[maybe_unused]] ssize_t n;
        do {
          n = ::write(write_end_.Get(), &byte, 1);
        } while (n < 0 && errno == EINTR);
      }
      return;
    }
  }
  // Closed: msg is freed here, outside the lock, on this thread.
}

std::deque<Msg> TaskInbox::Take() {
  char buf[64];
  while (ReadSome(read_end_.Get(), buf, sizeof buf) > 0) {
  }
  std::lock_guard lock(mu_);
  return std::exchange(msgs_, {});
}

void TaskInbox::Close() {
  std::deque<Msg> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(msgs_);
}

std::expected<void, std::string> StartTask(std::shared_ptr<TaskInbox> inbox, std::function<Msg()> fn) {
  try {
    std::thread([inbox = std::move(inbox), fn = std::move(fn)]() mutable {
      Msg msg;
      try {
        msg = fn();
      } catch (const std::exception& e) {
        msg = TaskFailed{e.what()};
      } catch (...) {
        msg = TaskFailed{"unknown exception"};
      }
      // The work's captured state goes before the message is handed over, so nothing of the
      // task is freed on this thread after the loop has seen its result.
      fn = nullptr;
      inbox->Post(std::move(msg));
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start a task: ") + e.what());
  }
  return {};
}

}  // namespace dorv::term


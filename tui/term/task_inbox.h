// Where finished tasks leave their messages for the loop. It outlives the loop: a task still
// running when the loop ends posts into a closed inbox, and its message is simply dropped.
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tui/term/cmd.h"
#include "tui/term/unique_fd.h"

namespace dorv::term {

class TaskInbox {
 public:
  static std::expected<std::shared_ptr<TaskInbox>, std::string> Make();

  // Becomes readable when messages wait.
  int fd() const { return read_end_.Get(); }

  // From any thread. Dropped once the inbox is closed.
  void Post(Msg msg);
  // On the loop: every message waiting, oldest first.
  std::deque<Msg> Take();
  // The loop is done; later posts are dropped and waiting messages are freed now.
  void Close();

 private:
  TaskInbox() = default;
  std::mutex mu_;
  std::deque<Msg> msgs_;
  bool closed_ = false;
  UniqueFd read_end_;
  UniqueFd write_end_;
};

// Runs fn on a thread of its own and posts its message; the thread holds the inbox, so it may
// outlive the loop. An exception from fn becomes a TaskFailed message.
std::expected<void, std::string> StartTask(std::shared_ptr<TaskInbox> inbox, std::function<Msg()> fn);

// What a task that threw posts instead of its message.
struct TaskFailed {
  std::string what;
};

}  // namespace dorv::term

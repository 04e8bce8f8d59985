// The detail screen: one hidden file in full, and the actions on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/client/client.h"
#include "tui/ui/app.h"
#include "tui/ui/confirm_screen.h"

namespace dorv::ui {

// `scan` is the list the entry was chosen from; the other processes holding the same file are
// taken from it (it may be empty).
ScreenPtr NewDetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry,
                          const std::vector<client::HiddenEntry>& scan = {});

// True when both entries name the same open file: the same file identity when both carry one,
// else the same device and inode.
bool sameFile(const client::HiddenEntry& a, const client::HiddenEntry& b);

// The questions of the confirmations, for this entry; daemon texts made visible. `others` are
// other processes that hold the same file: killing this one does not free its space.
std::string truncateQuestion(const client::HiddenEntry& e);
std::string hupQuestion(const client::HiddenEntry& e);
std::string hupTerminatesQuestion(const client::HiddenEntry& e);
std::string killQuestion(const client::HiddenEntry& e, const std::vector<client::HiddenEntry>& others = {});

// The outcome of truncate, SIGHUP or SIGKILL. `screen` names the detail screen that started the
// action: an outcome that reaches another detail screen (opened after this one was left) is
// ignored there instead of closing it with a report about a different file.
struct actionResultMsg {
  unsigned screen = 0;
  std::optional<client::DorvError> err;
  std::string label;
};

class DetailScreen : public Screen {
 public:
  DetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry,
               const std::vector<client::HiddenEntry>& scan = {});

  Cmd Init() override;
  void Resize(int width, int height) override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;
  std::vector<HelpKey> HelpKeys() const override;

  // Each captures the shared client and a copy of the entry, never the screen: the request may
  // outlive the screen.
  Cmd truncateCmd() const;
  Cmd hupCmd() const;
  Cmd killCmd() const;

  unsigned id() const { return id_; }
  // The action whose confirmation is open: "", "truncate", "hup" or "kill".
  std::string pending() const { return asking_ ? asking_->action : std::string(); }
  const std::string& status() const { return status_; }
  const std::vector<client::HiddenEntry>& others() const { return others_; }

 private:
  Cmd ask(const std::string& action);
  Cmd runConfirmed(const confirmAnswer& answer);

  std::shared_ptr<const client::Client> client_;
  client::HiddenEntry entry_;
  std::vector<client::HiddenEntry> others_;  // other processes holding the same file, one entry each
  std::optional<Asking> asking_;              // the one confirmation open, if any
  std::string status_;
  int width_ = 0;
  int height_ = 0;
  unsigned id_;
};

}  // namespace dorv::ui

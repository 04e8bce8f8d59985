// The detail screen: one hidden file in full, and the actions on it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tui/client/client.h"
#include "tui/ui/app.h"

namespace dorv::ui {

ScreenPtr NewDetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry);

// The questions of the three confirmations, for this entry; daemon texts made visible.
std::string truncateQuestion(const client::HiddenEntry& e);
std::string hupQuestion(const client::HiddenEntry& e);
std::string killQuestion(const client::HiddenEntry& e);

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
  DetailScreen(std::shared_ptr<const client::Client> client, client::HiddenEntry entry);

  Cmd Init() override;
  void Resize(int width, int height) override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  // Each captures the shared client and a copy of the entry, never the screen: the request may
  // outlive the screen.
  Cmd truncateCmd() const;
  Cmd hupCmd() const;
  Cmd killCmd() const;

  unsigned id() const { return id_; }
  const std::string& pending() const { return pending_; }
  const std::string& status() const { return status_; }

 private:
  std::shared_ptr<const client::Client> client_;
  client::HiddenEntry entry_;
  std::string pending_;
  std::string status_;
  int width_ = 0;
  int height_ = 0;
  unsigned id_;
};

}  // namespace dorv::ui

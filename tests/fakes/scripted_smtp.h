#pragma once
// Plays the server's part of an SMTP dialogue from a script, so the client is tested without a
// network: every read takes the next scripted line, every write is recorded, and the test reads
// back what the client said. One connection per script; driven from the test's thread only.

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/error.h"
#include "base/strings.h"
#include "helper/email/smtp_dialer.h"

namespace orderloader::fakes {

class ScriptedSmtp final : public email::SmtpDialer {
 public:
  // Lines the server sends next, in order, without their CR LF.
  ScriptedSmtp& Serve(std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) state_->script.push_back(Step{std::string(line), {}});
    return *this;
  }
  // The next read fails as a wait for a stalled server does after timeout.
  ScriptedSmtp& Stall(absl::Duration timeout = email::kSmtpTimeout) {
    state_->script.push_back(Step{"", email::ReplyTimeout(timeout)});
    return *this;
  }
  void FailDial(std::string text) { dialError_ = Error(std::move(text)); }
  void FailStartTls(std::string text) { state_->tlsError = Error(std::move(text)); }

  Error Dial(const std::string& host, const std::string& port,
             std::unique_ptr<email::SmtpConn>* conn) override {
    ++dials_;
    host_ = host;
    port_ = port;
    if (!dialError_.ok()) return dialError_;
    *conn = std::make_unique<Conn>(state_);
    return {};
  }

  int dials() const { return dials_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  // The name the client gave to StartTls, if it asked for TLS.
  const std::optional<std::string>& serverName() const { return state_->serverName; }
  // The connection was handed out and has been destroyed since.
  bool closed() const { return state_->opened && state_->closed; }
  // Every byte the client wrote, in order.
  const std::string& written() const { return state_->written; }
  // The client's lines without CR LF; "<TLS name>" marks where the handshake ran.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string_view rest = state_->transcript;
    while (!rest.empty()) {
      const size_t end = rest.find("\r\n");
      out.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    return out;
  }
  // Scripted lines nobody read.
  size_t unread() const { return state_->script.size(); }

 private:
  struct Step {
    std::string line;
    Error error;  // set: the read fails instead
  };
  struct State {
    std::deque<Step> script;
    std::string written;
    std::string transcript;  // written, with the TLS marker
    Error tlsError;
    std::optional<std::string> serverName;
    bool encrypted = false;
    bool opened = false;
    bool closed = false;
  };

  class Conn final : public email::SmtpConn {
   public:
    explicit Conn(std::shared_ptr<State> state) : state_(std::move(state)) {
      state_->opened = true;
    }
    Conn(const Conn&) = delete;  // one connection, closed once
    Conn& operator=(const Conn&) = delete;
    ~Conn() override { state_->closed = true; }

    Error ReadLine(email::ReplyLine, std::string* line) override {
      if (state_->closed) return Error("scripted server: read after close");
      if (state_->script.empty()) return Error("scripted server: no more replies");
      Step step = std::move(state_->script.front());
      state_->script.pop_front();
      if (!step.error.ok()) return step.error;
      *line = std::move(step.line);
      return {};
    }
    Error Write(std::string_view bytes) override {
      state_->written.append(bytes);
      state_->transcript.append(bytes);
      return {};
    }
    Error StartTls(std::string_view serverName) override {
      state_->serverName = std::string(serverName);
      StrAppend(&state_->transcript, "<TLS ", serverName, ">\r\n");
      if (!state_->tlsError.ok()) return state_->tlsError;
      state_->encrypted = true;
      return {};
    }
    bool Encrypted() const override { return state_->encrypted; }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  Error dialError_;
  int dials_ = 0;
  std::string host_;
  std::string port_;
};

}  // namespace orderloader::fakes

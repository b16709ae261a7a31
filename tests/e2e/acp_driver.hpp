// Drives `vesk agent stdio` as a child process for the editor-server tests:
// raw lines in, every stdout line collected (and required to be JSON), with
// waits for a reply by id or for a message that matches.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace vesk::acp_e2e {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Generous: the CI machine has two loaded cores.
constexpr auto kWait = 60s;

// Owns the child and two reader threads; the readers fill messages_, bad_ and err_ under mutex_
// and wake waiters through changed_, while tests read copies through the locked getters.
class AcpChild {
 public:
  AcpChild(const std::string& binary, const std::filesystem::path& cwd,
           std::vector<std::pair<std::string, std::string>> env, const std::vector<std::string>& remove,
           std::vector<std::string> extra_args = {}, std::vector<std::string> wrapper = {}) {
    support::ProcessSpec spec;
    spec.argv = std::move(wrapper);  // words that run the binary, such as a mount namespace
    // The agent's own words follow the wrapper's, so a wrapper such as prlimit or setpriv runs the
    // binary with them.
    spec.argv.insert(spec.argv.end(), {binary, "agent", "stdio"});
    spec.argv.insert(spec.argv.end(), extra_args.begin(), extra_args.end());
    spec.cwd = cwd;
    spec.env_remove = remove;
    spec.env_set = std::move(env);
    spec.stdin_mode = support::Stdio::pipe;
    auto child = support::ChildProcess::spawn(spec);
    // Throwing here, before any reader thread exists, means no thread is left unjoined.
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    // The readers start only after child_ is set, since they reach it through this.
    out_reader_ = std::thread([this] { read_lines(child_->stdout_fd()); });
    err_reader_ = std::thread([this] { read_err(child_->stderr_fd()); });
  }
  ~AcpChild() {
    // Killing the group of a live child lets its output end, so the readers reach end of file and
    // the joins below can return.
    if (child_ && !child_->exit_status()) (void)child_->kill_group(0ms);
    out_reader_.join();
    err_reader_.join();
  }

  pid_t pid() const { return child_->pid(); }

  // An ASSERT in this void helper only returns from it; the calling test goes on unless it checks
  // for a fatal failure.
  void send_raw(std::string_view bytes) { ASSERT_TRUE(child_->write_stdin(bytes).has_value()); }
  // One JSON object per line; the newline ends the message.
  void send(const ordered_json& message) { send_raw(message.dump() + "\n"); }
  void request(std::int64_t id, const std::string& method, ordered_json params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }
  void notify(const std::string& method, ordered_json params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }
  void close_stdin() { child_->close_stdin(); }

  // The first message from `from` on that matches; its index is stored in `at`.
  std::optional<ordered_json> wait_for(const std::function<bool(const ordered_json&)>& match, std::size_t from = 0,
                                       std::size_t* at = nullptr, std::chrono::seconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    std::optional<ordered_json> found;
    // The predicate rescans from index from on every wake, so a match already present returns at
    // once; it also gives up once stdout has ended, leaving found empty.
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < messages_.size(); ++i) {
        if (match(messages_[i])) {
          found = messages_[i];
          if (at) *at = i;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // The reply to our request `id`.
  ordered_json reply(std::int64_t id, std::size_t* at = nullptr) {
    // A reply has our id and no method; a request from the agent may carry the same id value, and
    // the method check keeps it out.
    auto got = wait_for([&](const ordered_json& m) { return m.contains("id") && m["id"] == id && !m.contains("method"); },
                        0, at);
    EXPECT_TRUE(got) << "no reply to " << id << "; stderr: " << err();
    // A missing reply comes back as null JSON, so the caller can go on after the failed
    // expectation.
    return got.value_or(ordered_json());
  }
  ordered_json result(std::int64_t id, std::size_t* at = nullptr) {
    ordered_json r = reply(id, at);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    // An error reply has no result, so this yields null JSON as well.
    return r.value("result", ordered_json());
  }

  std::vector<ordered_json> messages() {
    std::lock_guard guard(mutex_);
    // A copy, so callers can iterate while the readers keep appending.
    return messages_;
  }
  // Lines that did not parse as JSON objects.
  std::vector<std::string> bad_lines() {
    std::lock_guard guard(mutex_);
    return bad_;
  }
  std::string err() {
    std::lock_guard guard(mutex_);
    return err_;
  }

  std::optional<support::ExitStatus> wait_exit(std::chrono::steady_clock::duration within) {
    auto status = child_->wait(std::chrono::steady_clock::now() + within);
    if (!status) return std::nullopt;
    return *status;
  }

 private:
  // Splits stdout on newlines across reads: a line can arrive in pieces and one read can bring
  // several lines; each complete line becomes a message or a bad line.
  void read_lines(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Zero is end of file and any other negative result is a read error; both end the loop.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        // Locked once per line, so a waiter sees each message as soon as it is parsed.
        std::lock_guard guard(mutex_);
        try {
          auto parsed = ordered_json::parse(line);
          if (parsed.is_object()) {
            messages_.push_back(std::move(parsed));
          } else {
            bad_.push_back(line);
          }
        } catch (const std::exception&) {
          bad_.push_back(line);
        }
        changed_.notify_all();
      }
    }
    std::lock_guard guard(mutex_);
    // Bytes after the last newline form an unterminated line and count as bad.
    if (!pending.empty()) bad_.push_back(pending);
    // Set under the lock and followed by notify_all, so a wait_for still looking for a match gives
    // up instead of waiting out its timeout.
    ended_ = true;
    changed_.notify_all();
  }
  // Collects stderr unsplit for err(); nothing waits on it, so it notifies no one.
  void read_err(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard guard(mutex_);
      err_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::optional<support::ChildProcess> child_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Parsed objects in arrival order; wait_for's from and at are indices into this vector.
  std::vector<ordered_json> messages_;
  std::vector<std::string> bad_;
  std::string err_;
  bool ended_ = false;
  // Joined in the destructor body, before any member they use is destroyed.
  std::thread out_reader_;
  std::thread err_reader_;
};

// A session/update notification for `session` whose update is of this kind.
inline std::function<bool(const ordered_json&)> update_of(const std::string& kind) {
  // The method test comes first, so params is read only from session/update messages.
  return [kind](const ordered_json& m) {
    return m.value("method", "") == "session/update" && m["params"]["update"].value("sessionUpdate", "") == kind;
  };
}

}  // namespace vesk::acp_e2e

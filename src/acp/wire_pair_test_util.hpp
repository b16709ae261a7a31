// For the editor server's tests: a Connection over two pipes, read by a
// thread, with the client's side in the test's hands.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/rpc_connection.hpp"

namespace vesk::acp::testing {

// Stores every incoming message; tests must hold mutex while reading seen.
class CollectingHandler final : public Handler {
 public:
  void on_message(Incoming message) override {
    std::lock_guard guard(mutex);
    seen.push_back(std::move(message));
  }
  std::mutex mutex;
  std::vector<Incoming> seen;
};

class WirePair {
 public:
  WirePair() {
    // O_CLOEXEC keeps these pipe ends out of any child process the test starts.
    if (::pipe2(to_server_, O_CLOEXEC) != 0 || ::pipe2(from_server_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    connection = std::make_unique<Connection>(to_server_[0], from_server_[1]);
    // The run result is ignored; run returns once the test closes the client's input.
    reader_ = std::thread([this] { (void)connection->run(handler); });
    collector_ = std::thread([this] { collect(); });
  }
  // Closing the input first ends run so the reader joins. Closing the server's write end then
  // gives the collector end-of-file, so its join returns too.
  ~WirePair() {
    close_input();
    reader_.join();
    connection.reset();
    ::close(from_server_[1]);
    collector_.join();
    ::close(to_server_[0]);
    ::close(from_server_[0]);
  }

  // The byte count is discarded; "(void)!" silences the unused-result warning.
  void write(const std::string& bytes) { (void)!::write(to_server_[1], bytes.data(), bytes.size()); }
  void close_input() {
    if (to_server_[1] >= 0) ::close(to_server_[1]);
    // -1 marks the end as closed, so the destructor's second call does not close it again.
    to_server_[1] = -1;
  }
  // The n-th line the server wrote (waits for it).
  std::string line(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Gives up after 60 seconds and then returns an empty string.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() > n; });
    return lines_.size() > n ? lines_[n] : std::string();
  }
  nlohmann::ordered_json message(std::size_t n) { return nlohmann::ordered_json::parse(line(n)); }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return lines_.size();
  }

  CollectingHandler handler;
  std::unique_ptr<Connection> connection;

 private:
  void collect() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from_server_[0], buffer, sizeof buffer);
      // Stops at end-of-file or on a read error; bytes after the last newline are never turned
      // into a line.
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t lf;
      // Each complete line is stored and announced on its own, so a waiter in line() can proceed
      // as soon as its line arrives.
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::lock_guard guard(mutex_);
        lines_.push_back(pending.substr(0, lf));
        pending.erase(0, lf + 1);
        changed_.notify_all();
      }
    }
  }

  int to_server_[2] = {-1, -1};
  int from_server_[2] = {-1, -1};
  std::thread reader_;
  std::thread collector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace vesk::acp::testing

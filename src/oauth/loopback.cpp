/*
 * Runs a one-shot local HTTP listener for an authorization code redirect. bind opens a nonblocking
 * listening socket on the first resolved address that accepts it, and port and redirect_uri report
 * where it listens. await_code accepts connections one at a time until one asks for the expected
 * path with the matching state. One eventfd, Wake, is rung by the cancel token, the overall
 * deadline and each connection's read limit, so a single poll call waits on the socket and on
 * every reason to stop, while classify and request_target do the pure parsing.
 */
#include "oauth/loopback.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "oauth/form.hpp"
#include "support/deadline.hpp"
#include "support/logging.hpp"
#include "support/utf8.hpp"

namespace vesk::oauth {

using auth_api::AuthError;
using namespace std::chrono_literals;

namespace {

// Once the head grows past this many bytes, reading stops and whatever arrived is parsed.
constexpr std::size_t kHeadLimit = 8191;
constexpr auto kReadLimit = 10s;

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// One eventfd that every reason to stop waiting writes to.
class Wake {
 public:
  // Nonblocking, so drain never blocks when nothing was rung.
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void ring() const {
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter; several rings before a drain collapse into a single wake.
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  void drain() const {
    std::uint64_t value = 0;
    // Reading an eventfd created without EFD_SEMAPHORE returns the counter and resets it to zero,
    // clearing every pending ring.
    [[maybe_unused]] auto n = ::read(fd_.get(), &value, sizeof value);
  }
  int fd() const { return fd_.get(); }

 private:
  support::UniqueFd fd_;
};

enum class Ready { fd, woken };

Ready wait_readable(int fd, const Wake& wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake fd wins when both are ready, so a stop is noticed even while a client keeps
    // sending.
    if (fds[1].revents != 0) return Ready::woken;
    return Ready::fd;
  }
}

void respond(int fd, std::string_view status, std::string_view body) {
  const std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  std::string_view rest = reply;
  while (!rest.empty()) {
    // MSG_NOSIGNAL keeps a browser that closed early from raising SIGPIPE, and the loop resends
    // until every byte is out.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing to tell it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

std::string error_page(const AuthError& error) {
  // The text may carry words from the query: never let them become markup.
  return fmt::format("<!doctype html><meta charset=utf-8><title>Sign-in failed</title><p>{}",
                     html_escape(error.message()));
}

}  // namespace

std::optional<std::string> request_target(std::string_view head) {
  const std::string text = support::utf8::decode_lossy(head);
  std::string_view line = text;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Only the request line matters: "GET /cb?code=x HTTP/1.1" gives "/cb?code=x", and any method
  // other than GET gives nothing.
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || line.substr(0, first) != "GET") return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(' ');
  std::string_view target = rest.substr(0, second);
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

Redirect classify(std::string_view query, std::string_view state) {
  std::optional<std::string> code, got_state, error, description;
  // When a name repeats, its last value wins.
  for (auto& [name, value] : parse_query(query)) {
    if (name == "code") code = std::move(value);
    else if (name == "state") got_state = std::move(value);
    else if (name == "error") error = std::move(value);
    else if (name == "error_description") description = std::move(value);
  }
  // The state first: until it matches, nothing else in the query is believed.
  if (!got_state || *got_state != state) {
    // A wrong or missing state is its own verdict: await_code answers it and keeps listening, so a
    // stray request cannot end the sign-in.
    return {Redirect::Verdict::wrong_state, {},
            AuthError{AuthError::Rejected{"the redirect did not carry the state this login issued"}}};
  }
  if (error) {
    // The person declining is a cancel, not a rejection.
    if (*error == "access_denied") return {Redirect::Verdict::ends_with_error, {}, AuthError{AuthError::Cancelled{}}};
    // The words come from the query and reach the terminal: no control characters.
    return {Redirect::Verdict::ends_with_error, {},
            AuthError{AuthError::Rejected{terminal_safe(description.value_or(*error))}}};
  }
  if (!code) {
    return {Redirect::Verdict::ends_with_error, {},
            AuthError{AuthError::Rejected{"the redirect carried no authorization code"}}};
  }
  return {Redirect::Verdict::code, std::move(*code), std::nullopt};
}

std::expected<Loopback, std::string> Loopback::bind(const std::string& host, std::uint16_t port, std::string path) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is given as digits, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected("could not resolve to any address");
  }
  std::string last = "could not resolve to any address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Nonblocking, so an accept4 after poll returns EAGAIN instead of hanging if the pending
    // connection vanished.
    support::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = system_text(errno);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The first address that both binds and listens wins; if none does, the last failure's text is
    // returned.
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 16) != 0) {
      last = system_text(errno);
      continue;
    }
    ::freeaddrinfo(found);
    return Loopback(std::move(fd), std::move(path));
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

std::expected<std::uint16_t, AuthError> Loopback::port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Asks the socket itself, so the port is right even when bind was given 0 and the system chose
  // one.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(AuthError{AuthError::Other{"loopback address unavailable: " + system_text(errno)}});
  }
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::expected<std::string, AuthError> Loopback::redirect_uri() const {
  auto p = port();
  if (!p) return std::unexpected(std::move(p.error()));
  return fmt::format("http://127.0.0.1:{}{}", *p, path_);
}

std::expected<std::string, AuthError> Loopback::await_code(std::string_view state, support::Clock::duration within,
                                                           const std::shared_ptr<support::Clock>& clock,
                                                           const support::CancelToken& cancel) {
  Wake wake;
  std::atomic<bool> stop{false};
  // The caller's cancel and the overall deadline both set stop and ring the wake, and the loop
  // checks stop at the top of each turn.
  auto on_cancel = cancel.on_cancel([&] {
    stop.store(true);
    wake.ring();
  });
  // The deadline for the whole wait is measured on the injected clock, so tests can move it.
  auto overall = support::Deadline::start(clock, clock->now() + within, {});
  if (!overall) return std::unexpected(AuthError{AuthError::Other{"could not time the sign-in: " + overall.error()}});
  auto on_time = overall->token().on_cancel([&] {
    stop.store(true);
    wake.ring();
  });
  const auto log = support::logging::logger("vesk_oauth::loopback");

  for (;;) {
    if (stop.load()) return std::unexpected(AuthError{AuthError::Cancelled{}});
    // A wake only leads back to the stop check; a stale ring left over after a drain just loops.
    if (wait_readable(fd_.get(), wake) == Ready::woken) {
      wake.drain();
      continue;
    }
    support::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      // These errors mean no connection was ready after all; any other error ends the wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(AuthError{AuthError::Other{"loopback accept failed: " + system_text(errno)}});
    }

    // Read the head; a silent client is dropped after the read limit.
    std::string head;
    bool dropped = false;
    while (!dropped) {
      std::atomic<bool> slow{false};
      // A fresh limit starts for each wait on this connection, so the ten seconds count from the
      // last data received, not from accept.
      auto read_limit = support::Deadline::start(clock, clock->now() + kReadLimit, {});
      if (!read_limit) {
        return std::unexpected(AuthError{AuthError::Other{"could not time the sign-in: " + read_limit.error()}});
      }
      auto on_slow = read_limit->token().on_cancel([&] {
        slow.store(true);
        wake.ring();
      });
      if (wait_readable(conn.get(), wake) == Ready::woken) {
        wake.drain();
        // Stopping overall also drops the connection, after which the outer loop returns the
        // cancel.
        if (stop.load() || slow.load()) {
          dropped = true;
          break;
        }
        continue;
      }
      char buffer[1024];
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        dropped = true;
        break;
      }
      // The client closed its side, so what arrived so far is parsed.
      if (n == 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
      if (head.size() < 4) continue;
      // Reading stops at the blank line ending the head, or once more than kHeadLimit bytes have
      // arrived.
      if (head.find("\r\n\r\n") != std::string::npos || head.size() > kHeadLimit) break;
    }
    if (dropped) continue;
    const auto target = request_target(head);
    // Anything that is not a GET for an absolute path is closed without a reply.
    if (!target || !target->starts_with('/')) continue;

    std::string_view rest = *target;
    // A fragment, if a client sent one, is cut before the query is split off.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t q = rest.find('?');
    const std::string_view path = rest.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
    if (path != path_) {
      // Requests for any other path get a 404, and the listener keeps waiting.
      respond(conn.get(), "404 Not Found", "Not found.");
      continue;
    }
    Redirect redirect = classify(query, state);
    switch (redirect.verdict) {
      case Redirect::Verdict::code:
        respond(conn.get(), "200 OK", kSignedInPage);
        // The success page is sent before the code is returned.
        return std::move(redirect.code);
      case Redirect::Verdict::wrong_state:
        log->warn("ignored a redirect without this sign-in's state");
        respond(conn.get(), "400 Bad Request", error_page(*redirect.error));
        continue;
      case Redirect::Verdict::ends_with_error:
        respond(conn.get(), "400 Bad Request", error_page(*redirect.error));
        // An error the issuer put in the redirect ends the sign-in after the browser has been
        // told.
        return std::unexpected(std::move(*redirect.error));
    }
  }
}

}  // namespace vesk::oauth

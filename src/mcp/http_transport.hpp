// MCP over HTTP. Every request and notification is one POST of one JSON-RPC
// message. On the streamable transport the answer comes back in the POST's
// own answer (a JSON body, or an event stream carrying it); on the older
// HTTP+SSE transport a standing event stream, opened with a GET, carries
// every answer and a reader thread routes each by its id.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http-client/http_client.hpp"
#include "mcp/bearer.hpp"
#include "mcp/rpc.hpp"
#include "support/cancel_token.hpp"
#include "support/json_value.hpp"
#include "support/one_shot.hpp"

namespace vesk::mcp {

// What both HTTP transports are opened with.
struct HttpSetup {
  std::string url;               // used exactly as configured
  http_client::HttpHeaders headers;  // configured, values already expanded
  std::string server;            // named in sign-in and size texts
  std::shared_ptr<BearerSource> auth = nullptr;
};

// The one HTTP client of every MCP connection in the process, or the text of
// why it could not be made.
std::expected<std::shared_ptr<const http_client::HttpClient>, std::string> mcp_http_client();

// Configured headers with `${VAR}` references in their values expanded.
http_client::HttpHeaders expand(const std::vector<std::pair<std::string, std::string>>& headers);

// What a 401 answer tells the user to do.
std::string sign_in_required(std::string_view server, const http_client::HttpResponse& answer);

// The endpoint named by a legacy event stream, taken against the scheme and
// authority of the configured URL (never its path).
std::string absolute(std::string_view base, std::string_view endpoint);

// The non-negative integer "id" of a JSON-RPC message.
std::optional<std::uint64_t> answer_id(const support::JsonValue& message);

// Answers of a legacy event stream still awaited, by request id.
struct PendingAnswers {
  std::mutex mu;
  std::map<std::uint64_t, support::OneShotSender<RpcResult>> slots;

  void forget(std::uint64_t id);
  // Hands the answer to whoever waits for its id; nobody waiting drops it.
  void deliver(std::uint64_t id, RpcResult result);
  void fail_all(const RpcError& error);
};

class HttpConnection final : public Wire {
 public:
  // Sends nothing: the first request is the first contact.
  static std::expected<std::shared_ptr<HttpConnection>, std::string> streamable(HttpSetup setup);
  // Opens the event stream and waits up to `startup_timeout_ms` for the
  // endpoint it names; the stream is closed again when that fails.
  static std::expected<std::shared_ptr<HttpConnection>, std::string> sse(HttpSetup setup,
                                                                         std::uint64_t startup_timeout_ms);
  // Closes the event stream, if any, and waits for its reader.
  ~HttpConnection() override;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  RpcResult request(std::string_view method, support::JsonValue params, std::uint64_t timeout_ms,
                    const support::CancelToken& cancel) override;
  std::expected<void, std::string> notify(std::string_view method, support::JsonValue params) override;

  // Requests whose answers the event stream is still to bring.
  std::size_t awaited() const;

 private:
  HttpConnection(HttpSetup setup, std::shared_ptr<const http_client::HttpClient> client);

  std::expected<http_client::HttpResponse, http_client::HttpError> send(const std::optional<std::string>& bearer,
                                                                        const std::string& body,
                                                                        const support::CancelToken& cancel,
                                                                        bool bounded);
  // `bounded`: the client's idle limit applies (no caller deadline does).
  std::expected<http_client::HttpResponse, RpcError> post(std::string_view method, const std::string& body,
                                                          const support::CancelToken& cancel, bool bounded);
  RpcResult read_answer(http_client::HttpResponse& answer, std::uint64_t id, std::string_view method,
                        const support::CancelToken& cancel);
  void capture_session(const http_client::HttpResponse& answer);

  HttpSetup setup_;
  std::shared_ptr<const http_client::HttpClient> client_;
  std::mutex session_mu_;
  std::optional<std::string> session_;
  std::atomic<std::uint64_t> next_id_{1};

  // The legacy transport only: the standing stream and its reader.
  bool streamed_ = false;
  std::shared_ptr<PendingAnswers> pending_;
  support::CancelSource stream_stop_;
  std::jthread reader_;
};

}  // namespace vesk::mcp

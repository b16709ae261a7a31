// The older HTTP+SSE transport: a GET opens the standing event stream, whose
// first `endpoint` event names where messages are posted; answers come back
// on the stream. The stream's reader lives exactly as long as the connection
// (or, when opening fails, as long as the attempt).
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "http-client/http_status_text.hpp"
#include "http-client/http_url.hpp"
#include "mcp/event_stream.hpp"
#include "mcp/http_transport.hpp"
#include "mcp/rpc.hpp"
#include "support/logging.hpp"
#include "support/thread_start.hpp"
#include "support/utf8.hpp"

namespace vesk::mcp {

namespace {

// What the reader tells the opener: the endpoint, or why there is none.
using EndpointNews = std::expected<std::string, std::string>;

struct StreamRead {
  std::shared_ptr<const http_client::HttpClient> client;
  HttpSetup setup;  // url, headers and token of the GET
  std::optional<std::string> bearer;
  std::shared_ptr<PendingAnswers> pending;
  std::optional<support::OneShotSender<EndpointNews>> endpoint;  // emptied once used
};

void read_stream(StreamRead& s, const support::CancelToken& stop) {
  auto tell = [&](EndpointNews news) {
    if (!s.endpoint) return;
    auto sender = std::move(*s.endpoint);
    s.endpoint.reset();
    (void)sender.send(std::move(news));
  };
  http_client::HttpRequest get;
  get.url = s.setup.url;
  get.headers = {{"accept", "text/event-stream"}};
  get.headers.insert(get.headers.end(), s.setup.headers.begin(), s.setup.headers.end());
  if (s.bearer) get.headers.push_back({"authorization", fmt::format("Bearer {}", *s.bearer)});
  // The stream rightly stays silent between answers; it ends when the
  // connection drops, the server ends it, or the connection is let go.
  get.idle_timeout = std::chrono::milliseconds(0);
  auto answer = s.client->send(std::move(get), stop);
  if (!answer) {
    tell(std::unexpected(fmt::format("could not open the event stream at {}: {}", s.setup.url, answer.error().message)));
    return;
  }
  if (answer->status() == 401) {
    tell(std::unexpected(sign_in_required(s.setup.server, *answer)));
    return;
  }
  if (answer->status() < 200 || answer->status() > 299) {
    tell(std::unexpected(fmt::format("the event stream at {} answered {}", s.setup.url,
                                     http_client::http_status_text(answer->status()))));
    return;
  }
  EventReader events(s.setup.server, kMaxServerMessageBytes);
  RpcError ended{RpcError::Closed{std::string(kPendingRequest)}};
  auto take = [&](const EventView& event) {
    if (event.event == "endpoint") {
      tell(std::string(support::utf8::trim_white_space(event.data)));
      return true;
    }
    auto message = parse_server_json(event.data);
    if (!message) return true;
    if (auto id = answer_id(*message)) s.pending->deliver(*id, mcp::answer(std::move(*message)));
    return true;
  };
  for (;;) {
    auto piece = answer->read_some(stop);
    if (!piece || !*piece) break;
    if (auto fed = events.feed(**piece, take); !fed) {
      ended = RpcError{RpcError::Unusable{std::string(kPendingRequest), std::move(fed.error())}};
      break;
    }
  }
  s.pending->fail_all(ended);
}

}  // namespace

std::expected<std::shared_ptr<HttpConnection>, std::string> HttpConnection::sse(HttpSetup setup,
                                                                                std::uint64_t startup_timeout_ms) {
  auto client = mcp_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string configured = setup.url;
  auto [told, news] = support::oneshot<EndpointNews>();
  auto pending = std::make_shared<PendingAnswers>();
  auto read = std::make_shared<StreamRead>(StreamRead{*client, setup, std::nullopt, pending, std::move(told)});
  support::CancelSource stop;
  if (setup.auth) read->bearer = setup.auth->bearer(stop.token());
  auto reader = support::start_thread("vesk-mcp-sse", [read, token = stop.token()] {
    read_stream(*read, token);
    read->endpoint.reset();  // an opener still waiting learns the stream ended
  });
  if (!reader) return std::unexpected(fmt::format("could not open the event stream at {}: {}", configured, reader.error()));

  // Whatever goes wrong from here ends the stream: a reader left behind
  // would hold the server's connection open for ever.
  auto abandon = [&](std::string text) {
    stop.cancel();
    reader->join();
    return std::unexpected(std::move(text));
  };
  auto got = news.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(startup_timeout_ms), {});
  if (!got) {
    if (got.error() == support::RecvError::timed_out) {
      return abandon(fmt::format("the event stream at {} named no endpoint within {}ms", configured, startup_timeout_ms));
    }
    return abandon(fmt::format("the event stream at {} closed before it named an endpoint", configured));
  }
  if (!*got) return abandon(std::move(got->error()));
  std::string endpoint = absolute(configured, **got);
  // Posts carry the configured headers and the token: they go nowhere else
  // than where the configuration points.
  auto endpoint_at = http_client::parse_http_url(endpoint);
  auto configured_at = http_client::parse_http_url(configured);
  if (!endpoint_at || !configured_at || endpoint_at->origin != configured_at->origin) {
    return abandon(fmt::format("the event stream at {} named an endpoint on another origin", configured));
  }

  setup.url = std::move(endpoint);
  std::shared_ptr<HttpConnection> connection(new HttpConnection(std::move(setup), std::move(*client)));
  connection->streamed_ = true;
  connection->pending_ = std::move(pending);
  connection->stream_stop_ = std::move(stop);
  connection->reader_ = std::move(*reader);
  return connection;
}

}  // namespace vesk::mcp

// vantro-hub serve: the HTTP side of the dashboard. cpp-httplib (Debian's
// libcpp-httplib) carries the requests; every one passes the gate of
// serve_api.hpp, then goes to the dashboard's routes, the event stream or
// the page's files (built into the program, see tools/web/).
#include "tools/serve.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/cli_util.hpp"
#include "tools/serve_api.hpp"
#include "tools/serve_assets.hpp"

namespace vantro::tools {
namespace {

using serve::Dashboard;
using serve::Gate;

constexpr std::size_t kMaxBody = 8192;
constexpr int kMaxStreams = 8;  // event streams at once; each holds a worker
constexpr std::size_t kWorkers = 16;

struct Listen {
  std::string host;  // without brackets
  int port = 0;
};

bool ParseListen(const std::string& text, Listen* out, std::string* why) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return *why = "expected [ADDRESS]:PORT", false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return *why = "expected ADDRESS:PORT", false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto p = ParseNumber(port, 65535);
  if (host.empty() || !p) return *why = "expected ADDRESS:PORT with a port from 0 to 65535", false;
  out->host = host;
  out->port = static_cast<int>(*p);
  return true;
}

bool ReadToken(const std::string& path, std::string* token, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return *why = std::string("cannot read it: ") + std::strerror(errno), false;
  std::string t;
  char c;
  while (in.get(c)) {
    if (t.size() > 4096) return *why = "it is longer than 4096 bytes", false;
    t += c;
  }
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  if (t.size() < 16) return *why = "the token in it is shorter than 16 characters", false;
  for (unsigned char ch : t)
    if (ch <= 0x20 || ch >= 0x7F) return *why = "the token holds a space, a control or a non-ASCII character", false;
  *token = t;
  return true;
}

std::string Origin(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void SecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
}

void Send(httplib::Response& res, const serve::Response& r) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_content(r.body, r.contentType);
}

serve::Request FromHttp(const httplib::Request& req) {
  serve::Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.query.emplace(k, v);
  r.header = [&req](const std::string& name) { return req.get_header_value(name); };
  r.body = req.body;
  return r;
}

// The page's files: built in, or from the system's dygraphs where the
// build found none to copy.
bool SendAsset(const std::string& path, httplib::Response& res) {
  for (std::size_t i = 0; i < kServeAssetCount; ++i) {
    const ServeAsset& a = kServeAssets[i];
    if (path != a.path) continue;
    const std::string type = std::string(a.type) + "; charset=utf-8";
    if (a.data) {
      res.set_content(reinterpret_cast<const char*>(a.data), a.size, type.c_str());
      return true;
    }
    std::ifstream in(a.fallback, std::ios::binary);
    if (!in) return false;
    std::ostringstream body;
    body << in.rdbuf();
    res.set_content(body.str(), type);
    return true;
  }
  return false;
}

}  // namespace

void AddServeCommand(CLI::App& app, ServeSettings& s) {
  CLI::App* c = app.add_subcommand(
      "serve", "Serve a dashboard of the hubs to a browser on this machine: prints the one URL to open");
  c->fallthrough();
  c->add_option("--listen", s.listen,
                "ADDRESS:PORT to listen on (default 127.0.0.1:8731; port 0 picks a free one). "
                "An address other than loopback needs --token-file")
      ->type_name("ADDRESS:PORT");
  c->add_option("--token-file", s.tokenFile,
                "Read the access token from FILE (at least 16 printable characters) instead of making one")
      ->type_name("FILE");
  c->add_option("--hub", s.hubs, "A hub's port (a path, as --port), one tab each; repeatable")->type_name("PATH");
  c->callback([&s] { s.chosen = true; });
}

int RunServe(const ServeSettings& s, const std::string& port) {
  Listen listen;
  std::string why;
  if (!ParseListen(s.listen, &listen, &why)) {
    std::fprintf(stderr, "vantro-hub serve: --listen '%s': %s\n", ForTerminal(s.listen).c_str(), why.c_str());
    return 2;
  }
  const bool loopback = serve::IsLoopbackHost(listen.host);
  if (!loopback && s.tokenFile.empty()) {
    std::fprintf(stderr,
                 "vantro-hub serve: --listen %s is not a loopback address: anyone who can reach it could drive "
                 "the hubs, so it needs --token-file FILE with a token that only you know\n",
                 ForTerminal(listen.host).c_str());
    return 2;
  }
  std::string token;
  if (!s.tokenFile.empty()) {
    if (!ReadToken(s.tokenFile, &token, &why)) {
      std::fprintf(stderr, "vantro-hub serve: --token-file %s: %s\n", ForTerminal(s.tokenFile).c_str(), why.c_str());
      return 2;
    }
  } else {
    token = serve::RandomToken();
    if (token.empty()) {
      std::fprintf(stderr, "vantro-hub serve: no random token: getrandom: %s\n", std::strerror(errno));
      return 1;
    }
  }
  serve::DashboardOptions opts;
  if (!port.empty()) opts.ports.push_back(port);
  for (const auto& h : s.hubs) {
    if (h.empty() || h[0] != '/' || !FitsPortsSetting(h)) {
      std::fprintf(stderr, "vantro-hub serve: --hub '%s': expected an absolute path without '|', ';' or control "
                           "characters\n", ForTerminal(h).c_str());
      return 2;
    }
    opts.ports.push_back(h);
  }

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr.set_payload_max_length(kMaxBody);
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);
  svr.set_keep_alive_timeout(5);
  svr.set_keep_alive_max_count(1000);

  int bound = listen.port;
  if (listen.port == 0) {
    bound = svr.bind_to_any_port(listen.host);
    if (bound < 0) bound = 0;
  } else if (!svr.bind_to_port(listen.host, listen.port)) {
    bound = 0;
  }
  if (bound == 0) {
    std::fprintf(stderr, "vantro-hub serve: cannot listen on %s: %s\n", ForTerminal(s.listen).c_str(),
                 errno ? std::strerror(errno) : "bind failed");
    return 1;
  }

  // The names a browser may use for this server: loopback ones for a
  // loopback address, else the address itself.
  std::vector<std::string> hosts;
  if (loopback) {
    for (const char* h : {"127.0.0.1", "localhost", "::1"}) hosts.push_back(Origin(h, bound));
    if (listen.host != "127.0.0.1" && listen.host != "localhost" && listen.host != "::1")
      hosts.push_back(Origin(listen.host, bound));
  } else {
    hosts.push_back(Origin(listen.host, bound));
    std::fprintf(stderr,
                 "vantro-hub serve: listening on %s, beyond this machine, over plain HTTP: the token and the "
                 "hubs' data cross the network unencrypted\n",
                 ForTerminal(hosts.back()).c_str());
  }
  Gate gate(token, hosts);
  Dashboard dash(opts);
  std::atomic<int> streams{0};

  auto handle = [&](const httplib::Request& req, httplib::Response& res) {
    SecurityHeaders(res);
    const serve::Request r = FromHttp(req);
    const bool api = req.path == "/api" || req.path.rfind("/api/", 0) == 0;
    if (auto refused = gate.Check(r, api)) return Send(res, *refused);
    if (!api) {
      if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET");
        return Send(res, serve::Error(405, "vantro-hub.MethodNotAllowed", "the page's files are GET only"));
      }
      if (!SendAsset(req.path == "/" ? "/index.html" : req.path, res))
        Send(res, serve::Error(404, "vantro-hub.NotFound", "no such file: " + req.path));
      return;
    }
    if (req.path == "/api/v1/events" && req.method == "GET") {
      if (streams.fetch_add(1) >= kMaxStreams) {
        streams.fetch_sub(1);
        return Send(res, serve::Error(503, "vantro-hub.TooManyStreams",
                                      "at most " + std::to_string(kMaxStreams) + " event streams at once"));
      }
      // The stream opens with every hub as it is, then each event as it comes.
      auto cursor = std::make_shared<std::uint64_t>(dash.Events().Last());
      auto first = std::make_shared<bool>(true);
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream",
          [&dash, cursor, first](std::size_t, httplib::DataSink& sink) {
            std::string out;
            if (*first) {
              *first = false;
              serve::Request all;
              all.method = "GET";
              all.path = "/api/v1/hubs";
              all.header = [](const std::string&) { return std::string(); };
              out = "retry: 2000\nevent: hubs\ndata: " + dash.Route(all).body + "\n\n";
            } else {
              std::vector<std::string> events;
              if (!dash.Events().Wait(*cursor, std::chrono::seconds(15), &events, cursor.get())) {
                sink.done();
                return true;
              }
              for (const auto& e : events) out += e;
              if (events.empty()) out = ": still here\n\n";
            }
            return sink.write(out.data(), out.size());
          },
          [&streams](bool) { streams.fetch_sub(1); });
      return;
    }
    Send(res, dash.Route(r));
  };
  svr.Get(".*", handle);
  svr.Options(".*", handle);
  svr.Post(".*", handle);
  svr.Put(".*", handle);
  svr.Patch(".*", handle);
  svr.Delete(".*", handle);
  // The library's own refusals (a body too large, a bad request line) as JSON.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    SecurityHeaders(res);
    const std::string id = res.status == 413 ? "vantro-hub.TooLarge" : "vantro-hub.BadRequest";
    const std::string msg = res.status == 413 ? "the request is larger than " + std::to_string(kMaxBody) + " bytes"
                                              : "the request was refused (HTTP " + std::to_string(res.status) + ")";
    Send(res, serve::Error(res.status, id, msg));
  });
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    SecurityHeaders(res);
    Send(res, serve::Error(500, "vantro-hub.InternalError", "the server failed on this request"));
  });

  dash.Start();
  // Stop signals were blocked before any thread started: this thread takes
  // them and stops the server.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    const sigset_t stops = StopSignals();
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done) {
      if (sigtimedwait(&stops, nullptr, &tick) > 0) break;
    }
    dash.Events().Close();  // ends the event streams, which hold workers
    svr.stop();
  });

  std::printf("http://%s/?token=%s\n", Origin(listen.host, bound).c_str(), token.c_str());
  std::fflush(stdout);
  const bool ok = svr.listen_after_bind();
  done = true;
  stopper.join();
  dash.Events().Close();
  dash.Stop();
  return ok ? 0 : 1;
}

}  // namespace vantro::tools

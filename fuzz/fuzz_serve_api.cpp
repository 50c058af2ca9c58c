// Hostile requests through the dashboard's gate and routes (tools/
// serve_api.cpp), with a hub that is not open.
//
// Every answer has a status the API documents; an error is one JSON object
// {"error": {"id", "message", "args"}}; no answer carries a CORS header;
// nothing passes the gate without the token, the right Host and an Origin
// that is absent or the server's own.
//
// Input: a byte choosing the method and which headers are right, then
// NUL-separated fields: path, Host, Origin, Authorization, Content-Type,
// query "format", body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.hpp"
#include "tools/serve_api.hpp"

namespace {

using namespace vantro::tools;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kHost = "127.0.0.1:8731";

serve::Dashboard& Board() {
  static serve::Dashboard* d = [] {
    // A port that is never there: every hub operation meets a closed hub.
    setenv("VANTRO_BACKENDS", "serial", 1);
    setenv("VANTRO_SERIAL_PORTS", "", 1);
    serve::DashboardOptions o;
    o.ports = {"/nonexistent/vantro-fuzz-hub"};
    o.maxHubs = 4;
    return new serve::Dashboard(o);
  }();
  return *d;
}

bool Documented(int status) {
  for (int s : {200, 201, 202, 400, 401, 403, 404, 405, 409, 415, 429, 500, 502, 503})
    if (status == s) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::string> f;
  std::string cur;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0 && f.size() < 6) {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  f.push_back(cur);
  f.resize(7);

  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "get"};
  serve::Request r;
  r.method = kMethods[mode & 7];
  r.path = (mode & 0x08) ? "/api/v1" + f[0] : f[0];
  const std::string host = (mode & 0x10) ? kHost : f[1];
  const std::string origin = (mode & 0x20) ? "" : f[2];
  const std::string auth = (mode & 0x40) ? "Bearer " + kToken : f[3];
  const std::string type = (mode & 0x80) ? "application/json" : f[4];
  r.header = [&](const std::string& name) {
    if (name == "Host") return host;
    if (name == "Origin") return origin;
    if (name == "Authorization") return auth;
    if (name == "Content-Type") return type;
    return std::string();
  };
  if (!f[5].empty()) r.query["format"] = f[5];
  r.body = f[6];

  serve::Gate gate(kToken, {kHost, "localhost:8731"});
  const bool api = r.path.rfind("/api/", 0) == 0;
  serve::Response res;
  if (auto refused = gate.Check(r, api)) {
    res = *refused;
  } else {
    // Past the gate only what the gate must let through.
    FUZZ_CHECK(host == kHost);
    FUZZ_CHECK(origin.empty() || origin == "http://" + kHost);
    if (api) FUZZ_CHECK(auth == "Bearer " + kToken);
    if (!api) return 0;
    res = Board().Route(r);
  }
  FUZZ_CHECK(Documented(res.status));
  for (const auto& [k, v] : res.headers) FUZZ_CHECK(k.rfind("Access-Control-", 0) != 0);
  if (res.contentType == "application/json") {
    const Json j = Json::parse(res.body, nullptr, false);
    FUZZ_CHECK(!j.is_discarded() && j.is_object());
    if (res.status >= 400) {
      FUZZ_CHECK(j.contains("error") && j["error"].is_object());
      FUZZ_CHECK(j["error"]["id"].is_string() && j["error"]["message"].is_string() && j["error"]["args"].is_array());
    }
  }
  return 0;
}

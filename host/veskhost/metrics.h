// The server host's metrics over plain HTTP: /metrics in the Prometheus text
// format, /healthz (200 once listening and the directory answers, else 503
// with the reason). Served by libmicrohttpd on a thread of its own, with few
// connections, per source and in all, each bounded in time: a scraper and a
// probe need no more.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "host/net/server.h"
#include "host/veskhost/build_info.h"

namespace veskhost {

struct MetricsSource {
  std::function<vesk::net::Accounting()> stats;
  std::function<std::string()> directoryProblem;  // "" while the directory answers
  std::function<bool()> listening;
};

// The page /metrics serves.
std::string MetricsPage(const vesk::net::Accounting& a, bool directoryUp, const BuildInfo& build);

class MetricsServer {
 public:
  // Serves on address (ADDR:PORT; port 0 a free one); null with *error.
  static std::unique_ptr<MetricsServer> Start(const std::string& address, MetricsSource source, std::string* error);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  // Where it serves, with the port chosen.
  const std::string& address() const { return address_; }

  struct Reply {
    unsigned status;
    std::string contentType, body;
  };
  // What a GET of path is answered with.
  Reply Get(const std::string& path) const;

 private:
  MetricsServer() = default;
  MetricsSource source_;
  BuildInfo build_;
  std::string address_;
  void* daemon_ = nullptr;  // the MHD_Daemon
};

}  // namespace veskhost

#include "relay/relay_main.h"

#include <signal.h>

#include <iostream>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "net/net_context.h"
#include "relay/relay_server.h"
#include "relay/shop_address.h"
#include "web/http_message.h"
#include "core/language.h"

using asio::ip::tcp;

namespace tessora {

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

int runRelay(const std::vector<std::string>& args) {
  auto usage = [] {
    std::cerr << tr("用法：tessora relay --listen 地址:端口 --public-url 公开网址 [--behind-proxy]\n"
                    "例如：tessora relay --listen 0.0.0.0:8080 --public-url http://relay.example.com:8080\n"
                    "      tessora relay --listen 127.0.0.1:8080 --public-url https://relay.example.com --behind-proxy\n"
                    "      （在本机的 TLS 代理后面：客户地址取自代理加上的 X-Forwarded-For）\n");
  };
  std::optional<std::string> listen, publicURL;
  bool behindProxy = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    auto value = [&](std::string_view flag, std::optional<std::string>& out) {
      if (a == flag && i + 1 < args.size()) {
        out = args[++i];
        return true;
      }
      if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
        out = a.substr(flag.size() + 1);
        return true;
      }
      return false;
    };
    if (value("--listen", listen) || value("--public-url", publicURL)) continue;
    if (a == "--behind-proxy") {
      behindProxy = true;
      continue;
    }
    std::cerr << tr("不认识的参数：{0}\n", a);
    usage();
    return 2;
  }
  if (!listen || !publicURL) {
    usage();
    return 2;
  }
  auto endpoint = parseListenAddress(*listen);
  if (!endpoint) {
    std::cerr << tr("监听地址不对：{0}\n", *listen);
    return 2;
  }
  auto base = http::trimBase(*publicURL);
  if (!isHttpBase(base)) {
    std::cerr << tr("公开网址不对：{0}（要以 http:// 或 https:// 开头）\n", *publicURL);
    return 2;
  }
  // The header is believed from loopback only: a relay that strangers reach
  // directly must not take their word for who they are.
  if (behindProxy && !endpoint->address().is_loopback()) {
    std::cerr << tr("--behind-proxy 只配 --listen 127.0.0.1:端口 或 [::1]:端口：代理在本机，客户连代理，不直连中转\n");
    return 2;
  }

  // Set up before the server runs, so that Ctrl-C always ends it cleanly.
  asio::io_context signalsIo;
  asio::signal_set signals(signalsIo, SIGINT, SIGTERM);
  ::signal(SIGPIPE, SIG_IGN);
  {
    NetContext net(2);
    RelayConfig config;
    config.listen = *endpoint;
    config.publicURL = base;
    config.behindProxy = behindProxy;
    auto server = RelayServer::create(net, config);
    try {
      server->start();
    } catch (const std::exception& e) {
      std::cerr << tr("中转启动失败：{0}：{1}\n", endpointText(*endpoint), display(e.what()));
      return 1;
    }
    std::cout << (behindProxy ? tr("中转已启动：{0}，公开地址 {1}（经本机代理）\n", endpointText(server->localEndpoint()),
                                   server->publicURL())
                              : tr("中转已启动：{0}，公开地址 {1}\n", endpointText(server->localEndpoint()),
                                   server->publicURL()))
              << std::flush;
    signals.async_wait([](const asio::error_code&, int) {});
    signalsIo.run();
    server->stop();
    net.stop();
    std::cout << tr("中转已停止\n") << std::flush;
  }
  return 0;
}

}  // namespace tessora


/*
 * Gives tests a scripted HTTP backend and a complete controller stack that talks to it. Requests
 * are looked up by path in a table of routes, whose default entries build their answers from
 * public JSON fields, so a test changes the backend by editing a field or replacing a route. The
 * controller sits on a repository and a VPN service that hold raw pointers to the objects below
 * them; construction goes bottom up and teardown top down. The backend must outlive the calls made
 * to it.
 */
#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <functional>
#include <memory>

#include "core/api/api_client.h"
#include "core/config/app_config.h"
#include "core/repositories/http_backend_repository.h"
#include "core/services/platform_vpn_service.h"
#include "core/state/app_controller.h"
#include "engine/in_process_transport.h"
#include "engine/simulated_engine.h"
#include "poll_timing.h"
#include "support/http_fixture.h"

// A backend on loopback that answers the client's calls from editable content.
class FakeBackend {
 public:
  using Route = std::function<test_support::ScriptedReply(const test_support::HttpRequestRecord&)>;

  FakeBackend() {
    _http.listen();
    // The handler and the default routes capture this, so the object must stay at its address. The
    // query is cut off before the lookup: "/a?x=1" finds the route "/a".
    _http.setHandler([this](const test_support::HttpRequestRecord& request) {
      const QByteArray path = request.target.split('?').first();
      const auto route = routes.constFind(path);
      if (route != routes.constEnd()) return (*route)(request);
      return test_support::ScriptedReply::text(404, "not found");
    });
    node = QJsonObject{{"id", 1},
                       {"name", "Tokyo"},
                       {"url", "wg.example.com"},
                       {"protocol", "wireguard"},
                       {"port", 51820},
                       {"public_key", "server-public-key"},
                       {"dns_servers", QJsonArray{"10.0.0.53"}}};
    // The list holds a copy of node. A later edit of node shows up only after "nodes" is inserted
    // again.
    liInfo = QJsonObject{
        {"service_name", "Demo Service"}, {"heartbeat_interval", 60}, {"nodes", QJsonArray{node}}};
    accounts.insert("alice", "alice-pw");
    userConfig = QJsonObject{{"wireguard", QJsonObject{{"privatekey", "user-private-key"},
                                                       {"ipaddress", "10.7.0.2/32"}}}};
    networkConfig = QJsonObject{{"dns_servers", QJsonArray{"10.0.0.53"}},
                                {"routes", QJsonArray{"10.0.0.0/8"}},
                                {"mtu", 1400}};
    // The field is read when the request arrives, so edits made between two calls take effect.
    routes.insert("/api/v1/li/info", [this](const auto&) { return json(liInfo); });
    routes.insert("/api/v1/auth/login", [this](const test_support::HttpRequestRecord& r) {
      const QJsonObject body = QJsonDocument::fromJson(r.body).object();
      const QString user = body.value("username").toString();
      // The contains() test is needed: value() gives an empty string for an unknown user, which
      // would equal a missing password.
      if (!accounts.contains(user) || accounts.value(user) != body.value("password").toString()) {
        // A refused sign-in still travels as HTTP 200; the 401 is only in the body's "code".
        return json(QJsonObject{{"code", 401}, {"msg", "用户名或密码错误"}});
      }
      return json(QJsonObject{
          {"code", 200},
          {"data", QJsonObject{{"access_token", "tok-" + user}, {"session_id", "sess-" + user}}}});
    });
    routes.insert("/api/v1/user/config", [this](const auto&) { return envelope(userConfig); });
    routes.insert("/api/v1/vpn/network-config",
                  [this](const auto&) { return envelope(networkConfig); });
  }

  static test_support::ScriptedReply json(const QJsonObject& object) {
    return test_support::ScriptedReply::json(200,
                                             QJsonDocument(object).toJson(QJsonDocument::Compact));
  }
  static test_support::ScriptedReply envelope(const QJsonObject& data) {
    return json(QJsonObject{{"code", 200}, {"msg", "ok"}, {"data", data}});
  }

  // Valid once the constructor has called listen().
  QString url() const { return _http.baseUrl(); }
  test_support::HttpFixture& http() { return _http; }
  QList<test_support::HttpRequestRecord> requests(const QByteArray& path) const {
    QList<test_support::HttpRequestRecord> out;
    for (const auto& r : _http.requests()) {
      if (r.target.split('?').first() == path) out.append(r);
    }
    return out;
  }

  QHash<QByteArray, Route> routes;
  QJsonObject node;
  QJsonObject liInfo;
  QJsonObject userConfig;
  QJsonObject networkConfig;
  QHash<QString, QString> accounts;

 private:
  test_support::HttpFixture _http;
};

// The real controller over the real repository, API client, engine bridge and simulated engine,
// with in-memory stores.
class ControllerRig {
 public:
  // A null transport selects the in-process engine.
  explicit ControllerRig(FakeBackend& backend, bool createController = true)
      : ControllerRig(backend, nullptr, createController) {}
  // Over another transport (an engine in a process of its own) instead of the in-process engine.
  ControllerRig(FakeBackend& backend, std::unique_ptr<ChannelTransport> transport,
                bool createController = true)
      : _backend(backend) {
    AppConfig config = AppConfig::current();
    // Overridden before the objects below are built, so they never see the previous probe host.
    config.probeHost = QStringLiteral("localhost");
    AppConfig::override(config);
    ApiClient::Timing timing;
    timing.attemptLimit = std::chrono::milliseconds(3000);
    timing.retryStep = std::chrono::milliseconds(20);
    api = std::make_unique<ApiClient>(backend.url(), ApiClient::_createDefaultClient(), timing);
    repository = std::make_unique<HttpBackendRepository>(api.get());
    // The transport points at the engine member, which is declared before vpn and so is destroyed
    // after it.
    if (!transport) transport = std::make_unique<InProcessTransport>(&engine);
    auto channel =
        std::make_unique<MethodChannel>(MethodChannel::kVpnChannelName, std::move(transport));
    engine.knobs.connectDelayMs = 50;
    engine.knobs.disconnectDelayMs = 20;
    vpn = std::make_unique<PlatformVpnService>(
        std::move(channel), &secure,
        pollTiming(std::chrono::milliseconds(25), std::chrono::milliseconds(300)));
    // Without a controller, c() must not be called until makeController() has run.
    if (createController) makeController();
  }
  ~ControllerRig() {
    controller.reset();
    vpn.reset();
  }

  // A new controller over the same stores, as after a restart.
  AppController& makeController() {
    // The old controller goes first; otherwise both would be alive on the same stores and service
    // during construction. References taken from c() before this call are dead afterwards.
    controller.reset();
    controller = std::make_unique<AppController>(repository.get(), vpn.get(), &prefs, &secure);
    // Tested before waiting: if loading has already finished, the signal would not come and the
    // wait would last its full 10 s.
    if (!controller->loaded()) {
      QSignalSpy spy(controller.get(), &AppController::loadFinished);
      spy.wait(10000);
    }
    return *controller;
  }

  AppController& c() { return *controller; }

  MemoryPreferencesStore prefs;
  MemorySecureStore secure;
  SimulatedEngine engine;
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<HttpBackendRepository> repository;
  std::unique_ptr<PlatformVpnService> vpn;
  std::unique_ptr<AppController> controller;

 private:
  FakeBackend& _backend;
};

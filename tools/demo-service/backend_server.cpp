/*
 * Answers the HTTP interface of a pretend VPN service out of a shared DemoState. handle() picks a
 * handler by exact path and method; those that need a signed-in user first call _authorize, which
 * looks up the bearer token and sends the 401 itself when there is no session. The handlers then
 * check the body, read or change the state, and reply with JSON, mostly wrapped in an envelope
 * with its own code. The route table and, if so configured, the log upload are answered over time
 * by coroutines that own the responder and check after every pause that the server and the
 * connection still exist. Admin paths pass their command to AdminConsole::run.
 */
#include "backend_server.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <chrono>

#include "admin_console.h"
#include "http_util.h"

namespace {

// Used for the WireGuard node when the options name no peer.
constexpr int kWireGuardPort = 51820;
constexpr auto kRoutePath = "/api/v1/vpn/route-table";
// The reply text of "client-update" in the admin console spells out the same version, so change
// both together.
constexpr auto kLatestVersion = "0.2.0";

// None for a parse error and also for valid JSON that is not an object, such as an array; callers
// answer both with badRequest().
std::optional<QJsonObject> jsonBody(const QHttpServerRequest& request) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

void badRequest(QHttpServerResponder& responder) {
  respondJson(responder, envelope(400, QStringLiteral("请求格式错误")), HttpStatus::BadRequest);
}

}  // namespace

BackendServer::BackendServer(DemoState& state, QObject* parent)
    : DemoListener(QStringLiteral("backend"), state.options().verbose, parent), _state(state) {}

// The responder can be moved from during this call, when a coroutine takes over the answer, so
// nothing may use it after the branch has run. A known path with the wrong method falls through to
// the 404, apart from the admin paths, which check the method themselves.
void BackendServer::handle(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  using Method = QHttpServerRequest::Method;
  const QString path = request.url().path();
  const Method method = request.method();
  const auto is = [&](const char* expectedPath, Method expectedMethod) {
    return path == QLatin1String(expectedPath) && method == expectedMethod;
  };

  if (is("/api/v1/li/info", Method::Get)) {
    // Through the backend (with "X-Li-Domain") the description comes bare; from the service's
    // own host it comes in the envelope. The client must read both.
    if (requestHeader(request, "X-Li-Domain").isEmpty()) {
      respondJson(responder, envelope(200, QStringLiteral("ok"), _liInfo()));
    } else {
      respondJson(responder, _liInfo());
    }
  } else if (is("/api/v1/auth/login", Method::Post)) {
    _login(request, responder);
  } else if (is("/api/v1/user/config", Method::Get)) {
    _userConfig(request, responder);
  } else if (is("/api/v1/vpn/network-config", Method::Get)) {
    // With no route blocks configured this path does not exist and ends in the 404, matching
    // _routeTableUrl(), which then advertises no address.
    _networkConfig(request, responder);
  } else if (is(kRoutePath, Method::Get) && _state.options().routeBlocks > 0) {
    // The responder is moved only after authorization, because _authorize needs it for its 401.
    // The returned task is not kept: the coroutine runs on by itself from the event loop.
    if (_authorize(request, responder)) _streamRouteTable(std::move(responder));
  } else if (is("/api/v1/vpn/heartbeat", Method::Post)) {
    _heartbeat(request, responder);
  } else if (is("/api/v1/client/version/check", Method::Get)) {
    _versionCheck(request, responder);
  } else if (is("/api/v1/client/log/upload", Method::Post)) {
    _logUpload(request, responder);
  } else if (path.startsWith(QLatin1String("/demo/admin/"))) {
    // 12 is the length of "/demo/admin/", so "/demo/admin/notify" passes on "notify". Keep the two
    // in step.
    _admin(path.mid(12), request, responder);
  } else {
    respondJson(responder, envelope(404, QStringLiteral("接口不存在")), HttpStatus::NotFound);
  }
}

// Shared by the service description and the network configuration, so both list the same nodes.
QJsonArray BackendServer::_nodes() const {
  const DemoEndpoints& endpoints = _state.endpoints();
  // The gateway address must name its port: without one port() gives -1, which the cast would turn
  // into 65535.
  const quint16 gatewayPort = static_cast<quint16>(QUrl(endpoints.gateway).port());
  return {
      QJsonObject{{"id", 1},
                  {"name", QStringLiteral("演示节点 · SSL VPN")},
                  {"url", endpoints.gateway},
                  {"protocol", "ssl"},
                  {"port", gatewayPort},
                  {"dns_servers", QJsonArray{}},
                  {"doh", QJsonArray{}}},
      // The host name is not in any real DNS: only the DoH endpoint next to it knows it, and
      // "dns_servers" stays empty so that the client never sends DNS over UDP anywhere.
      QJsonObject{{"id", 2},
                  {"name", QStringLiteral("演示节点 · WireGuard")},
                  {"url", kWireGuardHost},
                  {"protocol", "wireguard"},
                  {"port", _state.options().wireGuardPeer ? _state.options().wireGuardPeer->port
                                                          : kWireGuardPort},
                  {"public_key", _state.wireGuardServerKey()},
                  {"dns_servers", QJsonArray{}},
                  {"doh", QJsonArray{endpoints.doh}}},
  };
}

// An empty result means that the routes are sent inline. The test is the same one handle() uses to
// serve the path, so an advertised address is one that answers.
QString BackendServer::_routeTableUrl() const {
  return _state.options().routeBlocks > 0 ? _state.endpoints().backend + QLatin1String(kRoutePath)
                                          : QString();
}

QJsonObject BackendServer::_liInfo() const {
  const DemoEndpoints& endpoints = _state.endpoints();
  QString name = QStringLiteral("Varrowmede 演示服务");
  // The revision counts changes from 0, while the name shows editions from 1: after one
  // "li-update" the revision is 1 and the name ends in edition 2. Revision 0 adds nothing.
  if (_state.liRevision() > 0) name += QStringLiteral(" · 第 %1 版").arg(_state.liRevision() + 1);
  QJsonObject info{
      {"service_name", name},
      {"heartbeat_interval", _state.options().heartbeatInterval},
      {"nodes", _nodes()},
      {"web_whitelist", QJsonArray{endpoints.pages + QLatin1Char('/')}},
      {"backup_domains", QJsonArray{endpoints.backend}},
      {"custom_service_url", endpoints.pages + QStringLiteral("/quick")},
      {"orvel_url", endpoints.pages + QStringLiteral("/orvel")},
      {"service_url", endpoints.pages + QStringLiteral("/service")},
      {"about_description",
       QStringLiteral("本地演示服务：在 127.0.0.1 上模拟后端、SSL VPN 网关、DoH 解析和服务页面，"
                      "供首次试用客户端。")},
      {"about_team", QStringLiteral("Varrowmede 演示团队")},
      {"about_email", QStringLiteral("demo@varrowmede.example")},
      {"about_website", endpoints.pages + QStringLiteral("/about")},
  };
  const QString routeTableUrl = _routeTableUrl();
  // Left out altogether, not sent as an empty string, when there is no table to fetch.
  if (!routeTableUrl.isEmpty()) info.insert("route_table_url", routeTableUrl);
  return info;
}

// Null means that the 401 has already been sent; the caller must return without writing another
// reply.
DemoSession* BackendServer::_authorize(const QHttpServerRequest& request,
                                       QHttpServerResponder& responder) {
  DemoSession* session = _state.session(bearerToken(request));
  if (!session) {
    respondJson(responder, envelope(401, QStringLiteral("登录已失效，请重新登录")),
                HttpStatus::Unauthorized);
  }
  return session;
}

void BackendServer::_login(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  const auto body = jsonBody(request);
  // A missing key gives an undefined value, which is not a string, so absent and wrongly typed
  // fields are refused alike.
  if (!body || !body->value("username").isString() || !body->value("password").isString()) {
    badRequest(responder);
    return;
  }
  const QString username = body->value("username").toString();
  if (!_state.checkPassword(username, body->value("password").toString())) {
    printLine(QStringLiteral("sign-in refused for %1").arg(printableName(username)));
    // Unlike in _authorize, no HTTP status is passed: the refusal is told by the 401 inside the
    // envelope.
    respondJson(responder, envelope(401, QStringLiteral("用户名或密码错误")));
    return;
  }
  const QString token = _state.signIn(username);
  const DemoSession* session = _state.session(token);
  printLine(QStringLiteral("%1 signed in").arg(printableName(username)));
  // Seconds since the epoch, seven days ahead: 7 * 24 * 3600 = 604800. The qint64 factor keeps the
  // whole product in 64 bits.
  const qint64 expire = QDateTime::currentSecsSinceEpoch() + qint64{7} * 24 * 3600;
  respondJson(responder, envelope(200, QStringLiteral("ok"),
                                  {{"access_token", token},
                                   {"token_type", "Bearer"},
                                   {"expire", expire},
                                   {"session_id", session->sessionId},
                                   {"user_id", _state.userId(username)}}));
}

void BackendServer::_userConfig(const QHttpServerRequest& request,
                                QHttpServerResponder& responder) {
  const DemoSession* session = _authorize(request, responder);
  if (!session) return;
  const DemoAccount* account = _state.account(session->username);
  const QDateTime now = QDateTime::currentDateTimeUtc();
  _state.recordIssued(QStringLiteral("wireguard_private_key"), account->wireGuardPrivateKey);
  respondJson(responder,
              envelope(200, QStringLiteral("ok"),
                       {{"username", account->username},
                        {"expiry_time", now.addDays(365).toString(Qt::ISODate)},
                        {"last_login_at", now.toString(Qt::ISODate)},
                        {"subscription", QStringLiteral("演示套餐")},
                        {"forced_node_url", ""},
                        {"split_mode", "rules"},
                        {"speed_limit", 0},
                        {"wireguard", QJsonObject{{"privatekey", account->wireGuardPrivateKey},
                                                  {"ipaddress", account->wireGuardAddress}}}}));
}

void BackendServer::_networkConfig(const QHttpServerRequest& request,
                                   QHttpServerResponder& responder) {
  if (!_authorize(request, responder)) return;
  const QString routeTableUrl = _routeTableUrl();
  // "routes" has two forms: an array of networks, or a string with the address from which the
  // table must be fetched. The client tells them apart by the JSON type.
  const QJsonValue routes = routeTableUrl.isEmpty()
                                ? QJsonValue(QJsonArray{"10.77.0.0/16", "192.168.77.0/24"})
                                : QJsonValue(routeTableUrl);
  respondJson(responder, envelope(200, QStringLiteral("ok"),
                                  {{"dns_servers", QJsonArray{"10.77.0.1"}},
                                   {"routes", routes},
                                   {"mtu", 1380},
                                   {"nodes", _nodes()}}));
}

QByteArray BackendServer::_routeTableBody() const {
  QJsonArray routes;
  // Consecutive /24 blocks from 10.64.0.0 on; the option's limit keeps them inside 10.0.0.0/8.
  for (int i = 0; i < _state.options().routeBlocks; ++i) {
    routes.append(QStringLiteral("10.%1.%2.0/24").arg(64 + i / 256).arg(i % 256));
  }
  return QJsonDocument(envelope(200, QStringLiteral("ok"), {{"routes", routes}}))
      .toJson(QJsonDocument::Compact);
}

// Takes the responder by value so that it lives in the coroutine's frame; the caller's variable is
// gone after the first pause. Everything needed from the server is read before that pause, and
// afterwards only locals are used.
QCoro::Task<void> BackendServer::_streamRouteTable(QHttpServerResponder responder) {
  const QPointer<BackendServer> self(this);
  const QPointer<QTcpSocket> socket(responder.socket());
  const QByteArray body = _routeTableBody();
  const int chunks = _state.options().routeChunks;
  const auto pause = std::chrono::milliseconds(_state.options().routeDelayMs);
  // Rounds up, so there are at most `chunks` pieces and the size is not zero for a body that has
  // bytes, which the loop needs to advance. With 1000 bytes and 3 chunks it is (1000 + 2) / 3 =
  // 334, giving pieces of 334, 334 and 332. `chunks` must be at least 1.
  const qsizetype chunkSize = (body.size() + chunks - 1) / chunks;

  responder.writeStatusLine(HttpStatus::Ok);
  responder.writeHeader("Content-Type", "application/json; charset=utf-8");
  // Announces the whole body up front, so the pieces must add up to exactly this size; a stream
  // cut short is then visible to the client as an incomplete transfer.
  responder.writeHeader("Content-Length", QByteArray::number(body.size()));
  responder.writeHeader("Cache-Control", "no-store");
  responder.writeBody(QByteArray());  // ends the head, so the client sees it at once
  for (qsizetype offset = 0; offset < body.size(); offset += chunkSize) {
    // Waits before the first piece too, so the total time is the pause times the number of pieces.
    co_await QCoro::sleepFor(pause);
    // The client may have given up, or the service may be stopping.
    if (!self || !socket || socket->state() != QAbstractSocket::ConnectedState) co_return;
    // mid() stops at the end of the body, which makes the last piece shorter where needed.
    responder.writeBody(body.mid(offset, chunkSize));
  }
}

void BackendServer::_heartbeat(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  DemoSession* session = _authorize(request, responder);
  if (!session) return;
  const auto body = jsonBody(request);
  if (!body) {
    badRequest(responder);
    return;
  }
  // The session named in the body must be the one the token belongs to. A missing or non-string id
  // reads as an empty string and is compared like any other.
  if (body->value("session_id").toString() != session->sessionId) {
    respondJson(responder, envelope(401, QStringLiteral("会话无效，请重新登录")),
                HttpStatus::Unauthorized);
    return;
  }
  // Asked for only after all checks have passed, so a refused heartbeat does not reach the state.
  const QJsonObject order = _state.heartbeat(*session);
  const QString action = order.value("action").toString();
  // The name and the action go into one arg() call, which fills both places in a single pass;
  // chained calls would also replace a "%3" that is part of the user name.
  printLine(QStringLiteral("heartbeat #%1 from %2: %3")
                .arg(session->heartbeats)
                .arg(printableName(session->username), action));
  QJsonObject payload = order;
  // Added to the copy, so the time is the server's own even if the order held a field of that
  // name.
  payload.insert("server_time", QDateTime::currentSecsSinceEpoch());
  respondJson(responder, envelope(200, QStringLiteral("ok"), payload));
}

void BackendServer::_versionCheck(const QHttpServerRequest& request,
                                  QHttpServerResponder& responder) {
  const QString version = request.query().queryItemValue(QStringLiteral("version"));
  // "No update" is told by code 400 in the envelope. Versions are compared for equality only, so
  // any other text, an empty or newer version included, is offered the update.
  if (!_state.updateOffered() || version == QLatin1String(kLatestVersion)) {
    respondJson(responder, envelope(400, QStringLiteral("当前已是最新版本")));
    return;
  }
  respondJson(
      responder,
      envelope(200, QStringLiteral("ok"),
               {{"latest_version", kLatestVersion},
                {"download_url", _state.endpoints().pages + QStringLiteral("/download")},
                {"is_required", false},
                {"description", QStringLiteral("演示更新：改进连接稳定性，修正若干界面问题。")},
                {"update_time", QDateTime::currentSecsSinceEpoch()}}));
}

void BackendServer::_logUpload(const QHttpServerRequest& request, QHttpServerResponder& responder) {
  const DemoSession* session = _authorize(request, responder);
  if (!session) return;
  const auto body = jsonBody(request);
  if (!body || !body->value("log").isString()) {
    badRequest(responder);
    return;
  }
  const QString log = body->value("log").toString();
  // Stored before any delay, so the log is kept even when the client gives up waiting for the
  // answer.
  _state.storeLog(session->username, log);
  // Counts UTF-8 bytes; the length of the QString would count UTF-16 units and come out smaller
  // for Chinese text.
  printLine(QStringLiteral("log uploaded by %1 (%2 bytes)")
                .arg(printableName(session->username))
                .arg(log.toUtf8().size()));
  const int delayMs = _state.options().uploadDelayMs;
  if (delayMs > 0) {
    // The responder now belongs to the coroutine, so this path must return before the immediate
    // reply below.
    _answerLater(std::move(responder), std::chrono::milliseconds(delayMs),
                 envelope(200, QStringLiteral("ok")));
    return;
  }
  respondJson(responder, envelope(200, QStringLiteral("ok")));
}

// All parameters are values, because they must outlive the caller during the pause.
QCoro::Task<void> BackendServer::_answerLater(QHttpServerResponder responder,
                                              std::chrono::milliseconds delay, QJsonObject answer) {
  // Both guards are set before the pause: they turn null if the server or the socket is destroyed
  // meanwhile, where plain pointers would dangle.
  const QPointer<BackendServer> self(this);
  const QPointer<QTcpSocket> socket(responder.socket());
  co_await QCoro::sleepFor(delay);
  // The client may have given up, or the service may be stopping.
  if (!self || !socket || socket->state() != QAbstractSocket::ConnectedState) co_return;
  respondJson(responder, answer);
}

void BackendServer::_admin(const QString& command, const QHttpServerRequest& request,
                           QHttpServerResponder& responder) {
  // The one command that is read with GET, so it must come before the check that demands POST. A
  // POST to "last-log" goes on to AdminConsole::run and is unknown there.
  if (command == QLatin1String("last-log") && request.method() == QHttpServerRequest::Method::Get) {
    respond(responder, HttpStatus::Ok, "text/plain; charset=utf-8", _state.lastLog().toUtf8());
    return;
  }
  if (request.method() != QHttpServerRequest::Method::Post) {
    respond(responder, HttpStatus::MethodNotAllowed, "text/plain; charset=utf-8",
            "POST, or GET for last-log\n");
    return;
  }
  // The request body is the argument. Trimming matters for exact matches: "off" followed by a
  // newline would otherwise be refused by "client-update".
  const auto result =
      AdminConsole::run(_state, command, QString::fromUtf8(request.body()).trimmed());
  // Covers unknown commands, bad arguments and "quit"; the 404 carries the command list as its
  // text.
  if (!result) {
    respond(responder, HttpStatus::NotFound, "text/plain; charset=utf-8",
            (AdminConsole::help() + QLatin1Char('\n')).toUtf8());
    return;
  }
  respond(responder, HttpStatus::Ok, "text/plain; charset=utf-8", (*result + '\n').toUtf8());
}

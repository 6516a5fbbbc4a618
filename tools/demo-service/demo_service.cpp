/*
 * Brings the demo up around one shared state object, which every server and the console are built
 * on. Starting runs in a fixed order: certificates, a check of the secrets file, the listeners,
 * the URLs put into the state, then the printed lines. The first step that fails ends the start
 * with its error text, and "ready" is not printed.
 */
#include "demo_service.h"

#include <QFile>

#include "http_util.h"

// The servers and the console are handed _state here, so it must stay declared before them in the
// class: members are built in declaration order, whatever this list says.
DemoService::DemoService(const DemoOptions& options, QObject* parent)
    : QObject(parent),
      _state(options),
      _certificates(options.dataDir, options.listenAddress),
      _backend(_state),
      _gateway(_state),
      _doh(_state),
      _pages(_state),
      _console(_state) {
  connect(&_console, &AdminConsole::quitRequested, this, &DemoService::quitRequested);
}

QCoro::Task<std::optional<QString>> DemoService::start() {
  // This may suspend, and members are used after it resumes, so the service must outlive the
  // returned task.
  if (const auto error = co_await _certificates.ensure()) co_return error;
  const DemoOptions& options = _state.options();
  // Append mode creates a missing file and keeps earlier content, so this only proves that the
  // path can be written before any port is opened.
  if (!options.issuedSecretsFile.isEmpty()) {
    QFile file(options.issuedSecretsFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
      co_return QStringLiteral("cannot write %1: %2")
          .arg(options.issuedSecretsFile, file.errorString());
    }
  }
  const QSslConfiguration tls = _certificates.tls();
  const QHostAddress address(options.listenAddress);
  const QString host = options.listenAddress;
  const auto https = [&host](quint16 port) {
    return QStringLiteral("https://%1:%2").arg(host).arg(port);
  };
  const auto cannotListen = [&host](const char* name) {
    return QStringLiteral("cannot listen on %1 for the %2 (port taken?)").arg(host, name);
  };

  if (options.gatewayOnly) {
    const quint16 gatewayPort = _gateway.listen(address, options.gatewayPort, tls);
    if (gatewayPort == 0) co_return cannotListen("gateway");
    DemoEndpoints endpoints;
    endpoints.gateway = https(gatewayPort);
    _state.setEndpoints(endpoints);
    printLine(QStringLiteral("ca ") + _certificates.caFile());
    printLine(QStringLiteral("gateway ") + endpoints.gateway);
    printLine(QStringLiteral("ready"));
    co_return std::nullopt;
  }

  // With --ssl-gateway the SSL-VPN node is another demo's gateway: this one needs none.
  const bool ownGateway = options.sslGatewayUrl.isEmpty();
  const quint16 backendPort = _backend.listen(address, options.backendPort, tls);
  if (backendPort == 0) co_return cannotListen("backend");
  // A 0 here means either a failed listen or no gateway of its own, which is why the next check
  // tests ownGateway too.
  const quint16 gatewayPort = ownGateway ? _gateway.listen(address, options.gatewayPort, tls) : 0;
  if (ownGateway && gatewayPort == 0) co_return cannotListen("gateway");
  const quint16 dohPort = _doh.listen(address, options.dohPort, tls);
  if (dohPort == 0) co_return cannotListen("doh");
  const std::optional<QSslConfiguration> pagesTls =
      options.pagesOverHttp ? std::nullopt : std::optional<QSslConfiguration>(tls);
  const quint16 pagesPort = _pages.listen(address, options.pagesPort, pagesTls);
  if (pagesPort == 0) co_return cannotListen("pages");

  DemoEndpoints endpoints;
  endpoints.backend = https(backendPort);
  endpoints.gateway = ownGateway ? https(gatewayPort) : options.sslGatewayUrl;
  endpoints.doh = https(dohPort) + QLatin1String(DohServer::kPath);
  endpoints.pages = options.pagesOverHttp ? QStringLiteral("http://%1:%2").arg(host).arg(pagesPort)
                                          : https(pagesPort);
  _state.setEndpoints(endpoints);

  printLine(QStringLiteral("ca ") + _certificates.caFile());
  printLine(QStringLiteral("backend ") + endpoints.backend);
  printLine(QStringLiteral("gateway ") + endpoints.gateway);
  printLine(QStringLiteral("doh ") + endpoints.doh);
  printLine(QStringLiteral("pages ") + endpoints.pages);
  printLine(QStringLiteral("service address %1:%2").arg(host).arg(backendPort));
  for (const auto& account : _state.accounts()) {
    printLine(QStringLiteral("account ") + printableName(account.username));
  }
  // Comes last, so a script that waits for it has already been sent every URL and account name.
  printLine(QStringLiteral("ready"));
  co_return std::nullopt;
}

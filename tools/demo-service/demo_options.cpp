/*
 * Turns the program's argument list into a DemoOptions value, or prints what is wrong to standard
 * error and gives none. The defaults come from a freshly made DemoOptions: most are handed to the
 * parser as text, so an option left out runs through the same conversion and range check as one
 * that was typed. Syntax is checked first, then numbers, accounts, paths and the WireGuard file,
 * and last the ocserv and placement options, whose helpers write straight into the options. The
 * first failed check ends the parsing, so a partly filled DemoOptions is never returned.
 */
#include "demo_options.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QUrl>
#include <cstdio>

namespace {

// Only prints; the caller has to return its own failure value afterwards. The text is passed as an
// argument and not as the format, so a percent sign in what the user typed is printed as it
// stands.
void usageError(const QString& text) {
  std::fprintf(stderr, "varrowmede-demo-service: %s\n", qUtf8Printable(text));
}

// The option's number when it lies from min to max, both included. When the option is absent,
// parser.value() gives the default declared for it, so the caller needs no case for that.
std::optional<int> intOption(const QCommandLineParser& parser, const QString& name, int min,
                             int max) {
  bool ok = false;
  const int value = parser.value(name).toInt(&ok);
  // toInt() returns 0 for text such as "12x" or a number too large for an int, and 0 would pass
  // wherever min is 0; only ok tells the two apart.
  if (!ok || value < min || value > max) {
    usageError(
        QStringLiteral("--%1 takes a whole number from %2 to %3").arg(name).arg(min).arg(max));
    return std::nullopt;
  }
  return value;
}

// Reads the peer from a JSON file. Broken JSON has no message of its own: it yields an empty
// object, whose missing address then fails the check below. The private keys are not part of that
// check, and without a "private_keys" object the map stays empty.
std::optional<DemoWireGuardPeer> readWireGuardPeer(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    usageError(QStringLiteral("--wireguard-peer: cannot read ") + path);
    return std::nullopt;
  }
  const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
  DemoWireGuardPeer peer;
  peer.endpointAddress = object.value("endpoint_address").toString();
  // 51820 is used when the port is absent or is not a whole JSON number. The value stays an int
  // until its range is checked, since 65537 cast to quint16 at once would become 1 and pass.
  const int port = object.value("port").toInt(51820);
  peer.serverPublicKey = object.value("server_public_key").toString();
  const QJsonObject keys = object.value("private_keys").toObject();
  for (auto it = keys.begin(); it != keys.end(); ++it)
    peer.privateKeys.insert(it.key(), it.value().toString());
  if (QHostAddress(peer.endpointAddress).protocol() != QAbstractSocket::IPv4Protocol || port < 1 ||
      port > 65535 || peer.serverPublicKey.isEmpty()) {
    usageError(
        QStringLiteral("--wireguard-peer: the file needs endpoint_address (IPv4), port and "
                       "server_public_key"));
    return std::nullopt;
  }
  peer.port = static_cast<quint16>(port);
  return peer;
}

// True also when neither ocserv option is given, with the options left as they were. After false
// the options may be half set, so the caller must drop them.
bool readOcservFront(const QCommandLineParser& parser, DemoOptions& options) {
  if (!parser.isSet("ocserv")) {
    if (parser.isSet("ocserv-ca")) {
      usageError(QStringLiteral("--ocserv-ca goes with --ocserv"));
      return false;
    }
    return true;
  }
  const QString target = parser.value("ocserv");
  // The last colon splits host from port, so an IPv6 address keeps its own: "[::1]:4443" splits at
  // index 5 into "[::1]" and 4443, and the brackets are then cut off to leave "::1". With no
  // colon, or one at the very start, the host stays empty and the check below refuses it.
  const qsizetype colon = target.lastIndexOf(QLatin1Char(':'));
  bool portOk = false;
  const int port = colon > 0 ? target.mid(colon + 1).toInt(&portOk) : 0;
  QString host = colon > 0 ? target.left(colon) : QString();
  if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
    host = host.mid(1, host.size() - 2);
  if (host.isEmpty() || !portOk || port < 1 || port > 65535) {
    usageError(QStringLiteral("--ocserv takes HOST:PORT"));
    return false;
  }
  options.ocservHost = host;
  options.ocservPort = static_cast<quint16>(port);
  if (parser.isSet("ocserv-ca")) {
    options.ocservCaFile = parser.value("ocserv-ca");
    // The certificates are loaded only to see that there is at least one; a missing file gives an
    // empty list too. What is kept is the path.
    if (QSslCertificate::fromPath(options.ocservCaFile, QSsl::Pem).isEmpty()) {
      usageError(QStringLiteral("--ocserv-ca: no certificate in ") + options.ocservCaFile);
      return false;
    }
  }
  return true;
}

bool readPlacement(const QCommandLineParser& parser, DemoOptions& options) {
  if (parser.isSet("listen-address")) {
    // Takes a literal address; a host name is not looked up and leaves the address null.
    const QHostAddress address(parser.value("listen-address"));
    if (address.isNull()) {
      usageError(QStringLiteral("--listen-address takes an IP address"));
      return false;
    }
    options.listenAddress = address.toString();
  }
  // Has to be set before the --ssl-gateway check below, which reads it.
  options.gatewayOnly = parser.isSet("gateway-only");
  if (parser.isSet("ssl-gateway")) {
    const QUrl url(parser.value("ssl-gateway"), QUrl::StrictMode);
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty() || url.port() < 1 ||
        !url.path().isEmpty() || url.hasQuery() || !url.userInfo().isEmpty()) {
      usageError(QStringLiteral("--ssl-gateway takes https://HOST:PORT"));
      return false;
    }
    if (options.gatewayOnly) {
      usageError(
          QStringLiteral("--ssl-gateway names another demo's gateway: not with "
                         "--gateway-only"));
      return false;
    }
    options.sslGatewayUrl = url.toString();
  }
  return true;
}

}  // namespace

// The list must begin with the program's name, as the parser skips the first entry. With --help or
// --version the call does not return.
std::optional<DemoOptions> parseDemoOptions(const QStringList& arguments) {
  DemoOptions options;
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Plays every peer of the Varrowmede client on 127.0.0.1: the backend API, an SSL-VPN "
      "gateway, a DNS-over-HTTPS resolver and the service's web pages.\n"
      "Commands on standard input: disconnect, li-update, notify [TEXT], client-update on|off, "
      "help, quit."));
  parser.addHelpOption();
  parser.addVersionOption();
  // Takes the default from the DemoOptions member, so the help text and the value used when the
  // option is absent cannot differ.
  const auto portOption = [](const QString& name, const QString& what, quint16 port) {
    return QCommandLineOption(
        name, QStringLiteral("Port of %1 (0: a free port; default %2).").arg(what).arg(port),
        QStringLiteral("port"), QString::number(port));
  };
  // An entry with a value name takes a value; one without is a switch read by isSet(). Whatever
  // goes through intOption() needs a default here, because an absent option would otherwise give
  // an empty string, which is no number. The names must match those looked up below.
  parser.addOptions({
      portOption("backend-port", "the backend API", options.backendPort),
      portOption("gateway-port", "the SSL-VPN gateway", options.gatewayPort),
      portOption("doh-port", "the DNS-over-HTTPS resolver", options.dohPort),
      portOption("pages-port", "the web pages", options.pagesPort),
      {"data-dir",
       "Directory of the demo certificate authority and server certificate, created at first "
       "use (default: the user's data folder).",
       "dir"},
      {"account",
       QStringLiteral("An account USER:PASSWORD; repeat for more (default: one account %1).")
           .arg(kDefaultUsername),
       "user:password"},
      {"heartbeat-interval", "Heartbeat interval in seconds that the service asks for.", "seconds",
       QString::number(options.heartbeatInterval)},
      {"update", "Offer the client update 0.2.0 on a version check."},
      {"force-disconnect-after", "Order a disconnect at the Nth heartbeat of a session (0: never).",
       "n", "0"},
      {"li-update-after", "Announce a changed service description at the Nth heartbeat (0: never).",
       "n", "0"},
      {"notify-every", "Push a notification at every Nth heartbeat (0: never).", "n",
       QString::number(options.notifyEvery)},
      {"route-blocks", "Address blocks in the route table (0: no table, a short route list).", "n",
       QString::number(options.routeBlocks)},
      {"route-chunks", "Pieces the route table is sent in.", "n",
       QString::number(options.routeChunks)},
      {"route-delay-ms", "Pause before each piece of the route table.", "ms",
       QString::number(options.routeDelayMs)},
      {"upload-delay-ms", "Hold the answer to each log upload this long.", "ms", "0"},
      {"pages-http",
       "Serve the web pages over plain HTTP, for a web view that cannot be given the demo CA."},
      {"verbose", "Print one line per request (method, path and status; never the query)."},
      {"issued-secrets",
       "Append every secret handed out (access token, session id, WireGuard private key, gateway "
       "cookie) to FILE, one JSON object per line. For tests that audit the client; the file "
       "holds them in the clear.",
       "file"},
      {"ocserv",
       "Make the gateway a front of the ocserv at HOST:PORT on one TLS port: it serves the web "
       "sign-in, answers a good one with a real ocserv session cookie and forwards everything "
       "else, the tunnel included. The accounts must exist in ocserv with the same passwords.",
       "host:port"},
      {"ocserv-ca",
       "The certificate authority of ocserv's certificate (PEM; default: the system's).", "file"},
      {"listen-address",
       "The address every listener binds (default 127.0.0.1), e.g. one in a network namespace of "
       "a test; the server certificate names it too.",
       "address"},
      {"gateway-only",
       "Run only the SSL-VPN gateway (with --ocserv, the front of ocserv), where a real gateway "
       "would stand; another demo's backend names it with --ssl-gateway."},
      {"ssl-gateway",
       "The SSL-VPN node is the gateway at https://HOST:PORT (a --gateway-only demo) instead of "
       "this demo's own.",
       "url"},
      {"wireguard-peer",
       "Make the WireGuard node a real peer: FILE holds {\"endpoint_address\": \"a.b.c.d\", "
       "\"port\": N, \"server_public_key\": \"...\", \"private_keys\": {\"USER\": "
       "\"...\"}} (keys in base64; keep the file owner-only).",
       "file"},
  });
  // parse() reports an error by its return value where process() would end the program, so help
  // and version have to be handled by hand.
  if (!parser.parse(arguments)) {
    usageError(parser.errorText());
    return std::nullopt;
  }
  // showHelp() and showVersion() print and exit. Standing before the value checks, they work even
  // when another option has a bad value.
  if (parser.isSet("help")) parser.showHelp(0);
  if (parser.isSet("version")) parser.showVersion();
  if (!parser.positionalArguments().isEmpty()) {
    usageError(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
    return std::nullopt;
  }

  // Pairs each option with the member it fills. The range ends at 65535, so the cast to quint16
  // loses nothing; 0 is let through as the request for a free port.
  const std::pair<const char*, quint16*> ports[] = {{"backend-port", &options.backendPort},
                                                    {"gateway-port", &options.gatewayPort},
                                                    {"doh-port", &options.dohPort},
                                                    {"pages-port", &options.pagesPort}};
  for (const auto& [name, target] : ports) {
    const auto value = intOption(parser, name, 0, 65535);
    if (!value) return std::nullopt;
    *target = static_cast<quint16>(*value);
  }
  // Name, target, smallest and largest value. The heartbeat interval and the number of route
  // pieces start at 1, the others accept 0. A new numeric option needs a row here as well as an
  // entry in the parser's table.
  const std::tuple<const char*, int*, int, int> numbers[] = {
      {"heartbeat-interval", &options.heartbeatInterval, 1, 86400},
      {"force-disconnect-after", &options.forceDisconnectAfter, 0, 1000000},
      {"li-update-after", &options.liUpdateAfter, 0, 1000000},
      {"notify-every", &options.notifyEvery, 0, 1000000},
      {"route-blocks", &options.routeBlocks, 0, 40000},
      {"route-chunks", &options.routeChunks, 1, 1000},
      {"route-delay-ms", &options.routeDelayMs, 0, 10000},
      {"upload-delay-ms", &options.uploadDelayMs, 0, 600000},
  };
  for (const auto& [name, target, min, max] : numbers) {
    const auto value = intOption(parser, name, min, max);
    if (!value) return std::nullopt;
    *target = *value;
  }

  for (const QString& text : parser.values("account")) {
    // The first colon splits, so a password may hold more of them: "ann:a:b" is user "ann" with
    // password "a:b". An index of -1 means no colon, 0 an empty user, and the last position an
    // empty password.
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0 || colon == text.size() - 1) {
      usageError(QStringLiteral("--account takes USER:PASSWORD, both non-empty"));
      return std::nullopt;
    }
    const QString username = text.left(colon);
    for (const auto& account : options.accounts) {
      // The comparison is case-sensitive: "Ann" and "ann" are two accounts.
      if (account.username == username) {
        usageError(QStringLiteral("--account names a user twice: ") + username);
        return std::nullopt;
      }
    }
    options.accounts.append({username, text.mid(colon + 1)});
  }
  // The default account stands in only when none was given; a single --account replaces it.
  if (options.accounts.isEmpty()) {
    options.accounts.append(
        {QString::fromLatin1(kDefaultUsername), QString::fromLatin1(kDefaultPassword)});
  }

  options.dataDir = parser.value("data-dir");
  // The table declares no default for this option, so empty covers both an absent option and an
  // empty value.
  if (options.dataDir.isEmpty()) {
    options.dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                      QStringLiteral("/varrowmede-demo-service");
  }
  options.offerUpdate = parser.isSet("update");
  options.pagesOverHttp = parser.isSet("pages-http");
  options.verbose = parser.isSet("verbose");
  options.issuedSecretsFile = parser.value("issued-secrets");
  // value() is empty both for an absent option and for "--issued-secrets=", so isSet() is needed
  // to refuse only the second.
  if (parser.isSet("issued-secrets") && options.issuedSecretsFile.isEmpty()) {
    usageError(QStringLiteral("--issued-secrets takes a file name"));
    return std::nullopt;
  }
  if (parser.isSet("wireguard-peer")) {
    options.wireGuardPeer = readWireGuardPeer(parser.value("wireguard-peer"));
    // readWireGuardPeer() has already printed the reason.
    if (!options.wireGuardPeer) return std::nullopt;
  }
  // When the ocserv options fail, the placement options are not looked at, so one message is
  // printed and not two.
  if (!readOcservFront(parser, options) || !readPlacement(parser, options)) return std::nullopt;
  return options;
}

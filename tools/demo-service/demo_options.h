#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct DemoAccountOption {
  QString username;
  QString password;
};

// A real WireGuard peer for the node (tests and the real-engine demo): where it listens, its public
// key, and the private key each account is given (base64 texts).
struct DemoWireGuardPeer {
  QString endpointAddress;
  quint16 port = 51820;
  QString serverPublicKey;
  QHash<QString, QString> privateKeys;  // by user name
};

// Everything the command line sets. Ports of 0 ask the system for a free one.
struct DemoOptions {
  quint16 backendPort = 18443;
  quint16 gatewayPort = 18444;
  quint16 dohPort = 18445;
  quint16 pagesPort = 18446;
  QString dataDir;
  QList<DemoAccountOption> accounts;
  int heartbeatInterval = 30;
  bool offerUpdate = false;
  int forceDisconnectAfter = 0;
  int liUpdateAfter = 0;
  int notifyEvery = 2;
  int routeBlocks = 3000;
  int routeChunks = 20;
  int routeDelayMs = 150;
  int uploadDelayMs = 0;
  bool pagesOverHttp = false;
  bool verbose = false;
  // When set, every secret handed out is appended here, so that a test can look for it in what
  // the client wrote. Empty: nothing is recorded.
  QString issuedSecretsFile;
  // When set, the WireGuard node is this peer instead of keys made up for the run.
  std::optional<DemoWireGuardPeer> wireGuardPeer;
  // --ocserv: the gateway is a front of this ocserv (real session cookies, everything else
  // forwarded). An empty host: no front, the gateway makes its cookies up.
  QString ocservHost;
  quint16 ocservPort = 0;
  // The certificate authority of ocserv's certificate; empty: the system's.
  QString ocservCaFile;
  // Where every listener binds (--listen-address), and what the server certificate names besides
  // 127.0.0.1 and localhost.
  QString listenAddress = QStringLiteral("127.0.0.1");
  // --gateway-only: nothing but the SSL-VPN gateway, e.g. in a test's server namespace where a
  // real gateway would stand.
  bool gatewayOnly = false;
  // --ssl-gateway: the SSL-VPN node is this gateway (https://HOST:PORT, a --gateway-only demo)
  // instead of the demo's own. Empty: its own.
  QString sslGatewayUrl;
};

inline constexpr auto kDefaultUsername = "demo";
inline constexpr auto kDefaultPassword = "demo-pass";

// Parses the application's arguments; on a usage error prints it to standard error and returns
// none. --help and --version exit the process, as QCommandLineParser does.
std::optional<DemoOptions> parseDemoOptions(const QStringList& arguments);

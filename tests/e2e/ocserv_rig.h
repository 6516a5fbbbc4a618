#pragma once

// A real ocserv for the tests, run in a network namespace the test made (never the machine's own):
// a throwaway certificate authority and server certificate made with the openssl command, a
// password file made with ocpasswd (each password on its standard input, never on a command line)
// and a configuration fit for a TLS front on the same host: no UDP port (DTLS would go around the
// front, and a client would wait for it), no banning (every client comes from the front's
// address), workers not isolated, privileges dropped to nobody, and ocserv's socket and pid file
// in the test's own directory. Everything lives in the directory the test gives.

#include <signal.h>
#include <sys/types.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdio>

#include "support/netns_rig.h"

namespace ocserv_rig {

struct Account {
  QString username;
  QString password;
};

struct Settings {
  QString listenAddress = QStringLiteral("192.0.2.1");
  quint16 port = 4443;
  QString ipv4Network = QStringLiteral("10.88.0.0/24");
  QString dns = QStringLiteral("10.88.0.1");
  QStringList routes{QStringLiteral("192.168.88.0/24")};
  // How long a session cookie that was never used stays good.
  int cookieTimeoutSecs = 300;
  int mtu = 0;  // ocserv's own choice when 0
  QList<Account> accounts;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  // Writes the files into dir (which must exist) and runs `ip netns exec NS ocserv -f -c CONF`
  // until ocserv says it listens. False, with the reason on standard error, when it does not.
  // ocserv's workers run as nobody and reach its socket in dir: every folder above dir must let
  // others pass (x), which a fresh QTemporaryDir does not.
  bool start(const QString& dir, const QString& namespaceName, const Settings& settings) {
    _dir = dir;
    _settings = settings;
    if (!makeCertificates() || !writePasswords() || !writeConfig()) return false;
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _output.clear();  // a restart waits for its own "listening"
    _process.start(QStringLiteral("ip"),
                   {"netns", "exec", namespaceName, "ocserv", "-f", "-c", configFile()});
    if (!_process.waitForStarted(10000)) {
      std::fprintf(stderr, "ocserv rig: cannot run ocserv: %s\n",
                   qPrintable(_process.errorString()));
      return false;
    }
    // ocserv says so once its TCP port is open; give up when it ends or stays silent.
    for (int i = 0; i < 150 && !output().contains("listening (TCP) on"); ++i) {
      if (_process.state() == QProcess::NotRunning) break;
      _process.waitForReadyRead(100);
    }
    if (!output().contains("listening (TCP) on")) {
      std::fprintf(stderr, "ocserv rig: ocserv did not come up:\n%s\n", output().constData());
      return false;
    }
    return true;
  }

  // Locks or unlocks an account in the password file, which ocserv reads at every login.
  bool setLocked(const QString& username, bool locked) {
    return netns::ok(QStringLiteral("ocpasswd"),
                     {"-c", passwordFile(), locked ? "-l" : "-u", username});
  }

  // Everything ocserv printed so far (both streams).
  QByteArray output() {
    _output += _process.readAll();
    return _output;
  }

  bool running() const { return _process.state() == QProcess::Running; }

  QString caFile() const { return _dir + QStringLiteral("/ocserv-ca.pem"); }
  QString passwordFile() const { return _dir + QStringLiteral("/ocpasswd"); }
  QString configFile() const { return _dir + QStringLiteral("/ocserv.conf"); }

  // Ends ocserv (and with it its workers) by its pid: `ip netns exec` became ocserv.
  void stop() {
    if (_process.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(_process.processId()), SIGTERM);
    if (!_process.waitForFinished(5000)) {
      _process.kill();
      _process.waitForFinished(5000);
    }
    output();
  }

 private:
  // Once per folder: a restarted server keeps the authority its clients already trust.
  bool makeCertificates() {
    if (QFile::exists(caFile()) && QFile::exists(_dir + QStringLiteral("/ocserv-server.pem")))
      return true;
    const QString caKey = _dir + QStringLiteral("/ocserv-ca.key");
    const QString key = _dir + QStringLiteral("/ocserv-server.key");
    const QString request = _dir + QStringLiteral("/ocserv-server.csr");
    const QString extensions = _dir + QStringLiteral("/ocserv-server.ext");
    QFile ext(extensions);
    if (!ext.open(QIODevice::WriteOnly)) return false;
    ext.write(
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\nsubjectAltName=IP:" +
        _settings.listenAddress.toLatin1() + '\n');
    ext.close();
    const QString openssl = QStringLiteral("openssl");
    const QStringList ecKey{"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-out"};
    return netns::ok(openssl, ecKey + QStringList{caKey}) &&
           netns::ok(openssl,
                     {"req", "-x509", "-new", "-key", caKey, "-sha256", "-days", "2", "-subj",
                      "/CN=ocserv test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign", "-out", caFile()}) &&
           netns::ok(openssl, ecKey + QStringList{key}) &&
           netns::ok(openssl, {"req", "-new", "-key", key, "-subj",
                               "/CN=" + _settings.listenAddress, "-out", request}) &&
           netns::ok(openssl, {"x509", "-req", "-in", request, "-CA", caFile(), "-CAkey", caKey,
                               "-CAcreateserial", "-CAserial", _dir + "/ocserv-ca.srl", "-days",
                               "2", "-sha256", "-extfile", extensions, "-out",
                               _dir + QStringLiteral("/ocserv-server.pem")});
  }

  bool writePasswords() {
    for (const Account& account : _settings.accounts) {
      if (netns::capture(QStringLiteral("ocpasswd"), {"-c", passwordFile(), account.username},
                         account.password.toUtf8() + '\n')
              .isNull())
        return false;
    }
    return true;
  }

  bool writeConfig() {
    QByteArray text;
    const auto set = [&text](const char* name, const QString& value) {
      text += QByteArray(name) + " = " + value.toUtf8() + '\n';
    };
    set("auth", QStringLiteral("plain[passwd=%1]").arg(passwordFile()));
    set("listen-host", _settings.listenAddress);
    set("tcp-port", QString::number(_settings.port));
    set("run-as-user", QStringLiteral("nobody"));
    set("run-as-group", QStringLiteral("nogroup"));
    set("socket-file", _dir + QStringLiteral("/ocserv.sock"));
    set("pid-file", _dir + QStringLiteral("/ocserv.pid"));
    set("server-cert", _dir + QStringLiteral("/ocserv-server.pem"));
    set("server-key", _dir + QStringLiteral("/ocserv-server.key"));
    set("isolate-workers", QStringLiteral("false"));
    set("max-clients", QStringLiteral("16"));
    set("max-same-clients", QStringLiteral("0"));
    set("max-ban-score", QStringLiteral("0"));
    set("keepalive", QStringLiteral("32400"));
    set("dpd", QStringLiteral("90"));
    set("mobile-dpd", QStringLiteral("1800"));
    set("try-mtu-discovery", QStringLiteral("false"));
    if (_settings.mtu > 0) set("mtu", QString::number(_settings.mtu));
    set("cookie-timeout", QString::number(_settings.cookieTimeoutSecs));
    set("deny-roaming", QStringLiteral("false"));
    set("rekey-time", QStringLiteral("172800"));
    set("rekey-method", QStringLiteral("ssl"));
    set("use-occtl", QStringLiteral("false"));
    set("device", QStringLiteral("vpns"));
    set("predictable-ips", QStringLiteral("true"));
    set("ipv4-network", _settings.ipv4Network);
    set("dns", _settings.dns);
    for (const QString& route : _settings.routes) set("route", route);
    set("cisco-client-compat", QStringLiteral("true"));
    QFile file(configFile());
    if (!file.open(QIODevice::WriteOnly)) return false;
    return file.write(text) == text.size();
  }

  QString _dir;
  Settings _settings;
  QProcess _process;
  QByteArray _output;
};

}  // namespace ocserv_rig

#pragma once

#include <QString>
#include <optional>

// Where the engine service listens.
inline constexpr char kSystemEngineSocket[] = "/run/varrowmede/engine.sock";

// Build settings and their runtime overrides, read once at start.
struct AppConfig {
  QString backendUrl;  // VARROWMEDE_BACKEND_URL, else the built-in default
  QString probeHost;   // VARROWMEDE_PROBE_HOST, else the built-in probe host
  QString engine;      // VARROWMEDE_ENGINE: see EngineSetting; "auto" unless set
  // VARROWMEDE_ENGINE_SOCKET: where the engine service listens (auto, system); tests move it.
  QString engineServiceSocket = QString::fromLatin1(kSystemEngineSocket);
  QString configDir;    // VARROWMEDE_CONFIG_DIR, else the per-user configuration directory
  QString extraCaFile;  // VARROWMEDE_EXTRA_CA: PEM roots added to the system's
  QString engineTrace;  // VARROWMEDE_ENGINE_TRACE: file the simulated engine appends to
  QString liHint;       // VARROWMEDE_LI_HINT: the example address the wizard shows, else built in
  // VARROWMEDE_HEARTBEAT_SECOND_MS: how long one second of the heartbeat interval lasts, for
  // demos and end-to-end tests that cannot wait minutes. 1000 unless set.
  int heartbeatSecondMs = 1000;

  static const AppConfig& current();
  static AppConfig fromEnvironment();
  // Lets a test or a front end replace what was read from the environment.
  static void override(const AppConfig& config);
};

// Which engine drives the tunnel: "auto" and "system" (the engine service; the front ends say so
// when it is not running, and never fall back to another engine), "simulated" (built in, carries
// no traffic; only when asked for) or "socket:NAME" (an engine process serving the local socket
// NAME).
struct EngineSetting {
  enum class Kind { automatic, system, simulated, socket };
  Kind kind = Kind::automatic;
  QString socketName;  // the socket's name or path; for system the engine service's socket

  // None for any other text.
  static std::optional<EngineSetting> parse(const QString& text);
};

namespace build_info {
QString version();       // "0.1.0"
QString platformName();  // "windows" on Windows builds, the OS's own name elsewhere
QString defaultBackendUrl();
QString defaultProbeHost();
QString website();
QString contactEmail();
QString liHint();
}  // namespace build_info

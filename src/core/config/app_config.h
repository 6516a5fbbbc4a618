#pragma once

#include <QString>

// Build settings and their runtime overrides, read once at start.
struct AppConfig {
  QString backendUrl;   // VARROWMEDE_BACKEND_URL, else the built-in default
  QString probeHost;    // VARROWMEDE_PROBE_HOST, else the built-in probe host
  QString engine;       // VARROWMEDE_ENGINE: "simulated" (default) or "socket:NAME"
  QString configDir;    // VARROWMEDE_CONFIG_DIR, else the per-user configuration directory
  QString extraCaFile;  // VARROWMEDE_EXTRA_CA: PEM roots added to the system's
  QString engineTrace;  // VARROWMEDE_ENGINE_TRACE: file the simulated engine appends to
  // VARROWMEDE_HEARTBEAT_SECOND_MS: how long one second of the heartbeat interval lasts, for
  // demos and end-to-end tests that cannot wait minutes. 1000 unless set.
  int heartbeatSecondMs = 1000;

  static const AppConfig& current();
  static AppConfig fromEnvironment();
  // Lets a test or a front end replace what was read from the environment.
  static void override(const AppConfig& config);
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

#pragma once

#include <QString>
#include <functional>

class QQmlApplicationEngine;
class QQuickWindow;
class VpnApp;

// How the program starts its window; the benchmark starts it the same way with its own hooks.
struct ApplicationOptions {
  // The single-instance socket's name; empty for the default.
  QString instanceName;
  // The private folder of that socket and its lock; empty for the per-user default (tests and
  // benchmarks give their own, or VARROWMEDE_INSTANCE_DIR does).
  QString instanceDir;
  // Called once the window and the root state exist, before the event loop runs.
  std::function<void(VpnApp&, QQuickWindow&)> onWindow;
};

// Runs the client's window until it ends; returns the process's exit code.
int runApplication(int argc, char* argv[], const ApplicationOptions& options = {});

// Shows the window's screens (module Varrowmede) in `engine` over the root state, which they reach
// as the singleton VpnApp. Returns the window, or nothing when the screens did not load.
QQuickWindow* loadWindow(QQmlApplicationEngine& engine, VpnApp& root);

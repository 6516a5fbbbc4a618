#pragma once

#include "demo_listener.h"
#include "demo_state.h"

// DNS over HTTPS in its JSON form ("/dns-query?name=...&type=A"). It knows only the demo's own
// names: the WireGuard node's host, answered by a CNAME and then an A record for 127.0.0.1 (or the
// address of the real peer given with --wireguard-peer).
class DohServer : public DemoListener {
  Q_OBJECT
 public:
  DohServer(DemoState& state, QObject* parent = nullptr);

  static constexpr auto kPath = "/dns-query";

 protected:
  void handle(const QHttpServerRequest& request, QHttpServerResponder& responder) override;

 private:
  const DemoState& _state;
};

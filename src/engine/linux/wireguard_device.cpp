#include "engine/linux/wireguard_device.h"

#include <cerrno>
#include <stdexcept>

#include "engine/linux/netlink.h"
#include "engine/linux/wireguard_go.h"

namespace {

// The kernel's WireGuard: a link of type "wireguard", configured over generic netlink.
class KernelWireGuardDevice : public WireGuardDevice {
 public:
  explicit KernelWireGuardDevice(const QString& name) : WireGuardDevice(name) {}
  ~KernelWireGuardDevice() override {
    if (!_closed) _deleteLink();
  }
  QString kind() const override { return QStringLiteral("kernel"); }
  void configure(const WireGuardSettings& settings) override {
    kernel_wireguard::configure(name(), settings);
  }
  WireGuardPeerStatistics peerStatistics() override {
    return kernel_wireguard::peerStatistics(name());
  }
  // Deleting a link is one quick netlink request: nothing to wait for.
  QCoro::Task<void> close() override {
    if (!_closed) _deleteLink();
    _closed = true;
    co_return;
  }

 private:
  void _deleteLink() {
    try {
      RtNetlink().deleteLink(name());
    } catch (const NetlinkError&) {
      // Gone already, or netlink unusable: nothing more can be done.
    }
  }

  bool _closed = false;
};

}  // namespace

QCoro::Task<std::unique_ptr<WireGuardDevice>> createWireGuardDevice(QString name, bool tryKernel,
                                                                    QString wireGuardGo) {
  if (tryKernel) {
    try {
      RtNetlink().createLink(name, QStringLiteral("wireguard"));
      co_return std::make_unique<KernelWireGuardDevice>(name);
    } catch (const NetlinkError& error) {
      // Without the module the kernel does not know the link type: user space takes over.
      if (error.error() != EOPNOTSUPP) throw;
    }
  }
  co_return co_await WireGuardGoDevice::start(std::move(name), 5000, std::move(wireGuardGo));
}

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
    try {
      RtNetlink().deleteLink(name());
    } catch (const NetlinkError&) {
      // Gone already, or netlink unusable: nothing more can be done.
    }
  }
  QString kind() const override { return QStringLiteral("kernel"); }
  void configure(const WireGuardSettings& settings) override {
    kernel_wireguard::configure(name(), settings);
  }
  WireGuardPeerStatistics peerStatistics() override {
    return kernel_wireguard::peerStatistics(name());
  }
};

}  // namespace

std::unique_ptr<WireGuardDevice> createWireGuardDevice(const QString& name, bool tryKernel,
                                                       const QString& wireGuardGo) {
  if (tryKernel) {
    try {
      RtNetlink().createLink(name, QStringLiteral("wireguard"));
      return std::make_unique<KernelWireGuardDevice>(name);
    } catch (const NetlinkError& error) {
      // Without the module the kernel does not know the link type: user space takes over.
      if (error.error() != EOPNOTSUPP) throw;
    }
  }
  return WireGuardGoDevice::start(name, 5000, wireGuardGo);
}

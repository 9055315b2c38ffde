// Making a sniffer: opening the live device or the capture file, and
// installing the capture filter of the device's binds.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "proto/pcap/pcap.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/error.h"
#include "runtime/format.h"

namespace qm::proto::tcp::sniffer {

namespace {

using runtime::Fail;

// Logs the failed opening step and closes the half-made handle.
runtime::Error openFailed(std::string_view label, pcap::Pcap* p, const runtime::Error& err) {
  // Returns `err` unchanged, so callers pass the library's own text upward. Creation passes a null
  // `p` because no handle exists yet, and then nothing is closed.
  log::Warnln(label, err);
  if (p != nullptr) p->Close();
  return err;
}

// The protocol text the IPv4 filters start with (a backslash before "tcp" in the filter string).
// `setup` replaces its first occurrence with plain "tcp" when the library rejects the name.
constexpr std::string_view kEscapedProto = "ip proto \\tcp";

}  // namespace

// Configures the handle step by step and activates it last, since libpcap applies these settings
// only before activation. Every failed step except promiscuous mode closes the handle and returns
// the step's error.
runtime::Result<std::shared_ptr<pcap::Pcap>> customPcapOpenLive(std::string_view device,
                                                                int32_t bufLen, int32_t snapLen,
                                                                bool promisc, int32_t timeoutMs) {
  auto created = pcap::Pcap::Create(device);
  if (!created) return Fail(openFailed("Create failed:", nullptr, created.error()));
  std::shared_ptr<pcap::Pcap> p = std::move(*created);

  if (auto st = p->SetBufferSize(bufLen); !st)
    return Fail(openFailed("SetBufferSize failed:", p.get(), st.error()));
  if (auto st = p->SetSnaplen(snapLen); !st)
    return Fail(openFailed("SetSnaplen failed:", p.get(), st.error()));
  if (promisc) {
    // Promiscuous mode is best effort: its failure is printed and the open goes on.
    if (auto st = p->SetPromisc(1); !st) log::Print("Cannot set promiscuous mode");
  }
  // The timeout is raised to at least minCaptureTimeout. A request of 0 becomes minCaptureTimeout;
  // a request of 250 stays 250 when the minimum is at most that.
  if (auto st = p->SetTimeout(std::max(timeoutMs, minCaptureTimeout)); !st)
    return Fail(openFailed("SetTimeout failed:", p.get(), st.error()));
  if (auto st = p->Activate(); !st)
    return Fail(openFailed("Activate failed:", p.get(), st.error()));
  return p;
}

runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(
    const Netdevice& dev, int32_t bufLen, int32_t snapLen, int32_t timeoutMs, int vlanLevel,
    int vlanId, uint32_t subsampling, TcpConnectionHandlerFactory factory, bool ipv6) {
  // Live sniffers always open without promiscuous mode.
  auto opened = customPcapOpenLive(dev.Name, bufLen, snapLen, false, timeoutMs);
  if (!opened) return Fail(runtime::Errorf("Openlive(%s) failed: %w", dev.Name, opened.error()));
  auto generator = std::make_shared<LibpcapTcpPacketGenerator>(std::move(*opened));
  auto s = std::make_shared<TcpConnectionSniffer>(generator);
  // Set before `setup`; the dump-file path never sets it, so only live sniffers carry the IPv6
  // switch.
  s->supportIPv6 = ipv6;
  if (auto st = s->setup(dev, vlanLevel, vlanId, subsampling, std::move(factory)); !st) {
    // A refused setup closes the generator, so the caller gets only the error and no open capture.
    generator->Close();
    return Fail(st.error());
  }
  return s;
}

runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(
    const std::string& file, std::string_view binding, bool ipv6, int vlanLevel, int vlanId,
    uint32_t subsampling, TcpConnectionHandlerFactory factory) {
  auto opened = pcap::Pcap::OpenOffline(file);
  // This error text ends with a newline, unlike the live path's "Openlive" error.
  if (!opened) return Fail(runtime::Errorf("OpenOffline(%s) failed: %w\n", file, opened.error()));
  return NewTcpDumpSniffer(std::move(*opened), binding, ipv6, vlanLevel, vlanId, subsampling,
                           std::move(factory));
}

runtime::Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(
    std::shared_ptr<pcap::Pcap> opened, std::string_view binding, bool ipv6, int vlanLevel,
    int vlanId, uint32_t subsampling, TcpConnectionHandlerFactory factory) {
  // `ipv6` only decides which bindings survive denormalization against kTestDevice; with `quiet`
  // set this step logs nothing.
  Netdevice dev = DenormalizeBindings(binding, ipv6, /*quiet=*/true, kTestDevice);
  auto generator = std::make_shared<LibpcapTcpPacketGenerator>(std::move(opened));
  auto s = std::make_shared<TcpConnectionSniffer>(generator);
  if (auto st = s->setup(dev, vlanLevel, vlanId, subsampling, std::move(factory)); !st) {
    generator->Close();
    return Fail(st.error());
  }
  return s;
}

runtime::Status TcpConnectionSniffer::setup(const Netdevice& dev, int vlanLevel, int vlanId,
                                            uint32_t subsampling,
                                            TcpConnectionHandlerFactory factory) {
  device = dev.Name;
  // The device name is recorded before this check, so even a refused sniffer reports it. A device
  // with no binds or with an error is refused before any filter is tried.
  if (dev.Binds.empty() || dev.Err) return Fail(runtime::Errorf("sniffer.setup error: %v", dev));

  std::string text =
      captureFilter(dev.Binds, subsampling, vlanLevel, vlanId, handle->Datalink(), device);
  auto installed = handle->Setfilter(text);
  // Some libpcap builds do not know the escaped protocol name; plain "tcp"
  // keeps the same meaning.
  if (!installed && installed.error().Text().find("unknown ip proto") != std::string::npos) {
    // Only one retry, and only when the escaped name is present; a filter that already says plain
    // "tcp" keeps the first error.
    if (auto at = text.find(kEscapedProto); at != std::string::npos) {
      text.replace(at, kEscapedProto.size(), "tcp");
      installed = handle->Setfilter(text);
    }
  }
  if (!installed) {
    // A sniffer without its filter keeps no open handle.
    handle->Close();
    return Fail(runtime::Errorf("Error: setting filter [%s] on %s failed: %w", text, device,
                                installed.error()));
  }

  // `*installed` is the number the library reports for the installed filter, logged beside the
  // final text (the plain one after a retry).
  log::Printf("[%s] Applying filter [%d]: %s", device, *installed, text);
  // Factory and bindings are stored only after the filter is in place, so a failed setup leaves
  // both unset.
  resetTable(std::move(factory));
  bindings = dev.Binds;
  return {};
}

}  // namespace qm::proto::tcp::sniffer

// Run under strace by test_usb_trace.sh: a listing with the default
// backends, then a usb open of a bridge in a fake sysfs tree whose node is
// no usbfs device (libusb comes up and refuses it), each between two marker
// opens of paths that do not exist.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "device/backends/usb/usb_sysfs.hpp"

using namespace vantro::ftdi;
namespace fs = std::filesystem;

namespace {

void Marker(const char* name) {
  const std::string path = std::string("/vantro-trace-") + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

void File(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

int main() {
  ::unsetenv("VANTRO_BACKENDS");
  ::unsetenv("VANTRO_SERIAL_PORTS");
  char tmpl[] = "/tmp/vantro-usbtrace-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const fs::path root = tmpl;
  const fs::path dev = "devices/pci0000:00/usb1/1-2";
  for (const auto& [name, value] : {std::pair{"idVendor", "3a17"}, {"idProduct", "0c42"}, {"busnum", "1"},
                                    {"devnum", "7"}, {"product", "QX4031X Hub"}, {"bConfigurationValue", "1"}}) {
    File(root / "sys" / dev / name, std::string(value) + "\n");
  }
  fs::create_directories(root / "sys/bus/usb/devices");
  fs::create_directories(root / "sys/dev/char");
  fs::create_directory_symlink(fs::path("../../..") / dev, root / "sys/bus/usb/devices/1-2");
  fs::create_directory_symlink(fs::path("../..") / dev, root / "sys/dev/char/189:6");
  File(root / "dev/bus/usb/001/007", "not a usbfs node");
  const auto usbBackend = usb::MakeUsbBackend((root / "sys").string(), (root / "dev").string());
  std::vector<DeviceEntry> entries;
  int rc = 0;
  if (usbBackend->List(entries) != FT_OK || entries.size() != 1) rc = 3;

  Marker("list-begin");
  DWORD n = 0;
  if (FT_CreateDeviceInfoList(&n) != FT_OK) rc = 4;
  Marker("open-begin");
  std::unique_ptr<Port> port;
  const FT_STATUS opened = rc == 0 ? usbBackend->Open(entries[0], port) : FT_OK;
  Marker("end");

  if (rc == 0 && opened != FT_DEVICE_NOT_OPENED) rc = 5;
  fs::remove_all(root);
  if (rc != 0) std::fprintf(stderr, "probe: step %d failed\n", rc);
  return rc;
}

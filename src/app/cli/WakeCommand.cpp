// `lumora-cli wake NAME-or-ID`: the controller's wake action for a device of
// the book whose host once reported its hardware address.
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/cli/Commands.h"
#include "core/UserDefaults.h"
#include "devices/DeviceBook.h"
#include "power/MagicPacket.h"
#include "power/WakeOnLANSender.h"

namespace lumora::cli {

void addWakeCommand(CLI::App& app) {
  auto* wake = app.add_subcommand("wake", "Send a Wake-on-LAN packet to a device of the book");
  auto target = std::make_shared<std::string>();
  wake->add_option("device", *target, "the device's name or ID")->required();
  wake->callback([target] {
    UserDefaults defaults(UserDefaults::standardFile());
    WakeOnLANSender sender;
    // The book is read from its standard file by load() before any lookup.
    DeviceBook book(DeviceBook::standardFile(), SecretFile(), defaults, &sender);
    book.load();
    auto device = book.findByNameOrID(*target);
    if (!device) {
      std::cerr << "không có máy này trong danh sách: " << *target << std::endl;
      std::exit(1);
    }
    // Without a recorded MAC, whether absent or empty, there is nothing to address a wake packet
    // to, so the command exits with 1.
    if (!device->mac || device->mac->empty()) {
      std::cerr << "máy này chưa báo địa chỉ MAC: mở kết nối tới nó một lần khi nó đang thức" << std::endl;
      std::exit(1);
    }
    // This is only a hint, given when the device's LAN IP is known and one of the local
    // interfaces' networks holds it; the packet is sent either way.
    if (device->lanIP && WakeOnLAN::networkHolding(WakeOnLAN::interfaces(), *device->lanIP))
      std::cout << "Hai máy cùng mạng nội bộ nên gọi dậy được ngay." << std::endl;
    // A false return means no wake packet went out at all.
    if (!book.wake(device->deviceID)) {
      std::cerr << "không gửi được gói đánh thức nào" << std::endl;
      std::exit(1);
    }
    std::cout << "Đã gửi tín hiệu đánh thức tới " << device->name << std::endl;
    std::exit(0);
  });
}

}  // namespace lumora::cli

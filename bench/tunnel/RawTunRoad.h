#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/vif/TunVirtualInterface.h"

namespace hvx::bench::tunnel {

// The raw road a tunnel between two devices is measured against: a TUN device with the
// tunnel's MTU and a /64 address, and a relay that moves each packet it reads to the wire and
// each packet off the wire into the device, with one AES-256-CTR pass a packet when `encrypt`
// (the counter block's first four bytes travel in front of the packet). No flows, no
// compression, no framing beyond that: the least work a protected packet road can do.
class RawTunRoad {
 public:
  static constexpr uint32_t kMTU = 1380;  // the tunnel device's own

  // `last` is this device's last address byte (fd00::1 or fd00::2).
  std::string make(int wireFd, uint8_t last, bool encrypt) {
    wire_ = wireFd;
    encrypt_ = encrypt;
    int error = 0;
    std::string reason;
    vif_ = platform::TunVirtualInterface::create("hvxraw0", platform::TunVirtualInterface::kDefaultDevicePath,
                                                 &error, &reason);
    if (!vif_) return "no TUN device: " + reason;
    if (vif_->setMTU(kMTU) != 0 || vif_->addAddress({address(last), 64}) != 0 || vif_->setUp(true) != 0)
      return "cannot configure the TUN device";
    tun_ = vif_->duplicateSocket();
    if (tun_ < 0 || ::fcntl(tun_, F_SETFL, ::fcntl(tun_, F_GETFL) | O_NONBLOCK) != 0) return "no TUN descriptor";
    if (!(cipher_ = EVP_CIPHER_CTX_new()) || EVP_EncryptInit_ex(cipher_, EVP_aes_256_ctr(), nullptr, key_.data(), nullptr) != 1)
      return "no cipher";
    return "";
  }

  ~RawTunRoad() {
    if (tun_ >= 0) ::close(tun_);
    if (cipher_) EVP_CIPHER_CTX_free(cipher_);
    if (vif_) vif_->invalidate();
  }

  static in6_addr address(uint8_t last) {
    in6_addr a{};
    a.s6_addr[0] = 0xfd;
    a.s6_addr[15] = last;
    return a;
  }

  int tunFd() const { return tun_; }

  // Moves what is waiting in both directions; false when the wire refused a packet for good.
  bool relay() {
    uint8_t packet[kPrefix + 65536];
    for (int moved = 0; moved < 64; ++moved) {
      const ssize_t n = ::read(tun_, packet + kPrefix, sizeof packet - kPrefix);
      if (n <= 0) break;
      std::memcpy(packet, &sent_, kPrefix);
      if (encrypt_ && !transform(packet, static_cast<size_t>(n))) return false;
      ++sent_;
      if (::send(wire_, packet, kPrefix + static_cast<size_t>(n), MSG_NOSIGNAL) < 0 && errno != EAGAIN) return false;
    }
    for (int moved = 0; moved < 64; ++moved) {
      const ssize_t n = ::recv(wire_, packet, sizeof packet, 0);
      if (n <= static_cast<ssize_t>(kPrefix)) break;
      const size_t length = static_cast<size_t>(n) - kPrefix;
      if (encrypt_ && !transform(packet, length)) return false;
      (void)::write(tun_, packet + kPrefix, length);
    }
    return true;
  }

 private:
  static constexpr size_t kPrefix = sizeof(uint32_t);

  // Encrypts or decrypts the packet behind the prefix in place, the prefix seeding the counter.
  bool transform(uint8_t* packet, size_t length) {
    std::array<uint8_t, 16> iv{};
    std::memcpy(iv.data(), packet, kPrefix);
    int written = 0;
    return EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) == 1 &&
           EVP_EncryptUpdate(cipher_, packet + kPrefix, &written, packet + kPrefix, static_cast<int>(length)) == 1;
  }

  std::shared_ptr<platform::TunVirtualInterface> vif_;
  int tun_ = -1;
  int wire_ = -1;
  bool encrypt_ = false;
  uint32_t sent_ = 0;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  std::array<uint8_t, 32> key_{0x5a};
};

}  // namespace hvx::bench::tunnel

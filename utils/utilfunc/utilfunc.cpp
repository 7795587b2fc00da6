// Host identity: host name, user name, and the MAC and IPv4 address of the first
// suitable interface.
#include "utils/utilfunc/utilfunc.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::utilfunc {
namespace {

// Writes len bytes as lower-case two-digit hex pairs joined by colons, so bytes 0x0a 0x1b give
// "0a:1b"; buf holds two digits plus the terminator.
std::string MacText(const unsigned char* addr, size_t len) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", addr[i]);
    if (i > 0) out += ':';
    out += buf;
  }
  return out;
}

// The IPv4 address of a socket address, also when it is IPv4-mapped IPv6; empty otherwise.
std::string Ipv4Text(const sockaddr* sa) {
  char buf[INET_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) return buf;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4-mapped IPv6 address carries the IPv4 address in its last four bytes,
    // s6_addr[12..15], which are formatted as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) &&
        inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf) != nullptr) {
      return buf;
    }
  }
  return {};
}

}  // namespace

std::string GetHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is passed, so a final zero stays in place even when the
  // name fills the space given.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    std::printf("Error getting hostname: %s\n", ErrnoText(errno).c_str());
    std::fflush(stdout);
    return {};
  }
  return buf;
}

std::string GetUsername() {
  // An empty variable counts as unset, so USER set to "" falls through to USERNAME.
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    std::string v = GetEnv(name);
    if (!v.empty()) return v;
  }
  std::fputs("Error: Unable to determine the current username.\n", stdout);
  std::fflush(stdout);
  return {};
}

std::pair<std::string, std::string> GetMacIpAddress() {
  auto found = ReadMacIpAddress();
  if (!found) {
    std::printf("Error getting interfaces: %s\n", found.error().message.c_str());
    std::fflush(stdout);
    return {};
  }
  return *found;
}

Result<std::pair<std::string, std::string>> ReadMacIpAddress() {
  ifaddrs* list = nullptr;
  // The errno text is returned on failure; the lists are only freed on the later path.
  if (getifaddrs(&list) != 0) return Fail(ErrnoText(errno));
  struct if_nameindex* names = if_nameindex();
  std::pair<std::string, std::string> found;
  // When if_nameindex fails, no interface is examined and the result is two empty strings, not an
  // error.
  if (names != nullptr) {
    // Interfaces in index order; for each, its flags, hardware and IPv4 addresses.
    for (const struct if_nameindex* ni = names; ni->if_index != 0 && ni->if_name != nullptr; ++ni) {
      const std::string_view name = ni->if_name;
      bool up = false, loopback = false;
      std::string mac, ip;
      // getifaddrs gives one entry per address, so an interface appears several times; its flags
      // are ORed over all its entries.
      for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_name == nullptr || name != ifa->ifa_name) continue;
        up = up || (ifa->ifa_flags & IFF_UP) != 0;
        loopback = loopback || (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        if (ifa->ifa_addr == nullptr) continue;
        if (ifa->ifa_addr->sa_family == AF_PACKET) {
          const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
          // A hardware length larger than sll_addr is treated as no address, so the loop below
          // never reads past the array.
          const size_t len = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : 0;
          bool all_zero = true;
          for (size_t i = 0; i < len; ++i) all_zero = all_zero && ll->sll_addr[i] == 0;
          // An all-zero or missing hardware address leaves mac empty, so a qualifying interface
          // can still yield an IP without a MAC.
          if (len > 0 && !all_zero) mac = MacText(ll->sll_addr, len);
        } else if (ip.empty()) {
          ip = Ipv4Text(ifa->ifa_addr);
        }
      }
      // The MAC is not required; the search stops at the first interface that qualifies.
      if (up && !loopback && !ip.empty()) {
        found = {mac, ip};
        break;
      }
    }
    if_freenameindex(names);
  }
  // Freed only after the loop, since name and every ifa entry point into these lists; found holds
  // copies.
  freeifaddrs(list);
  return found;
}

}  // namespace sarvo::utilfunc

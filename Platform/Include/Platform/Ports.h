#pragma once
// The standard ports of the protocols we speak, and the highest port there is. Constants
// only: any thread.
#include <cstdint>

namespace Platform {

inline constexpr uint16_t FtpPort = 21;
inline constexpr uint16_t HttpPort = 80;
inline constexpr uint16_t HttpsPort = 443;
inline constexpr uint16_t SocksPort = 1080;
inline constexpr uint16_t HighestPort = 65535;

}  // namespace Platform

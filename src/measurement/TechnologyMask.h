// Technology mask bits: which radio technologies a request may use, which ones
// a measurement list holds, and which ones a position was computed from. The
// same values travel on D-Bus, to the location server and into the cache, so
// they must never be renumbered.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t KIVO_TECHNOLOGY_WLAN = 0x01;     // WLAN access points
inline constexpr std::uint32_t KIVO_TECHNOLOGY_CELL = 0x02;     // serving cell identity
inline constexpr std::uint32_t KIVO_TECHNOLOGY_ECELL = 0x04;    // neighbour cells measured
inline constexpr std::uint32_t KIVO_TECHNOLOGY_LAC = 0x08;      // location area
inline constexpr std::uint32_t KIVO_TECHNOLOGY_NETWORK = 0x10;  // operator
inline constexpr std::uint32_t KIVO_TECHNOLOGY_COUNTRY = 0x20;  // country
// No measurement list sets it; the server document treats a mask of exactly
// this value on its own.
inline constexpr std::uint32_t KIVO_TECHNOLOGY_IP = 0x40;

// Every cell technology: a request with any of these bits asks for cell data.
inline constexpr std::uint32_t KIVO_TECHNOLOGY_ANY_CELL =
    KIVO_TECHNOLOGY_CELL | KIVO_TECHNOLOGY_ECELL | KIVO_TECHNOLOGY_LAC | KIVO_TECHNOLOGY_NETWORK |
    KIVO_TECHNOLOGY_COUNTRY;
static_assert(KIVO_TECHNOLOGY_ANY_CELL == 0x3E);

// A position the server could not find: an unknown position in the cache.
inline constexpr std::uint32_t KIVO_TECHNOLOGY_UNKNOWN = 0;

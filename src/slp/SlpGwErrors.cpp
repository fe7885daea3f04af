/*
 * Maps the SLP gateway's numeric result codes to their symbolic names through a constant table
 * that is sorted by code, checked at compile time and searched by binary search. slpGwErrorText
 * builds a description from the number, adding the name when the table has one.
 */
#include "slp/SlpGwErrors.h"

#include <algorithm>
#include <iterator>

namespace {

struct CodeName {
  int code;
  std::string_view name;
};

// Sorted by code for the lookup below.
constexpr CodeName kNames[] = {
    {2001, "SLPGW_ERR_GENERAL"},
    {2002, "SLPGW_ERR_INVALID_ARGUMENTS"},
    {2003, "SLPGW_ERR_OUT_OF_MEMORY"},
    {2004, "SLPGW_ERR_NOT_FOUND"},
    {2101, "SLPGW_ERR_SERVER_NOT_FOUND"},
    {2102, "SLPGW_ERR_ALREADY_CONNECTED"},
    {2103, "SLPGW_ERR_UNAVAILABLE_NW"},
    {2201, "SLPGW_ERR_PROTOCOL_NOT_SUPPORTED"},
    {2202, "SLPGW_ERR_SERVER_PERMISSION_DENIED"},
    {2203, "SLPGW_ERR_REMOTE_SERVER_DOWN"},
    {2204, "SLPGW_ERR_NO_CONNECTION"},
    {2205, "SLPGW_ERR_USER_PERMISSION_DENIED"},
    {2206, "SLPGW_ERR_EARLY_DISCONNECT"},
    {2207, "SLPGW_ERR_CANCELED"},
    {2208, "SLPGW_ERR_CONNECTION_LOST"},
    {2209, "SLPGW_ERR_BEARER_CHANGED"},
    {2301, "SLPGW_RECEIVE_ONGOING"},
    {2302, "SLPGW_RECEIVE_END_OF_MIME"},
    {2303, "SLPGW_RECEIVE_COMPLETE"},
};

// lower_bound depends on this order: an entry added out of place would make lookups miss codes, so
// it fails the build instead.
static_assert(std::is_sorted(std::begin(kNames), std::end(kNames),
                             [](const CodeName& a, const CodeName& b) { return a.code < b.code; }));

}  // namespace

std::string_view slpGwErrorName(int code) {
  const auto* it = std::lower_bound(std::begin(kNames), std::end(kNames), code,
                                    [](const CodeName& entry, int c) { return entry.code < c; });
  // lower_bound returns the first entry not below the code, so an undefined code such as 2005
  // lands on 2101 and is refused by the equality check, giving an empty name.
  if (it == std::end(kNames) || it->code != code) return {};
  return it->name;
}

std::string slpGwErrorText(int code) {
  // For example, 2203 gives "SLPGW error 2203 SLPGW_ERR_REMOTE_SERVER_DOWN" and an undefined 9999
  // gives just "SLPGW error 9999".
  std::string text = "SLPGW error " + std::to_string(code);
  const std::string_view name = slpGwErrorName(code);
  if (!name.empty()) {
    text += ' ';
    text += name;
  }
  return text;
}

/*
 * Tests three DbusUtils helpers: naming positioning error codes, checking an argument's type at a
 * D-Bus message iterator, and naming D-Bus type codes.
 */
#include <gtest/gtest.h>

#include "core/PonvexException.h"
#include "dbus/DbusUtils.h"

namespace {

TEST(DbusUtilsTest, ErrorNames) {
  // Codes without a name of their own, such as 47, 48, 57, 0 and -1, all map to
  // "unspecifiedError".
  const std::vector<std::pair<int, std::string>> cases = {
      {41, "badRequest"},       {42, "notAuthorized"},         {43, "networkError"},
      {44, "networkDisabled"},  {45, "informationShortage"},   {46, "notPositioned"},
      {47, "unspecifiedError"}, {48, "unspecifiedError"},      {51, "protocolError"},
      {52, "noAnswer"},         {53, "posMethodNotSupported"}, {54, "positionNotFound"},
      {55, "serverError"},      {56, "serverAuthError"},       {57, "unspecifiedError"},
      {0, "unspecifiedError"},  {-1, "unspecifiedError"},
  };
  for (const auto& [code, name] : cases) {
    std::string text;
    DbusUtils::getErrorMessage(code, text);
    EXPECT_EQ(text, name) << code;
  }
}

TEST(DbusUtilsTest, ArgumentTypeCheck) {
  DBusMessagePtr message(dbus_message_new_signal("/", "a.b", "c"));
  const char* text = "x";
  dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  DBusMessageIter iter;
  dbus_message_iter_init(message.get(), &iter);
  // A matching type returns true and leaves the iterator where it is, so the same argument is
  // checked again below.
  EXPECT_TRUE(DbusUtils::checkIterArgType(&iter, DBUS_TYPE_STRING));
  try {
    // A mismatch throws a PonvexException with code 41, which the table above names badRequest.
    DbusUtils::checkIterArgType(&iter, DBUS_TYPE_INT32);
    FAIL() << "a mismatch must throw";
  } catch (const PonvexException& e) {
    EXPECT_EQ(e.getErrorCode(), 41);
  }
  dbus_message_iter_next(&iter);
  // Past the message's only argument the check returns false rather than throwing.
  EXPECT_FALSE(DbusUtils::checkIterArgType(&iter, DBUS_TYPE_STRING));
}

TEST(DbusUtilsTest, TypeNames) {
  EXPECT_EQ(DbusUtils::getDbusTypeAsStringName('e'), "DICT ENTRY");
  EXPECT_EQ(DbusUtils::getDbusTypeAsStringName('u'), "UINT32");
  EXPECT_EQ(DbusUtils::getDbusTypeAsStringName('x'), "");
}

}  // namespace

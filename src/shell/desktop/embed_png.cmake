# Writes INPUT as a C++ byte array (the function tray_icon_png()) to OUTPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}. Do not edit.
#include <cstdint>
#include <span>

namespace pelio::desktop {
namespace {
const std::uint8_t tray_icon_bytes[${size}] = {
  ${bytes}
};
}  // namespace

std::span<const std::uint8_t> tray_icon_png() { return tray_icon_bytes; }

}  // namespace pelio::desktop
")

#pragma once
// SHA-256 of a text: a fixed-size stand-in for a file's content, to tell later whether the file
// still holds what it held.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pelio {

using Sha256 = std::array<std::uint8_t, 32>;

// None only when the crypto library cannot compute it.
std::optional<Sha256> sha256(std::string_view data);
// Of the parts one after the other, as if they were one text, without joining them.
std::optional<Sha256> sha256(std::span<const std::string_view> parts);

}  // namespace pelio

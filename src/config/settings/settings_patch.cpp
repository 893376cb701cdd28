/*
 * Walks a patch and the settings side by side, field against field, and copies over just the
 * values the patch holds.
 */
#include "config/settings/settings_patch.h"

namespace pelio {
namespace {

template <typename Field, typename Patch>
void patch_field(Field& field, const std::optional<Patch>& patch) {
  if (!patch) return;
  // A section's patch recurses, so keys absent inside it leave the stored ones alone.
  if constexpr (is_settings_patch_v<Patch>) {
    visit_fields([](std::string_view, const auto& part, auto& target) { patch_field(target, part); }, *patch, field);
  } else {
    field = *patch;
  }
}

}  // namespace

void apply_settings_patch(UserSettings& settings, const SettingsPatch& patch) {
  visit_fields([](std::string_view, const auto& section, auto& target) { patch_field(target, section); }, patch,
                     settings);
}

}  // namespace pelio

#pragma once
// The real actions of the desktop plugins: the default handler of a URL, the file manager's
// ShowItems call (or the folder opened, when no file manager answers it), the application's
// notifications.

#include <memory>

#include "shell/system_effects.h"

typedef struct _GApplication GApplication;

namespace pelio::desktop {

std::unique_ptr<SystemEffects> real_system_effects(GApplication* app);

}  // namespace pelio::desktop

#pragma once
// The hook through which the front door's owner tells the asset rules what the entry document's
// pre-rendered sign-in form may show; the asset rules know nothing of accounts.

#include <functional>
#include <string>

namespace pelio {

// The layout whose sign-in form the entry document may show before any script has run
// ("desktop"), or empty when it must show none (someone is signed in). Asked once per request of
// the entry document.
using FirstScreenMark = std::function<std::string()>;

}  // namespace pelio

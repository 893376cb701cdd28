/*
 * Passes events straight to the application handle and turns an exit request into the
 * constructor's callback, doing nothing if that is empty.
 */
#include "shell/headless_host.h"

#include "utils/app_handle.h"

namespace pelio {

HeadlessHost::HeadlessHost(std::shared_ptr<AppHandle> app, std::function<void(int)> on_exit)
    : app_(std::move(app)), on_exit_(std::move(on_exit)) {}

void HeadlessHost::emit(std::string_view event, std::string payload_json) { app_->emit(event, std::move(payload_json)); }

void HeadlessHost::request_exit(int code) {
  if (on_exit_) on_exit_(code);
}

}  // namespace pelio
